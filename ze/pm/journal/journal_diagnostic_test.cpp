/*
 * Checks the diagnostic parsers against fixed lines, real tools and very large input. The table
 * tests feed one line at a time and compare the fields of the record that comes back, or its
 * absence. The fixture tests write small faulty sources to a scratch directory, run g++ or clang++
 * there, and parse what the tool left in the file "err". For g++ the result is also held against
 * the compiler's own JSON output, flattened to the same text form.
 */
#include "ze/pm/journal/journal_diagnostic.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using ze::test::read_file;
using ze::test::scratch_directory;
using ze::test::write_file;

namespace fs = std::filesystem;
using ze::pm::journal_diagnostic;
using ze::pm::parse_gnu_diagnostics;
using ze::pm::parse_linker_diagnostics;

// A missing column prints as "-", so it can't be mistaken for a number: "src/x y.cpp:12:-
// warning". The message is left out, and callers compare it separately where it matters.
std::string summary(const journal_diagnostic& d) {
    std::ostringstream out;
    out << d.file << ':' << d.line << ':' << (d.column ? std::to_string(*d.column) : "-") << ' ' << d.severity;
    return out.str();
}

class journal_diagnostic_output : public ::testing::Test {
protected:
    // Runs a shell command in the scratch directory; standard error goes to the file "err".
    int sh(const std::string& command) {
        // The redirection belongs to the last command of the string, and "err" is truncated by
        // each run, so read it before the next call. The tests expect the tools to fail and look
        // at the text instead of the exit status.
        return std::system(("cd '" + dir_.string() + "' && " + command + " 2>err").c_str());
    }
    scratch_directory scratch_{"pelk-diag"};
    // Initialised from scratch_, so it has to stay declared after it.
    const fs::path dir_ = scratch_.path();
};

TEST(journal_diagnostic, compiler_lines) {
    struct row {
        const char* line;
        const char* expected;  // summary and message, or "" for no diagnostic
    };
    // The rows without a diagnostic each lack one part of the form: a severity, a position, or the
    // text after "error:". The huge line number is clamped to 4294967295 and not wrapped, the
    // extra spaces after "note:" are dropped, and a final carriage return does not reach the
    // message.
    const row rows[] = {
        {"a.cpp:3:27: error: expected ';'", "a.cpp:3:27 error|expected ';'"},
        {"src/x y.cpp:12: warning: no column", "src/x y.cpp:12:- warning|no column"},
        {"b.cpp:1:10: fatal error: missing.h: No such file or directory",
         "b.cpp:1:10 fatal error|missing.h: No such file or directory"},
        {"/usr/include/c++/12/bits/basic_string.h:1063:7: note:   candidate expects 0 arguments",
         "/usr/include/c++/12/bits/basic_string.h:1063:7 note|candidate expects 0 arguments"},
        {"C:/dir/a.cpp:4:5: error: drive letters keep their colon", "C:/dir/a.cpp:4:5 error|drive letters keep their colon"},
        {"a.cpp:4:35:   required from here", ""},
        {"In file included from a.cpp:1:", ""},
        {"    3 | int f(int x) { return x + ; }", ""},
        {"a.cpp: In function 'int f(int)':", ""},
        {"a.cpp:3:27: error:", ""},
        {"a.cpp:3:27: remark: unknown severity", ""},
        {"a.cpp:99999999999:1: error: huge line", "a.cpp:4294967295:1 error|huge line"},
        {"a.cpp:3:27: error: text\r", "a.cpp:3:27 error|text"},
    };
    for (const auto& r : rows) {
        auto found = parse_gnu_diagnostics(r.line, "compiler");
        if (*r.expected == '\0') {
            EXPECT_TRUE(found.empty()) << r.line;
            continue;
        }
        // ASSERT leaves the test here, because found[0] below needs an element.
        ASSERT_EQ(found.size(), 1u) << r.line;
        EXPECT_EQ(summary(found[0]) + "|" + found[0].message, r.expected);
        EXPECT_EQ(found[0].tool, "compiler");
    }
    EXPECT_TRUE(parse_gnu_diagnostics("", "compiler").empty());
}

TEST(journal_diagnostic, linker_lines) {
    struct row {
        const char* line;
        const char* file;
        const char* message;  // nullptr: no diagnostic
    };
    // A number after the file stays part of the name, as in "main.cpp:3". In "a:(x):(y):
    // undefined..." the section "x" is followed by "(", not by the tail, so it grows to "x):(y"
    // and the file is "a". In "a:(:(:(: undefined..." no section ever closes, so the brackets end
    // up in the file name.
    const row rows[] = {
        {"main.o:(.text+0x5): undefined reference to `missing()'", "main.o", "undefined reference to `missing()'"},
        {"/usr/bin/ld: main.o: in function `main':", "", nullptr},
        {"/usr/bin/ld: main.cpp:(.text+0x9): undefined reference to `f()'", "main.cpp",
         "undefined reference to `f()'"},
        {"/usr/bin/ld: /tmp/cc.o: undefined reference to symbol 'x'", "/tmp/cc.o", "undefined reference to symbol 'x'"},
        {"main.cpp:3: undefined reference to `g'", "main.cpp:3", "undefined reference to `g'"},
        {"/usr/bin/ld: cannot find -lnothere: No such file or directory", "", "cannot find -lnothere: No such file or directory"},
        {"/usr/bin/ld: cannot find -lnothere", "", "cannot find -lnothere"},
        {"ld: cannot find crt1.o:", "", "cannot find crt1.o:"},
        {"cannot find -lx: a: b", "", "cannot find -lx: a: b"},
        {"main.o:(.text+0x5): undefined reference to `missing()'\r", "", nullptr},
        {"collect2: error: ld returned 1 exit status", "", nullptr},
        // The shortest parenthesised section that a tail follows, never across a line terminator.
        {"a:(x):(y): undefined reference to `s'", "a", "undefined reference to `s'"},
        {"a:(x):(y)", "", nullptr},
        {"a:(x\ry): undefined reference to `s'", "", nullptr},
        {"a\rb:(x): undefined reference to `s'", "", nullptr},
        {"a:(:(:(: undefined reference to `s'", "a:(:(:(", "undefined reference to `s'"},
    };
    for (const auto& r : rows) {
        auto found = parse_linker_diagnostics(r.line);
        if (r.message == nullptr) {
            EXPECT_TRUE(found.empty()) << r.line;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << r.line;
        EXPECT_EQ(found[0].file, r.file) << r.line;
        EXPECT_EQ(found[0].message, r.message) << r.line;
        // Linker records carry no position: the line keeps its default and the column stays unset,
        // even where the text held a number.
        EXPECT_EQ(found[0].line, 1u);
        EXPECT_FALSE(found[0].column.has_value());
        EXPECT_EQ(found[0].severity, "error");
        EXPECT_EQ(found[0].tool, "ld");
    }
}

TEST(journal_diagnostic, json_form) {
    journal_diagnostic with_column{"a.cpp", 3, 7, "error", "bad", "compiler"};
    EXPECT_EQ(ze::pm::to_json(with_column).dump(-1),
              R"({"file":"a.cpp","line":3,"column":7,"severity":"error","message":"bad","tool":"compiler"})");
    // An unset column and an empty tool are left out of the object, while an empty file and the
    // default line are still written.
    journal_diagnostic bare{"", 1, std::nullopt, "error", "cannot find -lx", ""};
    EXPECT_EQ(ze::pm::to_json(bare).dump(-1), R"({"file":"","line":1,"severity":"error","message":"cannot find -lx"})");
}

// The records read from g++'s text output agree with what g++ itself reports as JSON.
TEST_F(journal_diagnostic_output, gnu_text_agrees_with_gnu_json) {
    PELK_REQUIRE_PEER(ze::test::have_program("g++") && ze::test::have_program("python3"), "g++ and python3");
    write_file(dir_ / "a.hpp", "template <class T> int twice(T t) { return t.nope() * 2; }\n");
    // The faults are spread on purpose: a syntax error, an unused variable for -Wall, a template
    // error located in the header, and a bad call into a library class, which brings notes from
    // other files.
    write_file(dir_ / "a.cpp",
          "#include \"a.hpp\"\n#include <string>\nint f(int x) { return x + ; }\n"
          "int g() { int unused; return twice(3); }\nvoid h(std::string s) { s.size(1); }\n");
    write_file(dir_ / "b.cpp", "#include \"missing.h\"\n");
    // Prints a diagnostic before its children, in the order the text output has them and in the
    // format of summary(). The JSON is taken from the first line of the file.
    write_file(dir_ / "flatten.py",
          "import json, sys\n"
          "def walk(items):\n"
          "    for d in items:\n"
          "        c = d['locations'][0]['caret']\n"
          "        print('%s:%d:%d %s' % (c['file'], c['line'], c['column'], d['kind']))\n"
          "        walk(d.get('children', []))\n"
          "walk(json.loads(open(sys.argv[1]).readline()))\n");
    for (const char* source : {"a.cpp", "b.cpp"}) {
        sh(std::string("g++ -Wall -c ") + source + " -o /dev/null");
        // Read now, because the JSON run below writes to the same "err".
        auto text = read_file(dir_ / "err");
        sh(std::string("g++ -Wall -fdiagnostics-format=json -c ") + source + " -o /dev/null");
        // Moves the JSON out of "err"; for the second source it replaces the file left by the
        // first.
        fs::rename(dir_ / "err", dir_ / "json");
        ASSERT_EQ(std::system(("python3 '" + (dir_ / "flatten.py").string() + "' '" + (dir_ / "json").string() +
                               "' > '" + (dir_ / "expected").string() + "'")
                                  .c_str()),
                  0);
        std::string got;
        // Joined in order, so a missing, extra or misplaced record fails the comparison as well as
        // a wrong position or severity. Messages are not compared here.
        for (const auto& d : parse_gnu_diagnostics(text, "compiler")) got += summary(d) + "\n";
        EXPECT_EQ(got, read_file(dir_ / "expected")) << text;
    }
}

TEST_F(journal_diagnostic_output, clang_output) {
    PELK_REQUIRE_PEER(ze::test::have_program("clang++"), "clang");
    write_file(dir_ / "c.cpp", "int f() { return undeclared; }\nint g() { int x; return; }\n");
    sh("clang++ -fno-color-diagnostics -c c.cpp -o /dev/null");
    auto found = parse_gnu_diagnostics(read_file(dir_ / "err"), "compiler");
    // A lower bound, since only the two errors looked at below matter. Both start in column 18,
    // after "int f() { return " and "int g() { int x; ".
    ASSERT_GE(found.size(), 2u) << read_file(dir_ / "err");
    EXPECT_EQ(summary(found[0]), "c.cpp:1:18 error");
    EXPECT_EQ(found[0].message, "use of undeclared identifier 'undeclared'");
    EXPECT_EQ(summary(found[1]), "c.cpp:2:18 error");
}

TEST_F(journal_diagnostic_output, real_linker_output) {
    PELK_REQUIRE_PEER(ze::test::have_program("g++"), "g++");
    write_file(dir_ / "m.cpp", "int missing();\nint main() { return missing(); }\n");
    sh("g++ m.cpp -o m");
    auto found = parse_linker_diagnostics(read_file(dir_ / "err"));
    // Exactly one: the linker's "in function" line and the closing line of collect2 must not
    // produce records of their own.
    ASSERT_EQ(found.size(), 1u) << read_file(dir_ / "err");
    EXPECT_EQ(found[0].message, "undefined reference to `missing()'");
    sh("g++ m.cpp -o m -lpelk_no_such_library");
    found = parse_linker_diagnostics(read_file(dir_ / "err"));
    // Other records may follow, as m.cpp still has its undefined reference; the missing library
    // has to come first.
    ASSERT_GE(found.size(), 1u) << read_file(dir_ / "err");
    EXPECT_EQ(found[0].file, "");
    EXPECT_EQ(found[0].message, "cannot find -lpelk_no_such_library: No such file or directory");
}

// A template error can run to megabytes; reading it must neither crash nor take long.
TEST_F(journal_diagnostic_output, megabytes_of_template_errors) {
    // One line of 1048576 characters with no separator at all, then one where each character could
    // end a file name. Trying every split and rescanning the rest would take about 2^40 steps on
    // the second.
    std::string one_line(1 << 20, 'x');
    EXPECT_TRUE(parse_gnu_diagnostics(one_line, "compiler").empty());
    EXPECT_TRUE(parse_linker_diagnostics(one_line).empty());
    std::string colons(1 << 20, ':');
    EXPECT_TRUE(parse_gnu_diagnostics(colons, "compiler").empty());
    EXPECT_TRUE(parse_linker_diagnostics(colons).empty());

    PELK_REQUIRE_PEER(ze::test::have_program("g++"), "g++");
    write_file(dir_ / "t.cpp",
          "#include <map>\n#include <string>\n#include <vector>\nstruct K {};\n"
          "int main() { std::map<K, std::vector<std::map<std::string, K>>> m; m[K{}]; m.find(K{}); "
          "std::vector<std::map<K, K>> v; v.push_back({{K{}, K{}}}); v[0].insert({K{}, K{}}); }\n");
    sh("g++ -c t.cpp -o /dev/null");
    std::string once = read_file(dir_ / "err");
    // An empty text would leave the loop below appending nothing for ever, so the test stops here.
    ASSERT_FALSE(once.empty());
    std::string output;
    while (output.size() < (1u << 20)) output += once;
    auto found = parse_gnu_diagnostics(output, "compiler");
    auto per_copy = parse_gnu_diagnostics(once, "compiler").size();
    EXPECT_GT(per_copy, 0u);
    // output holds whole copies, so the division is exact: with 3 records a copy and 10 copies, 30
    // are expected. Any other count means records were lost or made up along the way.
    EXPECT_EQ(found.size(), per_copy * (output.size() / once.size()));
}

}  // namespace
