#pragma once
// For tests of what reaches a terminal: the bytes in a text that a terminal would obey
// rather than show.
#include <cstdio>
#include <string>
#include <string_view>

namespace ze::test {

// Each ESC, BEL, CR, DEL and C1 control (a raw byte 0x80 to 0x9F that no lead byte
// claims, or U+0080 to U+009F in UTF-8), bidirectional control (U+202A to U+202E, U+2066
// to U+2069) and line or paragraph separator (U+2028, U+2029) in the text, as "0x1b at
// 12, 0xc2 0x9b at 40"; empty when there is none. Line feeds are the caller's to count.
inline std::string terminal_controls(std::string_view text) {
    std::string found;
    const auto note = [&](std::size_t at, std::size_t length) {
        char entry[48];
        for (std::size_t i = 0; i < length; ++i) {
            std::snprintf(entry, sizeof entry, "%s0x%02x", i == 0 ? (found.empty() ? "" : ", ") : " ",
                          static_cast<unsigned char>(text[at + i]));
            found += entry;
        }
        std::snprintf(entry, sizeof entry, " at %zu", at);
        found += entry;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0x1B || c == 0x07 || c == 0x0D || c == 0x7F) {
            note(i, 1);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            note(i, 2);
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   ((next == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0xA8 &&
                     static_cast<unsigned char>(text[i + 2]) <= 0xAE) ||
                    (next == 0x81 && static_cast<unsigned char>(text[i + 2]) >= 0xA6 &&
                     static_cast<unsigned char>(text[i + 2]) <= 0xA9))) {
            note(i, 3);
            i += 2;
        } else if (c >= 0xC0) {
            // A lead byte: its continuation bytes are no C1 controls.
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
        } else if (c >= 0x80 && c <= 0x9F) {
            note(i, 1);
        }
    }
    return found;
}

}  // namespace ze::test
