#pragma once
// A single-threaded I/O reactor. Each pass waits for readiness (epoll, or poll when the
// environment asks for it), calls the handlers of ready descriptors, then the deferred
// callbacks, then the due timers. Other threads reach it only through its thread-safe
// operations, each of which wakes the loop. Nothing on the loop thread catches: handlers,
// deferred callbacks and timers must not throw.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/io/poller.hpp"
#include "core/threading/async_executor.hpp"
#include "core/threading/thread_pool.hpp"

namespace ze::core::io {

class event_loop final : public threading::async_executor {
public:
    using clock = std::chrono::steady_clock;

    // Offloaded work goes to `pool`, or to the process-wide default pool when it is empty.
    // Throws std::system_error when the wake-up eventfd or the epoll instance can't be made.
    explicit event_loop(std::shared_ptr<threading::thread_pool> pool = nullptr);
    // Stops the loop if needed, then drops pending work without running it. A callback may
    // destroy its own loop: the pass ends when that callback returns, calling nothing more.
    ~event_loop() override;

    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    // Runs the callback on the loop thread at the end of the current or next pass.
    void defer(job callback) override;
    // Runs the job on a pool worker, never on the loop thread.
    void offload(job work, threading::task_priority priority) override;
    void start() override;
    // Registrations, timers and deferred callbacks stay for a later start. From another
    // thread it waits for the loop thread to end; from a callback, the loop thread ends
    // once the current pass is done.
    void stop() override;
    // One pass on the calling thread, for an owner that drives a loop it never starts: waits
    // for readiness until the next timer is due (no limit without timers or deferred work),
    // then runs handlers, deferred callbacks and due timers. Throws std::logic_error while
    // the loop runs on its own thread.
    void run_once();
    bool running() const override;
    std::string_view name() const override;
    int model() const override;

    // Runs the callback once on the loop thread after the delay (zero or negative: at
    // once). Timers fire by deadline, then in the order they were set. Ids start at 1
    // and are never reused.
    std::uint64_t set_timeout(std::chrono::milliseconds delay, std::function<void()> callback);
    // Cancels a pending timer; unknown, fired and cleared ids are ignored.
    void clear_timeout(std::uint64_t id);
    // Calls the timers due now; the loop's passes call it.
    void fire_due_timers();

    // The descriptor registry: add, modify and remove descriptors from any thread.
    io::poller::impl::posix::state& poller() noexcept;

private:
    // The state a pass works on, which the pass keeps alive while it runs.
    struct core;
    std::shared_ptr<core> core_;
};

}  // namespace ze::core::io
