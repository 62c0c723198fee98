/*
 * Copies, moves, reads and takes the values of a property store, touching values_ only under the
 * mutex. Iteration copies the entries out under the lock once and then runs on that copy.
 */
#include "core/containers/object.hpp"

namespace ze::core::containers {

object::object(const object& other) {
    std::lock_guard lock(other.mutex_);
    values_.values = other.values_.values;
}

object::object(object&& other) {
    std::lock_guard lock(other.mutex_);
    values_.values = std::move(other.values_.values);
    // A moved-from std::map is valid but has unspecified content; clearing guarantees an empty
    // source.
    other.values_.values.clear();
}

object& object::operator=(const object& other) {
    if (this == &other) return *this;
    // Takes both mutexes with deadlock avoidance, so a = b and b = a can run at once in two
    // threads.
    std::scoped_lock lock(mutex_, other.mutex_);
    values_.values = other.values_.values;
    return *this;
}

object& object::operator=(object&& other) {
    // Without this check a self-move would reach the clear below and lose the values.
    if (this == &other) return *this;
    std::scoped_lock lock(mutex_, other.mutex_);
    values_.values = std::move(other.values_.values);
    other.values_.values.clear();
    return *this;
}

std::optional<variant> object::property_get_variant(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.get(key);
}

std::optional<variant> object::property_take(const std::string& key) {
    std::optional<variant> taken;
    {
        std::lock_guard lock(mutex_);
        auto found = values_.values.find(key);
        if (found == values_.values.end()) return taken;
        taken = std::move(found->second);
        values_.values.erase(found);
    }
    // Runs after the block above has released its lock; a missing key returned earlier and
    // announces nothing.
    on_change.emit(key);
    return taken;
}

object::const_iterator object::begin() const {
    auto snapshot = std::make_shared<std::vector<entry>>();
    {
        std::lock_guard lock(mutex_);
        snapshot->reserve(values_.values.size());
        for (const auto& [key, value] : values_.values) snapshot->emplace_back(key, value);
    }
    return const_iterator(std::move(snapshot), 0);
}

}  // namespace ze::core::containers
