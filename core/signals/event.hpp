#pragma once
// The connectable face of a signal: owners expose events, callers attach with +=.
#include <utility>

#include "core/signals/signal.hpp"

namespace ze::core::events {

template <class... Args>
class event {
public:
    using callback = typename signals::signal<Args...>::callback;

    event() = default;
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    void operator+=(callback cb) { signal_.connect(std::move(cb)); }

    void emit(Args... args) const { signal_.emit(args...); }

private:
    signals::signal<Args...> signal_;
};

}  // namespace ze::core::events
