#pragma once
#include <string>
#include <vector>

#include "ze/pm/index/index_file.hpp"
#include "ze/pm/dependency_descriptor.hpp"

namespace ze::pm::index {

// One version of a package as the index lists it.
struct index_version {
    std::string package;
    std::string version;
    std::string repository;
    std::string revision;
    std::string commit;
    std::vector<dependency_descriptor> dependencies;
    std::vector<index_file> files;
    std::string deprecated;  // the deprecation message; empty when not deprecated
    bool yanked = false;
    std::string published;
};

}  // namespace ze::pm::index
