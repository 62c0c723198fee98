#pragma once
// An observer list: callbacks connected to a signal are called, in connection order,
// each time the owner emits. Connecting, clearing and emitting may happen on any
// thread; callbacks run on the emitting thread with no lock held, so a callback may
// connect to, clear, emit or even destroy the signal that is calling it.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace ze::core::signals {

template <class... Args>
class signal {
public:
    using callback = std::function<void(Args...)>;

    // The shared state: the list and the mutex that guards it.
    struct control_block {
        std::mutex mutex;
        std::list<callback> callbacks;
    };

    signal() : block_(std::make_shared<control_block>()) {}

    ~signal() {
        std::list<callback> dropped;
        {
            std::lock_guard lock(block_->mutex);
            dropped.swap(block_->callbacks);
        }
        // The callbacks are destroyed here, outside the lock, so that a captured
        // object whose destructor touches this signal can't deadlock.
    }

    signal(const signal&) = delete;
    signal& operator=(const signal&) = delete;

    // Appends a callback; it stays connected until clear() or destruction.
    void connect(callback cb) {
        // The node is built before the lock is taken, so the lock covers the link only.
        std::list<callback> node;
        node.push_back(std::move(cb));
        std::lock_guard lock(block_->mutex);
        block_->callbacks.splice(block_->callbacks.end(), node);
    }

    // Drops every callback. An emission that already took its snapshot still calls them.
    void clear() {
        std::list<callback> dropped;
        std::lock_guard lock(block_->mutex);
        dropped.swap(block_->callbacks);
        // dropped is destroyed after the lock is released (reverse declaration order).
    }

    // A copy of every callback, in connection order.
    std::vector<callback> snapshot_sinks() const {
        std::lock_guard lock(block_->mutex);
        return std::vector<callback>(block_->callbacks.begin(), block_->callbacks.end());
    }

    // Calls every callback connected when the emission starts. Arguments taken by value
    // are copied afresh for each callback (std::function takes them by value), so a
    // callback that moves its copy away leaves the next one's intact.
    void emit(Args... args) const {
        std::vector<callback> sinks;
        {
            std::lock_guard lock(block_->mutex);
            if (block_->callbacks.empty()) return;
            sinks.assign(block_->callbacks.begin(), block_->callbacks.end());
        }
        // From here on the signal itself is not touched: a callback may destroy it.
        for (const auto& sink : sinks) sink(args...);
    }

private:
    std::shared_ptr<control_block> block_;
};

}  // namespace ze::core::signals
