#pragma once
// A fixed set of worker threads serving three FIFO queues, highest priority first.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/threading/async_executor.hpp"

namespace ze::core::threading {

class thread_pool final : public async_executor {
public:
    // A count of 0 gives one worker. The pool starts at once.
    explicit thread_pool(unsigned thread_count);
    // Runs what is still queued when the pool is running; drops it when it was stopped.
    ~thread_pool() override;

    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    // Queues the job whether or not the pool is running; wakes one worker.
    void submit(job work, task_priority priority);

    void defer(job work) override;
    void offload(job work, task_priority priority) override;
    // Creates fresh workers; a stopped pool can be started again.
    void start() override;
    // Returns once every queued job has run and the workers have ended. Never call it, nor
    // destroy the pool, from one of its own jobs: a worker can't wait for itself.
    void stop() override;
    bool running() const override;
    std::string_view name() const override;
    int model() const override;

    // The process-wide pool, one worker per hardware thread, created on first use.
    static std::shared_ptr<thread_pool> default_instance();

private:
    void worker_loop(std::stop_token token);
    void join_workers();

    unsigned thread_count_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;  // guards the queues
    std::condition_variable_any wake_;
    std::array<std::deque<job>, 3> queues_;
    unsigned idle_workers_ = 0;  // workers waiting on wake_; guarded by mutex_
    std::mutex workers_mutex_;  // guards the worker list against start and stop racing
    std::vector<std::jthread> workers_;
};

}  // namespace ze::core::threading
