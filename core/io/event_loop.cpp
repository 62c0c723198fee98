#include "core/io/event_loop.hpp"

#include <climits>
#include <stdexcept>

namespace ze::core::io {

event_loop::event_loop(std::shared_ptr<threading::thread_pool> pool)
    : thread_([this] { pass(); }), poller_(io_backend_from_environment()), pool_(std::move(pool)) {}

event_loop::~event_loop() {
    stop();
    // The thread must be gone before the state it reads is destroyed.
    thread_.stop();
    std::map<std::pair<clock::time_point, std::uint64_t>, std::function<void()>> timers;
    std::vector<std::function<void()>> deferred;
    {
        std::lock_guard lock(mutex_);
        timers.swap(timers_);
        timer_index_.clear();
        deferred.swap(deferred_);
    }
    // timers and deferred are dropped here uncalled; the poller closes its descriptors
    // and drops the handlers when the members are destroyed.
}

void event_loop::start() {
    if (running_.exchange(true)) return;
    stopping_ = false;
    thread_.start();
}

void event_loop::stop() {
    if (!running_.exchange(false)) return;
    stopping_ = true;
    poller_.wake();
    thread_.stop();
}

void event_loop::run_once() {
    if (running_) throw std::logic_error("event_loop::run_once on a loop that runs on its own thread");
    pass();
}

bool event_loop::running() const { return running_.load(); }

std::string_view event_loop::name() const { return "event_loop"; }

int event_loop::model() const { return 0; }

void event_loop::defer(job callback) {
    {
        std::lock_guard lock(mutex_);
        deferred_.push_back(std::move(callback));
    }
    poller_.wake();
}

void event_loop::offload(job work, threading::task_priority priority) {
    std::shared_ptr<threading::thread_pool> pool;
    {
        std::lock_guard lock(pool_mutex_);
        if (!pool_) pool_ = threading::thread_pool::default_instance();
        pool = pool_;
    }
    pool->submit(std::move(work), priority);
}

std::uint64_t event_loop::set_timeout(std::chrono::milliseconds delay, std::function<void()> callback) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = next_timer_id_++;
        auto now = clock::now();
        // Delays past the clock's range would overflow the deadline: clamp them to its ends.
        using std::chrono::milliseconds;
        auto ahead = std::chrono::duration_cast<milliseconds>(clock::time_point::max() - now);
        auto lowest = std::chrono::duration_cast<milliseconds>(clock::time_point::min().time_since_epoch()) -
                      std::chrono::duration_cast<milliseconds>(now.time_since_epoch());
        auto deadline = delay >= ahead    ? clock::time_point::max()
                        : delay <= lowest ? clock::time_point::min()
                                          : now + delay;
        timers_.emplace(std::make_pair(deadline, id), std::move(callback));
        timer_index_.emplace(id, deadline);
    }
    poller_.wake();
    return id;
}

void event_loop::clear_timeout(std::uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    auto it = timer_index_.find(id);
    if (it == timer_index_.end()) return;
    auto timer = timers_.find(std::make_pair(it->second, id));
    if (timer != timers_.end()) {
        dropped = std::move(timer->second);  // destroyed after the lock is released
        timers_.erase(timer);
    }
    timer_index_.erase(it);
}

void event_loop::fire_due_timers() {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        auto now = clock::now();
        while (!timers_.empty() && timers_.begin()->first.first <= now) {
            auto first = timers_.begin();
            due.push_back(std::move(first->second));
            timer_index_.erase(first->first.second);
            timers_.erase(first);
        }
    }
    for (auto& callback : due) callback();
}

int event_loop::wait_time_ms() {
    std::lock_guard lock(mutex_);
    if (!deferred_.empty()) return 0;
    if (timers_.empty()) return -1;
    auto deadline = timers_.begin()->first.first;
    auto now = clock::now();
    if (deadline <= now) return 0;  // also keeps a clamped deadline from overflowing the subtraction
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

void event_loop::pass() {
    if (stopping_) return;
    poller_.wait_and_dispatch(wait_time_ms());

    std::vector<std::function<void()>> deferred;
    {
        std::lock_guard lock(mutex_);
        deferred.swap(deferred_);
    }
    for (auto& callback : deferred) callback();

    fire_due_timers();
}

}  // namespace ze::core::io
