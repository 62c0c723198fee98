#pragma once
// A count of processes that may run at once, shared by every thread that starts one.
// Unlike std::counting_semaphore (whose waiters spin and yield, then all wake on each
// release), a waiter sleeps until a slot is free and a release wakes exactly one: a
// build holds dozens of threads waiting here while the compilers use every core.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ze::core::threading {

class job_slots {
public:
    explicit job_slots(std::size_t count) : free_(count) {}
    job_slots(const job_slots&) = delete;
    job_slots& operator=(const job_slots&) = delete;

    void acquire() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return free_ > 0; });
        --free_;
    }

    void release() {
        {
            const std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
};

}  // namespace ze::core::threading
