// Pattern matching over arbitrary bytes: the component is everything before the
// first NUL, the name everything after it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ze/pm/workspace/source_patterns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto split = bytes.find('\0');
    const std::string_view component = bytes.substr(0, split);
    const std::string_view name = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
    ze::pm::source_patterns::matches(component, name);
    ze::pm::source_patterns::matches(name, component);
    return 0;
}
