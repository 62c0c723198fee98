#pragma once
// The pieces of JSON string literals that both JSON values read and write alike: escape
// letters, \u digits, surrogate pairs and UTF-8. What each reader does with an odd
// surrogate, and the messages it fails with, stay with the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ze::core::serialization::detail {

// The value of a hexadecimal digit, or -1.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct hex4_digits {
    unsigned value = 0;
    int bad = -1;  // index of the first byte that is not a hexadecimal digit, or -1
};

// The four bytes from digits on read as a hexadecimal number; the caller has checked
// that there are four.
constexpr hex4_digits read_hex4(const char* digits) noexcept {
    hex4_digits result;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit_value(digits[i]);
        if (digit < 0) {
            result.bad = i;
            return result;
        }
        result.value = result.value * 16 + static_cast<unsigned>(digit);
    }
    return result;
}

// For each letter after a backslash, the byte it stands for ("\n" gives '\n'), or -1
// where the letter is not a one-letter escape ('u' included: it takes digits). A table,
// as the readers look every escape up on their hot path.
struct simple_escape_table {
    signed char value[256] = {};
    constexpr simple_escape_table() {
        for (signed char& v : value) v = -1;
        const char pairs[][2] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                 {'f', '\f'}, {'n', '\n'},   {'r', '\r'}, {'t', '\t'}};
        for (const auto& [letter, byte] : pairs) value[static_cast<unsigned char>(letter)] = byte;
    }
};
inline constexpr simple_escape_table simple_escapes;

constexpr int simple_escape_value(char letter) noexcept { return simple_escapes.value[static_cast<unsigned char>(letter)]; }

constexpr bool is_high_surrogate(unsigned u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(unsigned u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr std::uint32_t surrogate_pair_value(unsigned high, unsigned low) noexcept {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

inline void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Which control characters get a letter when written; the others are written \u00XX.
enum class control_letters {
    tab_newline_return,      // \t \n \r
    with_backspace_formfeed  // \b \t \n \f \r
};

// Appends the text as a JSON string literal, quotes included: quote and backslash
// escaped, and every control character (C0, DEL, C1) escaped, so that the literal shown
// at a terminal never steers it. Other well-formed UTF-8 is copied as it is; bytes that
// are not UTF-8 are copied too (a file of pelk's own reads them back byte for byte), or,
// with replace_invalid, each stretch becomes U+FFFD and the literal is UTF-8 for any reader.
void append_quoted(std::string& out, std::string_view text, control_letters letters, bool replace_invalid = false);

}  // namespace ze::core::serialization::detail
