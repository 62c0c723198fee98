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
        // Letters as a reader sees them: in either case, of other scripts (Cyrillic,
        // Greek, full-width, mathematical), with their marks; a blank or a colon of
        // another kind.
        {"ERROR: x", true},
        {"Warning: x", true},
        {"error:\xc2\xa0your token", true},
        {"\xd0\xb5rr\xd0\xber: x", true},
        {"w\xd0\xb0rning: x", true},
        {"\xce\xb5rror: x", true},
        {"d\xd0\xb5" "bug: x", true},
        {"\xef\xbd\x85rror: x", true},
        {"\xf0\x9d\x90\x9error: x", true},
        {"\xc3\xa9rr\xc3\xb6r: x", true},
        {"e\xcc\x81rror: x", true},
        {"error\xea\x9e\x89 x", true},
        {"error\xe2\x88\xb6 x", true},
        {"error\xef\xbc\x9a x", true},
        {"\xd0\xb5rr\xd0\xber\xea\x9e\x89 x", true},
        // Letters of no known likeness may be any: a word of them before a colon reads as
        // one of pelk's (U+1EB9 and U+1ECD, letters with a dot below; five ideographs), and
        // so does a character of none after the word itself (an em dash).
        {"\xe1\xba\xb9rr\xe1\xbb\x8dr: x", true},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x9c\xac\xe6\x97\xa5: x", true},
        {"error\xe2\x80\x94x", true},
        // Other words do not, nor a word with letters of no likeness and no colon after it.
        {"errno: x", false},
        {"error x", false},
        {"debugger: x", false},
        {"er\xc2\xa0or: x", false},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e: x", false},
        {"\xe1\xba\xb9rror\xe2\x80\x94x", false},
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
