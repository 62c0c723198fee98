#pragma once
// Case folding for protocol words, field names and search terms: ASCII only, so the
// result never depends on the process's locale and other bytes (UTF-8 included) pass as
// they are.
#include <string>
#include <string_view>

namespace ze::core::text {

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace ze::core::text
