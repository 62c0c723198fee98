#pragma once
#include <string>
#include <utility>
#include <vector>

#include "ze/pm/index/index_version.hpp"

namespace ze::pm::index {

// A package as the index client reads it.
struct index_package {
    std::string name;
    std::string description;
    std::string owner;
    std::vector<std::string> maintainers;
    std::vector<std::pair<std::string, std::string>> tags;  // tag name and version, in the answer's order
    std::string deprecated;  // the deprecation message; empty when not deprecated
    bool is_private = false;
    std::vector<index_version> versions;  // published, in the index's order
    std::vector<index_version> yanked;    // yanked, kept apart from the published ones
};

}  // namespace ze::pm::index
