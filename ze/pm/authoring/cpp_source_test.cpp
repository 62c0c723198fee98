/*
 * Checks the reader of C++ text through its public queries. A table of small texts hides a call in
 * comments and literals and states the offset of the first real one; two further tests check the
 * recorded spans and the stepping over blanks in both directions.
 */
#include "ze/pm/authoring/cpp_source.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ze::pm::detail::cpp_source;

// Where the first ".create()" that is code stands, for texts that hide decoys in
// comments and literals. -1 means none.
TEST(cpp_source, finds_only_code) {
    // expected is signed so that -1 can stand for npos. Offsets count bytes after C++ escapes are
    // resolved: in the second row the comment takes bytes 0 to 11 and the line feed byte 12, which
    // puts the call at 13.
    struct row {
        const char* text;
        long expected;
    };
    const row rows[] = {
        {".create()", 0},
        {"// .create()\n.create()", 13},
        {"/* .create() */.create()", 15},
        {"/* unterminated .create()", -1},
        {"\".create()\" .create()", 12},
        {"\"a\\\".create()\" .create()", 15},
        {"R\"(.create())\" .create()", 15},
        {"R\"x(.create())\")x\" .create()", 19},
        {"u8R\"(.create())\".create()", 16},
        {"'\"' .create()", 4},
        {"x = 1'000; .create()", 11},
        {"0xFF'FF'\"\" .create()", 11},
        {"// line \\\n continued .create()\n.create()", 31},
        {"'unterminated char .create()\n.create()", 29},
        {"LR\"--(a)--\" .create()", 12},
        // Not a raw string: the prefix is part of a longer identifier.
        {"FOOR\".create()\" .create()", 16},
    };
    for (const auto& r : rows) {
        const cpp_source source(r.text);
        const std::size_t at = source.find(".create()");
        const long found = at == std::string::npos ? -1 : static_cast<long>(at);
        EXPECT_EQ(found, r.expected) << r.text;
    }
}

TEST(cpp_source, spans_record_kind_and_closure) {
    const std::string text = "a // c\nb /* d */ \"e\" R\"(f)\" 'g' \"open";
    const cpp_source source(text);
    const auto& spans = source.spans();
    // Stops the test when the count is wrong, since the lines below index up to spans[5].
    ASSERT_EQ(spans.size(), 6u);
    EXPECT_EQ(spans[0].what, cpp_source::kind::line_comment);
    EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), "// c");
    EXPECT_EQ(spans[1].what, cpp_source::kind::block_comment);
    EXPECT_EQ(spans[2].what, cpp_source::kind::string);
    EXPECT_EQ(text.substr(spans[2].begin, spans[2].end - spans[2].begin), "\"e\"");
    EXPECT_EQ(spans[3].what, cpp_source::kind::raw_string);
    // The span starts at the quote, so the R before it is still code.
    EXPECT_EQ(text.substr(spans[3].begin, spans[3].end - spans[3].begin), "\"(f)\"");
    EXPECT_EQ(spans[4].what, cpp_source::kind::character);
    EXPECT_EQ(spans[5].what, cpp_source::kind::string);
    EXPECT_FALSE(spans[5].closed);
    EXPECT_EQ(spans[5].end, text.size());
    EXPECT_TRUE(spans[4].closed);
}

TEST(cpp_source, blank_skipping_steps_over_comments) {
    const std::string text = "{ /* x */ // y\n  \"a\" , }";
    const cpp_source source(text);
    EXPECT_EQ(source.skip_blank(1, text.size()), text.find("\"a\""));
    // The search starts just before the closing brace, and only the blank lies between it and the
    // comma.
    EXPECT_EQ(source.last_solid(text.size() - 1, 0), text.find(','));
    // Going back from the string crosses both comments and reaches the brace at 0, which shows
    // that the byte at floor itself can be the answer.
    EXPECT_EQ(source.last_solid(text.find("\"a\""), 0), 0u);
    EXPECT_EQ(source.skip_blank(text.size(), text.size()), std::string::npos);
}

}  // namespace
