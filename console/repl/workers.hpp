#pragma once
// The worker threads of an engine: one thread per started command line, joined lazily by
// the next spawn, never by itself.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace ze::console::repl::detail {

class workers {
public:
    struct worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    workers() = default;
    workers(const workers&) = delete;
    workers& operator=(const workers&) = delete;
    ~workers() { join_all(); }

    // Joins the finished workers and starts job on a new one; its stop source.
    std::stop_source spawn(std::function<void(std::stop_token)> job);
    // Asks every worker to stop and waits for it; a worker on the calling thread is detached.
    void join_all();
    // Waits for every worker but the calling thread's own to end. A line starts its
    // successor's worker while it unwinds: a fork in the successor must wait for that
    // thread, whose locks (the allocator's too) the child would otherwise find held forever.
    void join_others();

    std::mutex mutex;
    std::vector<worker> list;
};

}  // namespace ze::console::repl::detail
