/*
 * Runs poller events, deferred callbacks and due timers in that order, one pass at a time, either
 * on the loop's own thread or through run_once. Callbacks are queued under a mutex and called
 * after it is released, so they may queue more work or clear timers themselves. Queuing wakes the
 * poller, so that a wait already begun doesn't outlast the new work. Offloaded jobs go to a thread
 * pool instead and never enter the pass.
 */
#include "core/io/event_loop.hpp"

#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/threading/task.hpp"

namespace ze::core::io {

// A callback may destroy the event_loop it runs on. The pass holds this state until it
// returns, and calls nothing more once the loop is closed.
struct event_loop::core {
    using timer_map = std::map<std::pair<clock::time_point, std::uint64_t>, std::function<void()>>;

    explicit core(std::shared_ptr<threading::thread_pool> pool_)
        : poller(io_backend_from_environment()), pool(std::move(pool_)) {}

    void start() {
        if (running.exchange(true)) return;
        // Cleared before the thread starts, or its first pass would return without doing anything.
        stopping = false;
        thread.start();
    }

    void stop() {
        if (!running.exchange(false)) return;
        // Set before the wake, so that the pass after the interrupted wait sees it and doesn't
        // wait again.
        stopping = true;
        poller.wake();
        thread.stop();
    }

    // Stops the loop, then drops its pending work and registrations uncalled.
    void close() {
        stop();
        closed = true;
        // Also waits for a thread that a callback stopped, unless this is that thread.
        thread.stop();
        // The callbacks are swapped out under the lock but destroyed when close() returns, because
        // destroying what they captured may run code that takes the same mutex.
        timer_map dropped_timers;
        std::vector<std::function<void()>> dropped_deferred;
        {
            std::lock_guard lock(mutex);
            dropped_timers.swap(timers);
            timer_index.clear();
            dropped_deferred.swap(deferred);
        }
        poller.clear();
    }

    void pass() {
        if (stopping) return;
        poller.wait_and_dispatch(wait_time_ms());

        // A callback deferred by one of this batch lands in the emptied queue and runs in the next
        // pass, so a callback that keeps deferring itself can't starve the timers.
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(deferred);
        }
        for (auto& callback : batch) {
            if (closed) return;
            callback();
        }

        fire_due_timers();
    }

    // The map is ordered by deadline, then id, so timers with equal deadlines fire in the order
    // they were set. Those taken into due have left both maps: clear_timeout no longer finds them.
    void fire_due_timers() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex);
            auto now = clock::now();
            while (!timers.empty() && timers.begin()->first.first <= now) {
                auto first = timers.begin();
                due.push_back(std::move(first->second));
                timer_index.erase(first->first.second);
                timers.erase(first);
            }
        }
        for (auto& callback : due) {
            if (closed) return;
            callback();
        }
    }

    // How long the poller may wait: 0 with deferred work or a due timer, -1 with nothing pending,
    // else the time to the earliest deadline in whole milliseconds, rounded down (2.7 ms gives 2).
    int wait_time_ms() {
        std::lock_guard lock(mutex);
        if (!deferred.empty()) return 0;
        if (timers.empty()) return -1;
        auto deadline = timers.begin()->first.first;
        auto now = clock::now();
        if (deadline <= now) return 0;  // also keeps a clamped deadline from overflowing the subtraction
        auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
    }

    threading::task thread;
    io::poller::impl::posix::state poller;
    std::mutex pool_mutex;
    std::shared_ptr<threading::thread_pool> pool;
    std::mutex mutex;  // guards the deferred callbacks, the timers and the id counter
    std::vector<std::function<void()>> deferred;
    timer_map timers;
    std::unordered_map<std::uint64_t, clock::time_point> timer_index;
    std::uint64_t next_timer_id = 1;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> closed{false};
};

event_loop::event_loop(std::shared_ptr<threading::thread_pool> pool) : core_(std::make_shared<core>(std::move(pool))) {
    // The core owns this thread, so a shared pointer here would keep the core alive forever.
    // Locking it for each pass keeps the core until that pass ends.
    core_->thread.body = [weak = std::weak_ptr<core>(core_)] {
        if (auto alive = weak.lock()) alive->pass();
    };
}

event_loop::~event_loop() { core_->close(); }

void event_loop::start() { core_->start(); }

void event_loop::stop() { core_->stop(); }

void event_loop::run_once() {
    if (core_->running) throw std::logic_error("event_loop::run_once on a loop that runs on its own thread");
    auto alive = core_;
    alive->pass();
}

bool event_loop::running() const { return core_->running.load(); }

std::string_view event_loop::name() const { return "event_loop"; }

int event_loop::model() const { return 0; }

io::poller::impl::posix::state& event_loop::poller() noexcept { return core_->poller; }

void event_loop::defer(job callback) {
    {
        std::lock_guard lock(core_->mutex);
        core_->deferred.push_back(std::move(callback));
    }
    core_->poller.wake();
}

void event_loop::offload(job work, threading::task_priority priority) {
    std::shared_ptr<threading::thread_pool> pool;
    {
        std::lock_guard lock(core_->pool_mutex);
        if (!core_->pool) core_->pool = threading::thread_pool::default_instance();
        // Copied so that submit runs without the lock held.
        pool = core_->pool;
    }
    pool->submit(std::move(work), priority);
}

std::uint64_t event_loop::set_timeout(std::chrono::milliseconds delay, std::function<void()> callback) {
    std::uint64_t id;
    {
        std::lock_guard lock(core_->mutex);
        id = core_->next_timer_id++;
        auto now = clock::now();
        // Delays past the clock's range would overflow the deadline: clamp them to its ends.
        using std::chrono::milliseconds;
        auto ahead = std::chrono::duration_cast<milliseconds>(clock::time_point::max() - now);
        // Each side is cast before subtracting: in the clock's own ticks, its minimum less a now
        // past the epoch would overflow.
        auto lowest = std::chrono::duration_cast<milliseconds>(clock::time_point::min().time_since_epoch()) -
                      std::chrono::duration_cast<milliseconds>(now.time_since_epoch());
        auto deadline = delay >= ahead    ? clock::time_point::max()
                        : delay <= lowest ? clock::time_point::min()
                                          : now + delay;
        core_->timers.emplace(std::make_pair(deadline, id), std::move(callback));
        core_->timer_index.emplace(id, deadline);
    }
    // A loop waiting 5000 ms for an older timer must recompute its wait when a 10 ms one arrives.
    core_->poller.wake();
    return id;
}

// The index supplies the deadline needed to build the map's key. An id that is unknown, fired or
// already cleared is ignored.
void event_loop::clear_timeout(std::uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard lock(core_->mutex);
    auto it = core_->timer_index.find(id);
    if (it == core_->timer_index.end()) return;
    auto timer = core_->timers.find(std::make_pair(it->second, id));
    if (timer != core_->timers.end()) {
        dropped = std::move(timer->second);  // destroyed after the lock is released
        core_->timers.erase(timer);
    }
    core_->timer_index.erase(it);
}

void event_loop::fire_due_timers() { core_->fire_due_timers(); }

}  // namespace ze::core::io
