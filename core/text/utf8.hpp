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

// Whether a character (one well-formed sequence) changes how a terminal lays out the text
// around it: a bidirectional embedding, override or isolate control (U+202A to U+202E,
// U+2066 to U+2069), or the line or paragraph separator (U+2028, U+2029). Text from
// outside that holds one can show its words in another order than they are read.
constexpr bool is_layout_control(std::string_view character) {
    if (character.size() != 3 || static_cast<unsigned char>(character[0]) != 0xE2) return false;
    const auto second = static_cast<unsigned char>(character[1]);
    const auto third = static_cast<unsigned char>(character[2]);
    return (second == 0x80 && third >= 0xA8 && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

// The code point of a well-formed character (one sequence that utf8_at calls one).
char32_t code_point_of(std::string_view character);

// Whether a code point draws nothing at a terminal and only changes what is around it:
// the format characters (general category Cf: zero width space and non-joiner, joiner,
// the directional marks, word joiner and invisible operators, byte order mark, tags...)
// and the other default-ignorable code points (variation selectors, fillers, the
// combining grapheme joiner). Text from outside that holds one shows another text than
// the one it is: "\u200berror: " reads as "error: ".
bool is_invisible(char32_t code_point);

// Of the invisible ones, those that join or vary the character before them: the
// zero-width non-joiner and joiner (emoji sequences, Indic and Arabic scripts) and the
// variation selectors (text or emoji presentation).
constexpr bool is_joining_invisible(char32_t code_point) {
    return code_point == 0x200C || code_point == 0x200D || (code_point >= 0xFE00 && code_point <= 0xFE0F) ||
           (code_point >= 0xE0100 && code_point <= 0xE01EF);
}

// U+FFFD, the replacement character.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace ze::core::text
