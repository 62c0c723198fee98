#pragma once
// One background thread that calls a body again and again until stopped. The body sets
// the pace: the event loop's body blocks in its wait for readiness.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace ze::core::threading {

class task {
public:
    explicit task(std::function<void()> body = {});
    // Stops and joins the thread; never destroy a task from its own thread.
    ~task();

    task(const task&) = delete;
    task& operator=(const task&) = delete;

    // Starts the thread; a second call does nothing.
    void start();
    // Stops and joins the thread; does nothing when not started. Never call it from the
    // task's own thread.
    void stop();

    std::function<void()> body;

private:
    void run(std::stop_token token);

    std::jthread thread_;
    std::mutex mutex_;  // guards the flags and the thread handle
    std::condition_variable_any wake_;
    bool paused_ = false;
    bool started_ = false;
};

}  // namespace ze::core::threading
