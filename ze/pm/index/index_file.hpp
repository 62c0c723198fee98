#pragma once
#include <cstdint>
#include <string>

namespace ze::pm::index {

// One package file of a published version.
struct index_file {
    std::string file;
    std::string format;
    std::string arch;
    std::string sha256;  // hexadecimal, as the index gives it
    std::int64_t size = 0;
};

}  // namespace ze::pm::index
