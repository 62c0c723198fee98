#pragma once
// Anything that accepts jobs: the thread pool and the I/O event loop.
#include <functional>
#include <string_view>

namespace ze::core::threading {

// The pool queue a job goes to; lower numbers are served first.
enum class task_priority : int {
    high = 0,
    normal = 1,
    low = 2,
};

class async_executor {
public:
    using job = std::function<void()>;

    virtual ~async_executor() = default;

    // Runs the job later on the executor's own thread(s).
    virtual void defer(job work) = 0;
    // Runs the job on a worker pool with the given priority.
    virtual void offload(job work, task_priority priority) = 0;
    // Starts the executor's thread(s); a second call does nothing.
    virtual void start() = 0;
    // Stops and joins them; a second call does nothing. A thread pool is never stopped from
    // its own workers; an event loop may be, from its callbacks (it then joins nothing).
    virtual void stop() = 0;
    virtual bool running() const = 0;
    // "thread_pool" or "event_loop".
    virtual std::string_view name() const = 0;
    // 1 for a thread pool, 0 for an event loop.
    virtual int model() const = 0;
};

}  // namespace ze::core::threading
