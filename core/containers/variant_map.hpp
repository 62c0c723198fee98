#pragma once
// A map of dynamic values by text key, behind an interface so that stores other than
// the plain in-memory one can stand in.
#include <functional>
#include <optional>
#include <string>

#include "core/containers/variant.hpp"

namespace ze::core::containers {

class variant_map {
public:
    virtual ~variant_map() = default;

    virtual bool has(const std::string& key) const = 0;
    // A copy of the value under the key, or nothing.
    virtual std::optional<variant> get(const std::string& key) const = 0;
    // Stores the value, replacing whatever was stored under the key.
    virtual void set(const std::string& key, variant value) = 0;
    // True when the key was present.
    virtual bool erase(const std::string& key) = 0;
    // Calls fn once per entry, in key order.
    virtual void for_each(const std::function<void(const std::string&, const variant&)>& fn) const = 0;
};

}  // namespace ze::core::containers
