#pragma once
// The data a compiled manifest plug-in exports, read from its dynamic symbol table: a
// manifest's globals are among them, under their own unmangled names.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ze::pm {

class shared_object_symbols {
public:
    // The largest plug-in read; a manifest's is some kilobytes.
    static constexpr std::size_t read_limit = 64u << 20;

    // The names of the variables (objects, thread-local and common symbols) the ELF image
    // defines and exports. Throws on an image that is not a 64-bit little-endian ELF file
    // or whose tables lie outside it.
    static std::vector<std::string> defined_data(std::string_view image);

    // The same for a file, read up to read_limit.
    static std::vector<std::string> defined_data(const std::filesystem::path& file);
};

}  // namespace ze::pm
