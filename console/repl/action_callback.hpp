#pragma once
// The completion handle given to a command's action: copies share one state, and only
// the first call of any copy completes the action.
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "console/repl/value.hpp"

namespace ze::console::repl {

class action_callback {
public:
    struct state {
        std::function<void(value error, value data)> fn;
        std::atomic<bool> done{false};
    };

    // A handle that does nothing when called.
    action_callback() = default;
    explicit action_callback(std::function<void(value error, value data)> fn)
        : shared_state(std::make_shared<state>()) {
        shared_state->fn = std::move(fn);
    }

    void operator()() const { call(value(), value()); }
    void operator()(value error) const { call(std::move(error), value()); }
    void operator()(value error, value data) const { call(std::move(error), std::move(data)); }

    std::shared_ptr<state> shared_state;

private:
    void call(value error, value data) const {
        if (!shared_state || !shared_state->fn) return;
        if (shared_state->done.exchange(true)) return;
        shared_state->fn(std::move(error), std::move(data));
    }
};

}  // namespace ze::console::repl
