// The reader of a plug-in's symbol table over any bytes behind a 64-bit little-endian ELF
// identification (random bytes would rarely get past it): it lists names or refuses the
// image, and never reads outside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ze/pm/manifest/shared_object_symbols.hpp"
#include "ze/pm/model/runtime_exception.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string image("\x7f" "ELF\x02\x01", 6);
    image.append(reinterpret_cast<const char*>(data), size);
    try {
        for (const std::string& name : ze::pm::shared_object_symbols::defined_data(std::string_view(image))) {
            if (name.find('\0') != std::string::npos) __builtin_trap();
        }
    } catch (const ze::pm::runtime_exception&) {
    }
    return 0;
}
