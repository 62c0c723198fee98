#include "console/repl/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include "tests/support/require_peer.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::console::repl {
namespace {

std::string utf8(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The C library's widths in C.UTF-8, the locale put back afterwards.
class c_utf8_locale {
public:
    c_utf8_locale() : saved_(std::setlocale(LC_CTYPE, nullptr)) { ok_ = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr; }
    ~c_utf8_locale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_ = false;
};

TEST(Text, CodepointWidthsAgreeWithTheCLibraryEverywhereItAnswers) {
    c_utf8_locale locale;
    ASSERT_TRUE(locale.ok());
    std::uint32_t mismatches = 0;
    for (std::uint32_t cp = 0x20; cp <= 0x10FFFF; ++cp) {
        const int expected = ::wcwidth(static_cast<wchar_t>(cp));
        if (expected < 0) continue;
        if (text::codepoint_width(cp) != expected && ++mismatches < 10)
            ADD_FAILURE() << std::hex << "U+" << cp << ": " << text::codepoint_width(cp) << " != " << expected;
    }
    EXPECT_EQ(mismatches, 0u);

    // Where the C library has no answer, the library's own rule stands.
    EXPECT_EQ(text::codepoint_width(0x00), 0);
    EXPECT_EQ(text::codepoint_width(0x1B), 0);
    EXPECT_EQ(text::codepoint_width(0x7F), 0);
    EXPECT_EQ(text::codepoint_width(0x9F), 0);
    EXPECT_EQ(text::codepoint_width(0xD800), 1);
    EXPECT_EQ(text::codepoint_width(0x110000), 1);
    EXPECT_EQ(text::codepoint_width(0xFFFFFFFF), 1);
    // The spots the old table got wrong.
    for (std::uint32_t cp : {0x1F680u, 0x2615u, 0xFE10u, 0x1F004u, 0x3000u, 0xFF01u, 0x1F600u})
        EXPECT_EQ(text::codepoint_width(cp), 2) << std::hex << cp;
    for (std::uint32_t cp : {0x0483u, 0x0591u, 0x093Cu, 0x1160u, 0x11FFu, 0xFE0Fu, 0x200Du})
        EXPECT_EQ(text::codepoint_width(cp), 0) << std::hex << cp;
    EXPECT_EQ(text::codepoint_width(0x1F321), 1);
    EXPECT_EQ(text::codepoint_width(0x303F), 1);
    EXPECT_EQ(text::codepoint_width(0x00AD), 1);
}

TEST(Text, WidthOfPrintableTextIsWcswidth) {
    c_utf8_locale locale;
    ASSERT_TRUE(locale.ok());
    std::mt19937 random(29);
    std::uniform_int_distribution<std::uint32_t> any(0x20, 0x10FFFF);
    std::uniform_int_distribution<std::uint32_t> ascii(0x20, 0x7E);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        std::wstring wide;
        for (int i = 0; i < 20; ++i) {
            const std::uint32_t cp = i % 3 == 0 ? ascii(random) : any(random);
            // After a zero-width joiner the terminal, not wcwidth, decides (see WidthEdgeCases).
            if (::wcwidth(static_cast<wchar_t>(cp)) < 0 || cp == 0x200D) continue;
            text += utf8(cp);
            wide += static_cast<wchar_t>(cp);
        }
        ASSERT_EQ(static_cast<int>(text::width(text)), ::wcswidth(wide.c_str(), wide.size())) << text;
    }
}

// The lenient decoding spelled out byte by byte, to hold the fast paths to it on any bytes.
std::uint64_t reference_width(std::string_view text) {
    std::uint64_t columns = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if ((lead & 0xE0) == 0xC0) length = 2;
        else if ((lead & 0xF0) == 0xE0) length = 3;
        else if ((lead & 0xF8) == 0xF0) length = 4;
        std::uint32_t cp = lead;
        const std::size_t k = std::min(length, text.size() - i);
        if (length > 1 && k > 1) {
            cp = lead & (0xFFu >> (k + 1));
            for (std::size_t j = 1; j < k; ++j) cp = cp << 6 | (static_cast<unsigned char>(text[i + j]) & 0x3Fu);
        }
        columns += static_cast<std::uint64_t>(text::codepoint_width(cp));
        i += k;
    }
    return columns;
}

TEST(Text, WidthOfAnyBytesFollowsTheLenientDecoding) {
    std::mt19937 random(30);
    const std::string pieces[] = {"a", "\x7f", "\x01", " ", "\xe6", "\x97", "\xa5", "\xf0", "\x9f", "\xc3", "\xff", "\x80", "bcdefghij"};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int i = random() % 24; i > 0; --i) text += pieces[random() % std::size(pieces)];
        ASSERT_EQ(text::width(text), reference_width(text)) << testing::PrintToString(text);
    }
}

TEST(Text, WidthEdgeCases) {
    struct row {
        std::string text;
        std::uint64_t columns;
    };
    const row rows[] = {
        {"", 0},
        {"\x1b[31mab\x1b[39m", 2},
        {"\u65e5\u672c", 4},
        {"e\u0301", 1},
        {"\x80", 0},
        {"\xa9", 1},
        {"\xe6\x97", 1},  // cut short: decoded as U+0197
        {"\xf0\x9f", 1},  // cut short: decoded as U+041F
        {"\xff\xfe", 2},
        {"abcdefghij\tk", 11},
        {"\U0001F680X\uFE10Y", 6},
        {"\x1b]0;title\x07" "ab", 2},
        {"\xe6\x1b[m\x97\xa5", 2},  // the escape is removed before decoding
        // What follows a zero-width joiner shares its cell, unless it is ASCII.
        {"x\U0001F468\u200D\U0001F469\u200D\U0001F467y", 4},
        {"\U0001F3F3\uFE0F\u200D\U0001F308", 1},
        {"a\u200D\U0001F469", 1},
        {"\U0001F469\u200Db", 3},
        {"\U0001F469\u200D\u200D\U0001F469\U0001F469", 4},
        {"\U0001F469\u200D", 2},
        {"\U0001F1EB\U0001F1F7", 2},
        {"\U0001F44D\U0001F3FD", 4},
    };
    for (const auto& r : rows) EXPECT_EQ(text::width(r.text), r.columns) << r.text;
}

// Rows wrap at the margin; a double-width character that doesn't fit moves on whole, and
// so does the cursor that stands on it.
TEST(Text, LayOutMovesWideCharactersThatDoNotFit) {
    struct row {
        std::string line;
        std::uint64_t columns, cursor;
        std::uint64_t end_row, end_column, cursor_row, cursor_column;
    };
    const row rows[] = {
        {"", 5, 0, 0, 0, 0, 0},
        {"abc", 10, 3, 0, 3, 0, 3},
        {"abcd", 4, 4, 0, 4, 1, 0},
        {"abcd", 4, 1, 0, 4, 0, 1},
        {"abc日", 4, 3, 1, 2, 1, 0},
        {"abc日", 4, 5, 1, 2, 1, 2},
        {"ab日", 4, 4, 0, 4, 1, 0},
        {"\x1b[32m$\x1b[0m 日本", 3, 2, 2, 2, 1, 0},
        {"a\xcc\x81" "b", 10, 2, 0, 2, 0, 2},  // a combining accent takes no column
        {"日", 1, 0, 0, 2, 0, 0},
        // Family emoji take two columns each: two fit in a row of five, the third moves on.
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F468\u200D\U0001F469\u200D\U0001F467"
         "\U0001F468\u200D\U0001F469\u200D\U0001F467", 5, 4, 1, 2, 1, 0},
    };
    for (const auto& r : rows) {
        const auto laid = text::lay_out(r.line, r.columns, r.cursor);
        EXPECT_EQ(laid.end_row, r.end_row) << r.line << " in " << r.columns;
        EXPECT_EQ(laid.end_column, r.end_column) << r.line << " in " << r.columns;
        EXPECT_EQ(laid.cursor_row, r.cursor_row) << r.line << " in " << r.columns << " at " << r.cursor;
        EXPECT_EQ(laid.cursor_column, r.cursor_column) << r.line << " in " << r.columns << " at " << r.cursor;
    }
}

TEST(Text, StripRemovesEscapeSequences) {
    const std::pair<std::string, std::string> rows[] = {
        {"\x1b]0;title\x07X", "X"},
        {"\x1b]0;title\x1b\\X", "X"},
        {"\x1b]0;a\x1b" "b\x07X", "X"},  // an ESC not followed by a backslash is part of the string
        {"\x1b[1;31mX", "X"},
        {"\x1b(B", "B"},
        {"ab\x1b", "ab"},
        {"a\x1b[12", "a"},
        {"a\x1b]unterminated", "a"},
        {"\x9b" "31m\r\n\t", "\x9b" "31m\r\n\t"},
        {"\x1b" "7x", "x"},
    };
    for (const auto& [input, expected] : rows) EXPECT_EQ(text::strip(input), expected);

    const std::pair<std::string, std::string> sgr_rows[] = {
        {"\x1b[1;31mX\x1b[0m", "X"},
        {"\x1b[mX", "X"},
        {"\x1b[2JX", "\x1b[2JX"},
        {"\x1b[38:5:1mX", "\x1b[38:5:1mX"},
        {"\x1b[1", "\x1b[1"},
    };
    for (const auto& [input, expected] : sgr_rows) EXPECT_EQ(detail::strip_sgr(input), expected);
}

TEST(Text, WrapBreaksAtSpaces) {
    struct row {
        std::string text;
        std::uint64_t width;
        std::string expected;
    };
    const row rows[] = {
        {"aaa bbb ccc", 7, "aaa bbb\nccc"},
        {"abcdefghij x", 4, "abcdefghij\nx"},
        {"  x", 5, "x"},
        {"a  b", 10, "a  b"},
        {"a\n\nb", 10, "a\n\nb"},
        {"", 10, ""},
        {"any text at all", 0, "any text at all"},
        {"\x1b[1mab\x1b[22m cd", 5, "\x1b[1mab\x1b[22m cd"},
        {"\u65e5\u672c \u65e5\u672c", 8, "\u65e5\u672c\n\u65e5\u672c"},
        {"ab ", 2, "ab\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(text::wrap(r.text, r.width), r.expected) << r.text;
}

// Text from outside is laid out as rows that any common terminal shows as they are: two
// blanks in, ending by the width, characters counted at their widest; never wider
// than any terminal draws them, and a long name is shortened in its middle.
TEST(Text, OutsideTextIsSetOffAndCountedAtItsWidest) {
    // Never narrower than this C library says, and 2 for what it may not know.
    for (std::uint32_t cp = 0x80; cp < 0x110000; cp += 7) {
        if (cp >= 0xD800 && cp < 0xE000) continue;
        ASSERT_GE(text::widest_width(cp), text::codepoint_width(cp)) << cp;
    }
    EXPECT_EQ(text::widest_width(0x0378), 2);   // unassigned
    EXPECT_EQ(text::widest_width(0x1FAE8), 2);  // an emoji newer than the table
    EXPECT_EQ(text::widest_width(0x0435), 2);   // Cyrillic, wide where ambiguous ones are
    EXPECT_EQ(text::widest_width(0x200B), 1);
    EXPECT_EQ(text::widest_width(0x200D), 0);
    EXPECT_EQ(text::widest_width(0x0301), 0);
    EXPECT_EQ(text::widest_width('a'), 1);

    struct row {
        std::string text;
        std::uint64_t columns;
        std::string shown;
    };
    const row rows[] = {
        {"", 80, ""},
        {"error: x", 80, "  error: x\n"},
        {"a\n\nb\n", 80, "  a\n\n  b\n"},
        // A line that fits the window takes one row; a longer one breaks at the width.
        {std::string(50, 'x'), 80, "  " + std::string(50, 'x') + "\n"},
        {std::string(50, 'x'), 30, "  " + std::string(28, 'x') + "\n  " + std::string(22, 'x') + "\n"},
        {std::string(50, 'x'), 0, "  " + std::string(50, 'x') + "\n"},
        {std::string(20, 'x') + "  error: y", 12, "  xxxxxxxxxx\n  xxxxxxxxxx\n    error: y\n"},
        {"\xcd\xb8" "error: x", 8, "  \xcd\xb8" "erro\n  r: x\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(text::set_off(r.text, r.columns), r.shown) << r.text;

    EXPECT_EQ(text::elided("short", 24), "short");
    EXPECT_EQ(text::elided(std::string(80, 'x') + "error: y", 24), std::string(11, 'x') + "\u2026" + "xxxerror: y");
    const std::string wide = text::elided(std::string(30, 'x') + "\xe6\x97\xa5\xe6\x97\xa5", 10);
    EXPECT_EQ(wide, "xxxx\u2026\xe6\x97\xa5\xe6\x97\xa5");
}

TEST(Text, SmallHelpers) {
    EXPECT_EQ(text::split("", ','), std::vector<std::string>{""});
    EXPECT_EQ(text::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(text::split("a,", ','), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(text::join({}, ", "), "");
    EXPECT_EQ(text::join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(text::pad("ab", 5, '.'), "ab...");
    EXPECT_EQ(text::pad("abcdef", 3, '.'), "abcdef");
    EXPECT_EQ(text::pad("\x1b[1m\u65e5\x1b[0m", 3, ' '), "\x1b[1m\u65e5\x1b[0m ");
    EXPECT_EQ(text::trim(" \tx \r\n"), "x");
    EXPECT_EQ(text::trim(" \t\v\f "), "");
    EXPECT_EQ(text::lower("\u00c4B"), "\u00c4b");
    EXPECT_EQ(style::wrap("\x1b[1m", "\x1b[22m", ""), "\x1b[1m\x1b[22m");
    EXPECT_EQ(style::wrap("\x1b[31m", "\x1b[39m", "x"), "\x1b[31mx\x1b[39m");
}

// A character is a code point and the zero-width marks after it; bytes that are no UTF-8
// are characters of their own, as long as one replacement character stands for them.
TEST(Text, CharactersTakeTheirMarksAlong) {
    struct row {
        std::string text;
        std::vector<std::size_t> boundaries;  // every offset a step forward reaches from 0
    };
    const row rows[] = {
        {"", {}},
        {"ab", {1, 2}},
        {"e\xcc\x81" "e\xcc\x81", {3, 6}},
        {"\xcc\x81x", {2, 3}},                                 // a mark with nothing before it
        {"e\xcc\x81\xcc\xa3\xef\xb8\x8fz", {8, 9}},          // two accents and a variation selector
        {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", {9}},       // a Hangul syllable of jamo
        {"a\xe2\x80\x8d" "b", {4, 5}},                         // a joiner joins the character before it
        {"\xe6\x97\xa5\xf0\x9f\x9a\x80", {3, 7}},
        {"\xe6\x97x\x80\xff", {2, 3, 4, 5}},
        {"\t\x1b[", {1, 2, 3}},
        // Emoji joined by zero-width joiners; an emoji with its skin tone; flags pair
        // from the first indicator of a row.
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467x", {18, 19}},
        {"\U0001F44D\U0001F3FD", {8}},
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EB", {8, 16, 20}},
        {"\U0001F3F3\uFE0F\u200D\U0001F308", {14}},
        {"a\u200D\U0001F469", {4, 8}},                      // a joiner after a letter joins no emoji
        {"\u0915\u093E\u0915", {6, 9}},                     // a vowel sign joins its consonant
        {"\xe6\x97\u200D\U0001F469", {5, 9}},               // no UTF-8 is no pictograph
    };
    for (const auto& r : rows) {
        std::vector<std::size_t> forward, backward;
        for (std::size_t at = 0; at < r.text.size();) forward.push_back(at = text::next_character(r.text, at));
        EXPECT_EQ(forward, r.boundaries) << testing::PrintToString(r.text);
        for (std::size_t at = r.text.size(); at > 0; at = text::previous_character(r.text, at)) {
            backward.insert(backward.begin(), at);
        }
        EXPECT_EQ(backward, r.boundaries) << testing::PrintToString(r.text);
    }
}

TEST(Text, VisibleShowsWhatATerminalWouldObey) {
    const std::pair<std::string, std::string> rows[] = {
        {"plain \xc3\xa9 \xe6\x97\xa5", "plain \xc3\xa9 \xe6\x97\xa5"},
        {"a\x1b]0;t\x07\r\n\t", "a\xef\xbf\xbd]0;t\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\x7f\xc2\x9b" "2J", "\xef\xbf\xbd\xef\xbf\xbd" "2J"},
        {"\xe6\x97x\xff", "\xef\xbf\xbdx\xef\xbf\xbd"},
        {"e\xcc\x81", "e\xcc\x81"},
    };
    for (const auto& [given, shown] : rows) EXPECT_EQ(text::visible(given), shown) << testing::PrintToString(given);
}

// A terminal draws the text as wide as the library measures it.
TEST(Text, TmuxPlacesTheCursorWhereWidthSays) {
    PELK_REQUIRE_PEER(test::have_program("tmux"), "tmux");
    const std::string socket = "pelk-repl-width-" + std::to_string(::getpid());
    // A family of joined emoji and a flag take one double cell each.
    const std::string text = "\U0001F680X\uFE10Y\U0001F468\u200D\U0001F469\u200D\U0001F467Z\U0001F1EB\U0001F1F7W";
    std::string octal;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        octal += "\\\\" + std::to_string(byte >> 6) + std::to_string((byte >> 3) & 7) + std::to_string(byte & 7);
    }
    const auto started = test::run_shell("env -i PATH=\"$PATH\" HOME=/tmp LC_ALL=C.UTF-8 tmux -f /dev/null -L " + socket +
                                         " new-session -d -x 80 -y 5 \"printf '" + octal + "'; sleep 30\"");
    ASSERT_EQ(started.status, 0) << started.output;
    std::string cursor;
    for (int i = 0; i < 100; ++i) {
        cursor = test::run_shell("tmux -L " + socket + " display -p -t 0 '#{cursor_x}'").output;
        if (cursor != "0\n") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    test::run_shell("tmux -L " + socket + " kill-server");
    EXPECT_EQ(cursor, std::to_string(text::width(text)) + "\n");
    EXPECT_EQ(text::width(text), 12u);
}

}  // namespace
}  // namespace ze::console::repl
