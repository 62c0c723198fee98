/*
 * Runs utf8_at over a table of short byte strings and checks both the kind and the length it
 * reports. The rows cover well-formed characters of one to four bytes, starts cut off by the end
 * of the text, and bytes that cannot form a character.
 */
#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ze::core::text::utf8_at;
using kind = ze::core::text::utf8_sequence::kind;

TEST(Utf8At, CharactersTruncatedStartsAndWhatOneReplacementCovers) {
    struct row {
        std::string text;
        kind what;
        std::size_t length;
    };
    // Only the front sequence counts, so "a" before a two-byte character gives 1. F0 9F 9A gives 3
    // either way, but is truncated at the end of the text and invalid when 0x41 follows.
    const row rows[] = {
        {"a\xc3\xa9", kind::character, 1},
        {"\xc3\xa9x", kind::character, 2},
        {"\xc2\x9b", kind::character, 2},  // a C1 control is well-formed
        {"\xe6\x97\xa5", kind::character, 3},
        {"\xf0\x9f\x9a\x80", kind::character, 4},
        {"\xf4\x8f\xbf\xbf", kind::character, 4},
        {"\xe6\x97", kind::truncated, 2},
        {"\xf0", kind::truncated, 1},
        // A byte typed in Latin-1 before a carriage return: the return is not its part.
        {"\xe9\r", kind::invalid, 1},
        {"\xe6\x97x", kind::invalid, 2},
        {"\x80", kind::invalid, 1},
        {"\xff\xff", kind::invalid, 1},
        {"\xc0\xaf", kind::invalid, 1},          // overlong
        {"\xe0\x80\x80", kind::invalid, 1},      // overlong
        {"\xed\xa0\x80", kind::invalid, 1},      // surrogate
        {"\xf4\x90\x80\x80", kind::invalid, 1},  // above U+10FFFF
        {"\xf0\x9f\x9a", kind::truncated, 3},
        {"\xf0\x9f\x9a\x41", kind::invalid, 3},
    };
    for (const auto& r : rows) {
        const auto found = utf8_at(r.text);
        EXPECT_EQ(found.what, r.what) << r.text;
        EXPECT_EQ(found.length, r.length) << r.text;
    }
}

}  // namespace
