#pragma once
// How a toolchain spells one neutral compiler option.
#include <string>
#include <vector>

namespace ze::pm {

struct option_mapping {
    std::string name;                  // such as "warnings-all"
    std::vector<std::string> compile;  // flags added when compiling
    std::vector<std::string> link;     // flags added when linking

    bool operator==(const option_mapping&) const = default;
};

}  // namespace ze::pm
