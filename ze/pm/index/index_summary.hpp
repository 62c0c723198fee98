#pragma once
#include <string>

namespace ze::pm::index {

// One row of the index's search answer.
struct index_summary {
    std::string name;
    std::string description;
    std::string latest;
    bool is_private = false;
};

}  // namespace ze::pm::index
