#pragma once
// UTF-8 as it comes from outside (typed, read from a peer, found in a file): where one
// well-formed character ends, and how much of an ill-formed stretch one replacement
// character stands for.
#include <cstddef>
#include <string_view>

namespace ze::core::text {

struct utf8_sequence {
    enum class kind {
        character,  // well-formed: no overlong form, no surrogate, nothing above U+10FFFF
        truncated,  // the well-formed start of a character, cut short by the end of the text
        invalid,    // none: the bytes that one U+FFFD stands for
    };
    kind what = kind::invalid;
    // The character's bytes; the bytes of the truncated start; for an invalid one, the
    // longest start of a well-formed character there (1 to 3 bytes), so that the bytes
    // after it are read again on their own.
    std::size_t length = 1;
};

// The sequence at the start of a text that is not empty.
utf8_sequence utf8_at(std::string_view text);

// Whether a character (one well-formed sequence) is a C1 control, U+0080 to U+009F.
constexpr bool is_c1_control(std::string_view character) {
    return character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xC2 &&
           static_cast<unsigned char>(character[1]) <= 0x9F;
}

// U+FFFD, the replacement character.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace ze::core::text
