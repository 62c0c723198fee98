#include "core/threading/task.hpp"

#include <atomic>
#include <utility>

namespace ze::core::threading {

namespace {

// The task whose body the current thread runs (a thread serves one task all its life),
// by a number never reused: a task made where a destroyed one was is another task.
thread_local std::uint64_t own_task = 0;
std::atomic<std::uint64_t> last_task{0};

}  // namespace

task::task(std::function<void()> body_fn) : body(std::move(body_fn)), number_(++last_task) {}

task::~task() {
    stop();
    std::jthread ending;
    {
        std::lock_guard lock(mutex_);
        ending = std::move(ending_);
    }
    // Destroyed from its own body: the thread finishes that call on its own.
    if (ending.joinable() && on_own_thread()) ending.detach();
}

bool task::on_own_thread() const { return own_task == number_; }

void task::start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    paused_ = false;
    // A thread stopped from its body may still be in that call (this one, when its body
    // restarts the task): the new thread waits for it, so the body never runs twice at once.
    thread_ = std::jthread([this, number = number_, previous = std::move(ending_)](std::stop_token token) mutable {
        own_task = number;
        if (previous.joinable()) previous.join();
        if (!token.stop_requested()) run(std::move(token));
    });
}

void task::stop() {
    std::jthread thread;
    std::jthread ending;
    const bool own = on_own_thread();
    {
        std::lock_guard lock(mutex_);
        if (started_) {
            started_ = false;
            paused_ = false;
            thread = std::move(thread_);
            thread.request_stop();
        }
        // The body's own thread can't wait for itself, nor for a successor waiting for it:
        // they end by themselves, and whoever stops or destroys the task next joins them.
        if (own) {
            if (thread.joinable()) ending_ = std::move(thread);
            return;
        }
        ending = std::move(ending_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
    if (ending.joinable()) ending.join();
}

void task::run(std::stop_token token) {
    for (;;) {
        // Checked before anything of the task is touched: the body may have destroyed it.
        if (token.stop_requested()) return;
        {
            std::unique_lock lock(mutex_);
            if (token.stop_requested()) return;
            wake_.wait(lock, token, [this] { return !paused_; });
        }
        if (token.stop_requested()) return;
        if (body) body();
    }
}

}  // namespace ze::core::threading
