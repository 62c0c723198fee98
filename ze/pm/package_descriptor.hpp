#pragma once
// One package a target can build against (a pkg-config result, for one), and the
// leading part of every target.
#include <string>
#include <vector>

namespace ze::pm {

struct package_descriptor {
    std::string name;
    std::string version;
    std::string install_prefix;
    std::vector<std::string> include_directories;
    std::vector<std::string> link_directories;
    std::vector<std::string> link_libraries;
    std::vector<std::string> options;  // neutral option names or flags starting with "-"
    std::string directory;             // of the declaring project; never in JSON

    bool operator==(const package_descriptor&) const = default;
};

}  // namespace ze::pm
