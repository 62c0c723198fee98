#include "core/text/printable.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Printable, ControlCharactersBecomeQuestionMarks) {
    using ze::core::text::printable;
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"tab\tstays", "tab\tstays"},
        {"\x1b]0;x\x07title", "?]0;x?title"},
        {"line\r\nbreak", "line??break"},
        {std::string("nul\0byte", 8), "nul?byte"},
        {"del\x7f", "del?"},
        {"csi \xc2\x9b" "31m", "csi ?31m"},              // C1 as UTF-8
        {"caf\xc3\xa9 \xc2\xa0nbsp", "caf\xc3\xa9 \xc2\xa0nbsp"},  // other UTF-8 kept
        {"cut \xc2", "cut \xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

}  // namespace
