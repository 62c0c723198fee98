/*
 * Implements the variant_map interface without any locking, so use from several threads needs a
 * lock outside it, as object holds.
 */
#pragma once
// The in-memory variant_map: a map sorted byte-wise by key.
#include <map>
#include <string>

#include "core/containers/variant_map.hpp"

namespace ze::core::containers {

class map : public variant_map {
public:
    bool has(const std::string& key) const override;
    std::optional<variant> get(const std::string& key) const override;
    void set(const std::string& key, variant value) override;
    bool erase(const std::string& key) override;
    void for_each(const std::function<void(const std::string&, const variant&)>& fn) const override;

    // object reaches into this directly, to find or move out a value without the copy that get
    // makes.
    std::map<std::string, variant> values;
};

}  // namespace ze::core::containers
