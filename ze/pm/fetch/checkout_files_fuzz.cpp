// Any bytes as a checkout's configuration: either nothing, or an origin that is one line
// of the text without quotes, escapes or comment characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ze/pm/fetch/checkout_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view config(reinterpret_cast<const char*>(data), size);
    const auto origin = ze::pm::checkout_files::plain_origin(config);
    if (!origin) return 0;
    if (origin->find_first_of("\n\"\\#;") != std::string::npos || config.find(*origin) == std::string_view::npos) {
        __builtin_trap();
    }
    return 0;
}
