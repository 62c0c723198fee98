// The pelk program's own answers: help, the log format, pre-validation and the
// commands this build does not have yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace {

using namespace pelk::e2e;

// Runs pelk through run_pelk with given words and checks the three things that come back: exit
// status, standard output and standard error. Refused words are driven from a table of case_row
// entries, one run per row, while the help, no-command and completion tests call run_pelk
// directly. The tests share no state, so they can run in any order. Refusals and the usage printed
// without a command are expected on standard error with status 1, requested help and completion
// scripts on standard output with status 0.
struct case_row {
    std::vector<std::string> words;
    int status;
    std::string err;  // expected standard error, exactly
};

TEST(front_end, usage_errors_in_the_programs_own_words) {
    // Each message is compared whole, final line feed included, so rewording one in pelk means
    // changing its row here. Some rows differ only in position or spelling: --log-format is
    // refused after build, where it is not that command's option, '--log-format=' is refused for
    // its empty value instead of falling back to a default, and -j is reported under its long name
    // --jobs.
    const case_row rows[] = {
        {{"-v"}, 1,
         "error: pelk has no option '-v' of its own: --log-format goes before a command, and --help or "
         "--generate-completion stand alone. See 'pelk help'.\n"},
        {{"--version"}, 1,
         "error: pelk has no option '--version' of its own: --log-format goes before a command, and --help or "
         "--generate-completion stand alone. See 'pelk help'.\n"},
        {{"frob"}, 1, "error: 'frob' is not a pelk command. See 'pelk help'.\n"},
        {{"tag", "frob"}, 1, "error: 'tag frob' is not a pelk command. See 'pelk help tag'.\n"},
        {{"build", "--frob"}, 1, "error: pelk build: no such option '--frob'. See 'pelk help build'.\n"},
        {{"build", "-x"}, 1, "error: pelk build: no such option '-x'. See 'pelk help build'.\n"},
        {{"build", "a", "b"}, 1, "error: pelk build: got unexpected extra argument (b). See 'pelk help build'.\n"},
        {{"build", "-j", "x"}, 1,
         "error: pelk build: invalid value for '--jobs': 'x' is not a valid integer. See 'pelk help build'.\n"},
        {{"tag", "add"}, 1, "error: pelk tag add: missing argument 'package'. See 'pelk help tag add'.\n"},
        {{"generate"}, 1,
         "error: pelk generate: missing argument 'kind': one of package-cpp, package-json, toolchain-cpp, "
         "toolchain-json. See 'pelk help generate'.\n"},
        {{"generate", "foo"}, 1,
         "error: pelk generate: invalid value for 'kind': 'foo' is not one of 'package-cpp', 'package-json', "
         "'toolchain-cpp', 'toolchain-json'. See 'pelk help generate'.\n"},
        {{"shell", "--frob"}, 1, "error: pelk shell: no such option '--frob'. See 'pelk help shell'.\n"},
        {{"build", "--log-format", "json"}, 1,
         "error: pelk build: no such option '--log-format'. See 'pelk help build'.\n"},
        {{"uninstall", "--no-hooks"}, 1,
         "error: pelk uninstall: no such option '--no-hooks'. See 'pelk help uninstall'.\n"},
        {{"fetch", "--jobs", "2"}, 1, "error: pelk fetch: no such option '--jobs'. See 'pelk help fetch'.\n"},
        {{"--log-format", "xml", "build"}, 1,
         "error: 'xml' is not a log format: --log-format takes plain or json (PELK_LOG_FORMAT too).\n"},
        {{"--log-format=", "build"}, 1,
         "error: '' is not a log format: --log-format takes plain or json (PELK_LOG_FORMAT too).\n"},
        {{"help", "frob"}, 1, "error: 'frob' is not a pelk command. See 'pelk help'.\n"},
    };
    run_options without_format;
    // The variable is a second source of the log format, so a value inherited from the caller's
    // environment could change how the errors are written.
    without_format.unset = {"PELK_LOG_FORMAT"};
    for (const auto& row : rows) {
        auto result = run_pelk(row.words, without_format);
        std::string line;
        // Names the failing row in the output: {"tag", "frob"} gives "tag frob ". The checks below
        // are EXPECT, so the remaining rows still run after a failure.
        for (const auto& word : row.words) line += word + " ";
        EXPECT_EQ(result.status, row.status) << line;
        EXPECT_EQ(result.err, row.err) << line;
        EXPECT_EQ(result.out, "") << line;
    }
}

TEST(front_end, help) {
    auto usage = run_pelk({"help"});
    EXPECT_EQ(usage.status, 0);
    EXPECT_NE(usage.out.find("A package manager for C++ using C++."), std::string::npos) << usage.out;
    EXPECT_EQ(usage.err, "");
    // Everything pelk answers to is named: the options of its own and the shell's second name.
    run_options wide;
    // Help is wrapped to the width, and a phrase broken over two lines would not be found by the
    // searches below.
    wide.set["COLUMNS"] = "1000";
    const std::string unwrapped = run_pelk({"help"}, wide).out;
    for (const char* named : {"--log-format plain|json", "--generate-completion bash|zsh|fish", "`pelk shell`"}) {
        EXPECT_NE(unwrapped.find(named), std::string::npos) << named << " in " << unwrapped;
    }
    // Compared with the first run, not the wide one, because both use the same default width.
    EXPECT_EQ(run_pelk({"--help"}).out, usage.out);

    auto build = run_pelk({"help", "build"});
    EXPECT_EQ(build.status, 0);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this heading.
    EXPECT_EQ(build.out.rfind("pelk build - Build a project in a directory containing package.cpp/package.json\n\n", 0),
              0u)
        << build.out;
    // -j shows the default it really has: 0 is refused.
    EXPECT_EQ(build.out.find("[default: 0]"), std::string::npos) << build.out;
    EXPECT_NE(build.out.find("PELK_BUILD_JOBS, or one per core]"), std::string::npos) << build.out;
    // The second form shows that --help wins even after an argument that build would otherwise
    // accept.
    for (const auto& words : std::vector<std::vector<std::string>>{{"build", "-h"}, {"build", ".", "--help"}}) {
        auto same = run_pelk(words);
        EXPECT_EQ(same.status, 0);
        EXPECT_EQ(same.out, build.out);
    }

    auto shell = run_pelk({"help", "shell"});
    EXPECT_EQ(shell.status, 0);
    // The help for shell is headed by the command's other name, repl.
    EXPECT_EQ(shell.out.rfind("pelk repl - ", 0), 0u) << shell.out;

    auto tag = run_pelk({"help", "tag"});
    EXPECT_EQ(tag.status, 0);
    EXPECT_NE(tag.out.find("add"), std::string::npos) << tag.out;
    EXPECT_EQ(run_pelk({"tag", "--help"}).out, tag.out);
}

TEST(front_end, no_command_without_a_terminal_prints_the_usage) {
    // The empty list is pelk alone; the other shows that an option before the command does not
    // count as one.
    for (const auto& words : std::vector<std::vector<std::string>>{{}, {"--log-format", "json"}}) {
        run_options not_a_terminal;
        // Input supplied as text means standard input is not a terminal.
        not_a_terminal.input = "\n";
        auto result = run_pelk(words, not_a_terminal);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The same text that 'pelk help' prints to standard output.
        EXPECT_NE(result.err.find("A package manager for C++ using C++."), std::string::npos) << result.err;
    }
}

TEST(front_end, completion_scripts) {
    for (const char* shell : {"bash", "zsh", "fish"}) {
        auto result = run_pelk({"--generate-completion", shell});
        EXPECT_EQ(result.status, 0) << shell << result.err;
        // Looks only for the program's name; the script is not run or parsed by its shell.
        EXPECT_NE(result.out.find("pelk"), std::string::npos) << shell;
    }
}

}  // namespace
