/*
 * Runs a table of texts through terminal_text and compares the results: control characters turn
 * into question marks, tab and well-formed UTF-8 pass unchanged, and malformed bytes give one
 * question mark each.
 */
#include "ze/pm/model/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(terminal_text, control_characters_become_question_marks) {
    struct row {
        std::string text;
        std::string shown;
    };
    // The explicit length 8 keeps the text after the embedded NUL.
    const row rows[] = {
        {"plain text", "plain text"},
        {"tab\tstays", "tab\tstays"},
        {"\x1b[2Jcleared\x07", "?[2Jcleared?"},
        {"line\nbreak\r", "line?break?"},
        {std::string("nul\0here", 8), "nul?here"},
        {"del\x7f", "del?"},
        {"c1 \xc2\x9b" "31m", "c1 ?31m"},
        {"\xc2\xa0nbsp \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc2\xa0nbsp \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"raw \x9b" "31m", "raw ?31m"},
        {"cut \xe2\x82", "cut ??"},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong ?? surrogate ???"},
    };
    for (const auto& r : rows) EXPECT_EQ(ze::pm::terminal_text(r.text), r.shown) << r.text;
}

}  // namespace
