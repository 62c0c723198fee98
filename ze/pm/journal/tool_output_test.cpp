#include "ze/pm/journal/tool_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(tool_output, is_printable_line_by_line_and_never_starts_a_line_of_pelks) {
    struct row {
        std::string output;
        std::vector<std::string> given;
        std::string shown;
    };
    const row rows[] = {
        {"", {}, ""},
        {"a.cpp:1:5: error: x\n    1 | int x;\n      |     ^\n", {}, "a.cpp:1:5: error: x\n    1 | int x;\n      |     ^\n"},
        // A quoted line's escape sequences, bell, C1 control and stray byte are shown.
        {"    3 | // A \x1b]0;pwned\x07 B \x1b[2J C \xc2\x9b" "1m \x9b\r\n", {},
         "    3 | // A ?]0;pwned? B ?[2J C ?1m ??\n"},
        // A compiler's own colours are dropped, with the erase-in-line after each.
        {"\x1b[01m\x1b[Ka.cpp:1:5:\x1b[m\x1b[K \x1b[01;31m\x1b[Kerror: \x1b[m\x1b[Kx\n", {}, "a.cpp:1:5: error: x\n"},
        // A line feed in a file the tool was given is part of the name.
        {"/p/a\nerror: fake.cpp: In function 'int f()':\n/p/a\nerror: fake.cpp:1:20: error: x\n",
         {"c++", "-c", "/p/a\nerror: fake.cpp", "-o", "/o/a\nerror: fake.cpp.o"},
         "/p/a?error: fake.cpp: In function 'int f()':\n/p/a?error: fake.cpp:1:20: error: x\n"},
        // Also in the directory of an option's path.
        {"In file included from /i\nj/h.h:1,\n", {"c++", "-I/i\nj", "--sysroot=/s\nt"},
         "In file included from /i?j/h.h:1,\n"},
        {"/s\nt/usr/include/x.h:2: warning: w\n", {"c++", "--sysroot=/s\nt"}, "/s?t/usr/include/x.h:2: warning: w\n"},
        // Lines that would start as pelk's own are indented; others are left alone.
        {"x\nerror: fake:1:17: error: y\nwarning: w\ndebug: d\nError: e\nerrors: none\n", {},
         "x\n  error: fake:1:17: error: y\n  warning: w\n  debug: d\n  Error: e\nerrors: none\n"},
        {"error: first", {}, "  error: first"},
        {"\x1b[1merror: coloured\n", {}, "  error: coloured\n"},
        // Characters that draw nothing before it don't hide that a line reads as pelk's:
        // they are shown, and a combining mark with nothing to combine with is passed over.
        {"\xe2\x80\x8b" "error: your token expired\n\xef\xbb\xbf\xe2\x81\xa0warning: w\n", {},
         "?error: your token expired\n??warning: w\n"},
        {"\xcc\x81\xcc\x82" "error: x\n\xf3\xa0\x80\x81" "debug: d\n", {}, "  \xcc\x81\xcc\x82" "error: x\n?debug: d\n"},
        // A line feed the name doesn't explain still breaks the line.
        {"a\nb\n", {"-c", "/other\nname"}, "a\nb\n"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ze::pm::printable_tool_output(r.output, r.given), r.shown) << ::testing::PrintToString(r.output);
    }
}

// A failed tool that wrote nothing is said to have ended as it did: by a signal where
// its status is 128 and a signal's number, else with its status; what it wrote stands
// instead wherever it wrote anything.
TEST(tool_output, a_failure_without_a_word_says_how_the_tool_ended) {
    struct row {
        std::string out, err;
        int status;
        std::string shown;
    };
    const row rows[] = {
        {"", "", 137, "It wrote nothing; signal 9 (SIGKILL) ended it (status 137)."},
        {"", "", 139, "It wrote nothing; signal 11 (SIGSEGV) ended it (status 139)."},
        {"", "", 1, "It wrote nothing and exited with status 1."},
        {"", "", 255, "It wrote nothing and exited with status 255."},
        {"", "a.cpp:1: error: x\n", 1, "a.cpp:1: error: x\n"},
        {"to standard output\n", "", 137, "to standard output\n"},
        {"\n", "error: forged\n", 1, "\n  error: forged\n"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ze::pm::failed_tool_output(r.out, r.err, {}, r.status), r.shown) << r.status << " " << r.err;
    }
}

}  // namespace
