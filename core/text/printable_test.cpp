#include "core/text/printable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/format.hpp"

namespace {

TEST(Printable, ControlCharactersAndStrayBytesBecomeQuestionMarks) {
    struct row {
        std::string text;
        std::string shown;
    };
    const row rows[] = {
        {"plain text", "plain text"},
        {"tab\tshown", "tab?shown"},
        {"\x1b[2Jcleared\x07", "?[2Jcleared?"},
        {"line\nbreak\r", "line?break?"},
        {std::string("nul\0here", 8), "nul?here"},
        {"del\x7f", "del?"},
        {"c1 \xc2\x9b" "31m", "c1 ?31m"},
        {"\xc2\xa0nbsp \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc2\xa0nbsp \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"raw \x9b" "31m", "raw ?31m"},
        {"cut \xe2\x82", "cut ??"},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong ?? surrogate ???"},
        {"\x1b]0;x\x07title", "?]0;x?title"},
        {"cut \xc2", "cut ?"},
        {"a\x1b]2;x\x07 \x7f \xc2\x9b \x9b \xc3\xa9 \xe6\x97\xa5", "a?]2;x? ? ? ? \xc3\xa9 \xe6\x97\xa5"},
        // Bidirectional controls and the line and paragraph separators: no description
        // shows its words in another order, or breaks a line of its own.
        {"good \xe2\x80\xae" "exe.txt", "good ?exe.txt"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "?????"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "????"},
        {"line\xe2\x80\xa8sep\xe2\x80\xa9para", "line?sep?para"},
        // Their neighbours stay: dashes, quotes, the hyphenation point, the narrow blank.
        {"\xe2\x80\x94 \xe2\x80\x9c \xe2\x80\xa7 \xe2\x80\xaf", "\xe2\x80\x94 \xe2\x80\x9c \xe2\x80\xa7 \xe2\x80\xaf"},
        // Characters that draw nothing: no line from outside reads as "error: " with one
        // of them before it, nor hides one inside a word.
        {"\xe2\x80\x8b" "error: x", "?error: x"},
        {"\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f", "?????"},
        {"\xe2\x81\xa0\xe2\x81\xa1\xe2\x81\xa2\xe2\x81\xa3\xe2\x81\xa4\xe2\x81\xaa", "??????"},
        {"\xef\xbb\xbf" "a \xd8\x9c" "b \xc2\xad" "c \xcd\x8f" "d", "?a ?b ?c ?d"},
        {"err\xe2\x80\x8dor \xef\xb8\x8f" "x", "err?or ?x"},
        // Tag characters, the Hangul fillers and the invisible stops of other planes.
        {"\xf3\xa0\x80\x81\xf3\xa0\x81\xa5\xf3\xa0\x81\xbf \xe3\x85\xa4 \xe1\x85\x9f \xf0\x9d\x85\xb3", "??? ? ? ?"},
        // After a character of another script or an emoji, a joiner or variation selector
        // is part of it: a family emoji, a heart in colour, a Persian word.
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 \xe2\x9d\xa4\xef\xb8\x8f \xd9\x85\xe2\x80\x8c\xdb\x8c",
         "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 \xe2\x9d\xa4\xef\xb8\x8f \xd9\x85\xe2\x80\x8c\xdb\x8c"},
        // but not the other invisible ones.
        {"\xf0\x9f\x98\x80\xe2\x80\x8b\xe2\x81\xa0", "\xf0\x9f\x98\x80??"},
    };
    for (const auto& r : rows) EXPECT_EQ(ze::core::text::printable(r.text), r.shown) << r.text;
}

TEST(Printable, LinesKeepTheirLineFeedsAndNothingElse) {
    struct row {
        std::string text;
        std::string shown;
    };
    const row rows[] = {
        {"", ""},
        {"one\ntwo\n", "one\ntwo\n"},
        {"\n\n", "\n\n"},
        {"a.cpp:1: error\n  1 | /* \x1b[2J\x1b]0;owned\x07 */\r\n", "a.cpp:1: error\n  1 | /* ?[2J?]0;owned? */?\n"},
        {"cut \xe2\x82\nnext \xc2\x9b", "cut ??\nnext ?"},
    };
    for (const auto& r : rows) EXPECT_EQ(ze::core::text::printable_lines(r.text), r.shown) << r.text;
}

TEST(Printable, OnlyTheSpansOfValuesAreShown) {
    using ze::core::text::text_span;
    struct row {
        std::string text;
        std::vector<text_span> spans;
        std::string shown;
    };
    const row rows[] = {
        {"a\nb\x1b", {}, "a\nb\x1b"},
        {"own\nline x\ny\n", {{9, 12}}, "own\nline x?y\n"},
        {"\x1b\x1b\x1b", {{0, 1}, {2, 3}}, "?\x1b?"},
        // A span cut inside a sequence shows both halves as stray bytes.
        {"\xc3\xa9\xc3\xa9", {{0, 1}, {1, 4}}, "??\xc3\xa9"},
        // Spans out of order or past the end are left out, never read.
        {"ab\x07", {{2, 3}, {0, 1}, {1, 9}}, "ab?"},
        // A span of lines (a tool's output) keeps its line feeds, line by line printable.
        {"own\na\x1b\nb\x07\n", {{4, 10, true}}, "own\na?\nb?\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(ze::core::text::printable(r.text, r.spans), r.shown) << r.text;
}

// A tool's lines filled into a message count as one value, its lines its own: they keep
// their line feeds where a message is printed, and a marked message keeps the kind of its
// spans.
TEST(Printable, OutsideLinesAreOneValueWithTheirLines) {
    using ze::core::text::text_span;
    const std::string lines = "a.cpp:1: error: x\n    1 | int x\n";
    std::vector<text_span> values;
    const std::string command = "c++";
    const ze::core::text::outside_lines output{lines};
    const ze::core::text::format_arg args[] = {ze::core::text::make_format_arg(command),
                                              ze::core::text::make_format_arg(output)};
    const std::string message = ze::core::text::vformat("{}\n{}", args, 2, &values);
    EXPECT_EQ(message, "c++\n" + lines);
    EXPECT_EQ(values, (std::vector<text_span>{{0, 3}, {4, 4 + lines.size(), true}}));
    EXPECT_EQ(ze::core::text::printable(message, values), message);

    std::vector<text_span> outer;
    const ze::core::text::marked failure{message, &values};
    const ze::core::text::format_arg marked[] = {ze::core::text::make_format_arg(failure)};
    EXPECT_EQ(ze::core::text::vformat("error: {}", marked, 1, &outer), "error: " + message);
    EXPECT_EQ(outer, (std::vector<text_span>{{7, 10}, {11, 11 + lines.size(), true}}));
}

}  // namespace
