#include "core/threading/task.hpp"

#include <utility>

namespace ze::core::threading {

task::task(std::function<void()> body_fn) : body(std::move(body_fn)) {}

// Stopping joins the thread, so the body never runs on a destroyed task.
task::~task() { stop(); }

void task::start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    paused_ = false;
    // A thread left by an earlier stop has been joined and moved out already.
    thread_ = std::jthread([this](std::stop_token token) { run(std::move(token)); });
}

void task::stop() {
    std::jthread thread;
    {
        std::lock_guard lock(mutex_);
        if (!started_) return;
        started_ = false;
        paused_ = false;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

void task::run(std::stop_token token) {
    for (;;) {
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
