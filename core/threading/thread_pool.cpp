#include "core/threading/thread_pool.hpp"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace ze::core::threading {

namespace {

std::size_t queue_index(task_priority priority) {
    auto index = static_cast<std::size_t>(priority);
    // An out-of-range value would index past the queues.
    if (index > static_cast<std::size_t>(task_priority::low)) {
        throw std::invalid_argument("ze::core::thread_pool: invalid task priority");
    }
    return index;
}

void report(const std::string& line) {
    // One insertion, so that reports of concurrent workers don't interleave mid-line.
    std::cerr << line;
}

}  // namespace

thread_pool::thread_pool(unsigned thread_count) : thread_count_(thread_count == 0 ? 1 : thread_count) { start(); }

thread_pool::~thread_pool() {
    if (running_.exchange(false)) join_workers();
}

void thread_pool::submit(job work, task_priority priority) {
    auto index = queue_index(priority);
    bool someone_waits;
    {
        std::lock_guard lock(mutex_);
        queues_[index].push_back(std::move(work));
        someone_waits = idle_workers_ > 0;
    }
    // Busy workers come back for the job on their own; skipping the notification then
    // spares the condition's internal lock on every submit.
    if (someone_waits) wake_.notify_one();
}

void thread_pool::defer(job work) { submit(std::move(work), task_priority::normal); }

void thread_pool::offload(job work, task_priority priority) { submit(std::move(work), priority); }

void thread_pool::start() {
    if (running_.exchange(true)) return;
    std::lock_guard lock(workers_mutex_);
    workers_.reserve(thread_count_);
    for (unsigned i = 0; i < thread_count_; ++i) {
        workers_.emplace_back([this](std::stop_token token) { worker_loop(std::move(token)); });
    }
}

void thread_pool::stop() {
    if (!running_.exchange(false)) return;
    join_workers();
}

void thread_pool::join_workers() {
    std::lock_guard lock(workers_mutex_);
    for (auto& worker : workers_) worker.request_stop();
    {
        // Under the queue lock, so that no worker is between its check and its wait.
        std::lock_guard queue_lock(mutex_);
        wake_.notify_all();
    }
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
}

bool thread_pool::running() const { return running_.load(); }

std::string_view thread_pool::name() const { return "thread_pool"; }

int thread_pool::model() const { return 1; }

void thread_pool::worker_loop(std::stop_token token) {
    auto any_queued = [this] {
        for (const auto& queue : queues_) {
            if (!queue.empty()) return true;
        }
        return false;
    };
    for (;;) {
        job work;
        {
            std::unique_lock lock(mutex_);
            if (!token.stop_requested()) {
                ++idle_workers_;
                wake_.wait(lock, token, any_queued);
                --idle_workers_;
            }
            // Only an empty set of queues ends a worker: a stopping pool still drains them.
            auto queue = queues_.begin();
            while (queue != queues_.end() && queue->empty()) ++queue;
            if (queue == queues_.end()) return;
            work = std::move(queue->front());
            queue->pop_front();
        }
        try {
            work();
        } catch (const std::exception& e) {
            report(std::string("ze::core::thread_pool: task threw: ") + e.what() + "\n");
        } catch (...) {
            report("ze::core::thread_pool: task threw a non-exception value\n");
        }
    }
}

std::shared_ptr<thread_pool> thread_pool::default_instance() {
    static std::shared_ptr<thread_pool> pool = [] {
        unsigned cores = std::thread::hardware_concurrency();
        return std::make_shared<thread_pool>(cores == 0 ? 1 : cores);
    }();
    return pool;
}

}  // namespace ze::core::threading
