#pragma once
// Files a target installs: a source (file, directory or pattern) relative to the target's
// directory, the directory under the install prefix that receives it, and an optional new
// file name for a single file.
#include <string>

namespace ze::pm {

struct data_descriptor {
    std::string source;
    std::string destination;
    std::string name = {};  // new file name; empty keeps the source's

    bool operator==(const data_descriptor&) const = default;
};

}  // namespace ze::pm
