#pragma once
// One background thread that calls a body again and again until stopped. The body sets
// the pace: the event loop's body blocks in its wait for readiness.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace ze::core::threading {

class task {
public:
    explicit task(std::function<void()> body = {});
    // Stops the task as stop() does, from any thread, the task's own included.
    ~task();

    task(const task&) = delete;
    task& operator=(const task&) = delete;

    // Starts the thread; a second call does nothing. After a stop from the body, the new
    // thread first waits for the old one to finish its call.
    void start();
    // Does nothing when not started. From another thread: ends the thread and waits for
    // it, so the body never runs again once it returns. From the body: the thread ends
    // when the current call returns and touches nothing of the task after it, so the body
    // may stop, restart or destroy its own task.
    void stop();

    std::function<void()> body;

private:
    void run(std::stop_token token);
    bool on_own_thread() const;

    std::jthread thread_;
    std::jthread ending_;  // stopped from its own body and maybe still in that call
    std::mutex mutex_;     // guards the flags and the thread handles
    std::condition_variable_any wake_;
    bool paused_ = false;
    bool started_ = false;
    const std::uint64_t number_;  // tells the task's own threads from others
};

}  // namespace ze::core::threading
