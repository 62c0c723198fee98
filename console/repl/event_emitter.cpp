/*
 * Keeps a map from names to shared events: asking for a name creates its event, while emitting
 * only looks it up. The mutex covers the map alone, so callbacks may use the emitter again.
 */
#include "console/repl/event_emitter.hpp"

namespace ze::console::repl {

std::shared_ptr<event_emitter::event_type> event_emitter::event(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = events_.find(name);
    if (it == events_.end()) it = events_.emplace(std::string(name), std::make_shared<event_type>()).first;
    return it->second;
}

bool event_emitter::requested(std::string_view name) const {
    std::lock_guard lock(mutex_);
    // Entries are not erased here, so a requested name stays requested.
    return events_.find(name) != events_.end();
}

void event_emitter::emit(std::string_view name, const value& payload) const {
    std::shared_ptr<event_type> target;
    {
        std::lock_guard lock(mutex_);
        auto it = events_.find(name);
        if (it == events_.end()) return;
        // The share keeps the event alive through the callbacks, even if this emitter goes.
        target = it->second;
    }
    target->emit(payload);
}

}  // namespace ze::console::repl
