#pragma once
// Named events carrying one value. Whoever cares asks for an event by name and connects
// a callback; emitting a name nobody asked for costs one lookup and creates nothing.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "console/repl/value.hpp"
#include "core/signals/event.hpp"

namespace ze::console::repl {

class event_emitter {
public:
    using event_type = core::events::event<const value&>;

    event_emitter() = default;
    virtual ~event_emitter() = default;
    event_emitter(const event_emitter&) = delete;
    event_emitter& operator=(const event_emitter&) = delete;

    // The event registered under name, created empty on the first request.
    std::shared_ptr<event_type> event(std::string_view name);

    // Calls the event's callbacks on this thread, in connection order, with no lock of
    // this emitter held; a callback connected meanwhile waits for the next emit.
    void emit(std::string_view name, const value& payload) const;

    // Whether anyone asked for the event: emitters skip building payloads nobody can see.
    bool requested(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<event_type>, std::less<>> events_;
};

}  // namespace ze::console::repl
