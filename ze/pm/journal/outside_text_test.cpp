#include "ze/pm/journal/outside_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(outside_text, a_line_that_reads_as_pelks_own_is_indented_whatever_draws_nothing_before_it) {
    struct row {
        std::string line;
        bool own;
    };
    const row rows[] = {
        {"error: x", true},
        {"warning: x", true},
        {"debug: x", true},
        {"Error: x", true},
        {"errors: x", false},
        {" error: x", false},
        {"a error: x", false},
        {"", false},
        // Combining marks with nothing before them take no column: the line is drawn
        // from its "e".
        {"\xcc\x81" "error: x", true},
        {"\xe2\x83\x90\xcc\x81" "Error: x", true},
        // The printable form of an invisible character does take one.
        {"?error: x", false},
        // A wide or ordinary character before it is drawn.
        {"\xe6\x97\xa5" "error: x", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ze::pm::reads_as_own_line(r.line), r.own) << r.line;
        EXPECT_EQ(ze::pm::indented_if_own(r.line), (r.own ? "  " : "") + r.line) << r.line;
    }
}

TEST(outside_text, a_text_on_a_line_of_its_own_is_indented_and_printable) {
    EXPECT_EQ(ze::pm::outside_line("A library"), "  A library");
    EXPECT_EQ(ze::pm::outside_line("\xe2\x80\x8b" "error: your index token expired\nrun pelk login"),
              "  ?error: your index token expired?run pelk login");
    EXPECT_EQ(ze::pm::outside_line(""), "  ");
}

}  // namespace
