/*
 * Forwards each variant_map operation to one std::map, whose key order is also the order for_each
 * visits in.
 */
#include "core/containers/map.hpp"

namespace ze::core::containers {

bool map::has(const std::string& key) const { return values.find(key) != values.end(); }

std::optional<variant> map::get(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

void map::set(const std::string& key, variant value) { values.insert_or_assign(key, std::move(value)); }

bool map::erase(const std::string& key) { return values.erase(key) != 0; }

void map::for_each(const std::function<void(const std::string&, const variant&)>& fn) const {
    // An empty fn throws std::bad_function_call at the first entry, so with an empty map it passes
    // unnoticed.
    for (const auto& [key, value] : values) fn(key, value);
}

}  // namespace ze::core::containers
