#include "core/text/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, ControlCharactersAndStrayBytesBecomeQuestionMarks) {
    struct row {
        std::string text;
        std::string shown;
    };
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
        {"\x1b]0;x\x07title", "?]0;x?title"},
        {"cut \xc2", "cut ?"},
    };
    for (const auto& r : rows) EXPECT_EQ(ze::core::text::printable(r.text), r.shown) << r.text;
}

}  // namespace
