/*
 * Checks the component matcher and the directory walk against fixed tables and against independent
 * implementations: fnmatch for single names, bash with globstar for whole patterns. The matcher
 * tests need no files. The others share a fixture that builds a small tree with hidden entries,
 * links and misleading names, which individual tests extend or cut down before expanding patterns
 * in it. The last tests pin down the exact error messages.
 */
#include "ze/pm/workspace/source_patterns.hpp"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "core/process/child_process.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace fs = std::filesystem;
using ze::pm::source_patterns;

namespace {

using ze::test::scratch_directory;
using ze::test::write_file;

// The content is arbitrary: expansion looks at names and file types and never opens a file.
void touch(const fs::path& path) { write_file(path, "x"); }

// The bracket rows fix where an expression closes. "[]-a]" closes at its last "]", giving the
// range "]" (93) to "a" (97): "^" (94) is inside, "b" (98) is not. "[!]]" closes at the first "]",
// so it needs one character followed by a literal "]".
TEST(SourcePatterns, MatchesExamples) {
    struct Case {
        const char* component;
        const char* name;
        bool match;
    } cases[] = {
        {"a*b*c", "abc", true},      {"a*b*c", "aXbYc", true},  {"a*b*c", "abbc", true},    {"a*b*c", "acb", false},
        {"[ab]*.cpp", "a1.cpp", true}, {"[ab]*.cpp", "b.cpp", true}, {"[ab]*.cpp", "c.cpp", false},
        {"[!a]x", "bx", true},       {"[!a]x", "ax", false},    {"[^a]x", "bx", true},      {"[a-c]", "b", true},
        {"[a-c]", "d", false},       {"[-a]", "-", true},       {"[a-]", "-", true},        {"[]]", "]", true},
        {"[]", "[]", true},          {"[a", "[a", true},        {"[!]", "x", true},         {"[^]", "]", true},
        {"[!]", "", false},          {"[!]]", "x]", true},      {"*", "", true},            {"**", "", true},
        {"", "", true},              {"?", "", false},          {"", "a", false},           {"*.cpp", ".hidden.cpp", true},
        {"a\\b", "a\\b", true},      {"a/b", "a/b", true},      {"a?c", "a/c", true},       {"*a", "aaa", true},
        {"*ab", "aab", true},        {"a*", "a", true},         {"?*?", "ab", true},        {"?*?", "a", false},
        {"[a-a]", "a", true},        {"[c-a]", "b", false},     {"[]-a]", "^", true},       {"[]-a]", "b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(source_patterns::matches(c.component, c.name), c.match) << c.component << " vs " << c.name;
    }
    // Ranges compare bytes as signed values: the high bytes sort before the ASCII ones.
    EXPECT_TRUE(source_patterns::matches("[\x80-a]", "\xff"));
    // As signed values the range runs from 97 down to -1, so it is empty.
    EXPECT_FALSE(source_patterns::matches("[a-\xff]", "b"));
}

// Patterns where the glibc matcher deliberately differs: "]" right after "[!" or
// "[^" closes the expression here, while glibc takes it as a member.
bool differs_on_purpose(const std::string& pattern) {
    // The text is searched for anywhere, so a pattern such as "[a[!]" is skipped as well, although
    // its "[!" does not open an expression.
    return pattern.find("[!]") != std::string::npos || pattern.find("[^]") != std::string::npos;
}

TEST(SourcePatterns, MatchesAgreesWithFnmatch) {
    // The fixed seed repeats the same sequence on every run, so a failing pair can be reproduced.
    std::mt19937 random(1214);
    // Few letters, rich in bracket syntax, make matches and odd expressions frequent. There is no
    // backslash, because fnmatch with flags 0 treats it as an escape and the matcher here does
    // not.
    const std::string pattern_letters = "ab-]![^*?c";
    const std::string name_letters = "ab-]![^c";
    std::uniform_int_distribution<int> pattern_length(0, 8);
    std::uniform_int_distribution<int> name_length(0, 6);
    for (int i = 0; i < 40000; ++i) {
        std::string pattern;
        // The length bounds are inclusive, so empty patterns, and below them empty names, are
        // tried too.
        for (int n = pattern_length(random); n > 0; --n) pattern += pattern_letters[random() % pattern_letters.size()];
        std::string name;
        for (int n = name_length(random); n > 0; --n) name += name_letters[random() % name_letters.size()];
        // The skip comes after both strings are drawn, so it does not shift the random sequence
        // for later rounds.
        if (differs_on_purpose(pattern)) continue;
        const bool theirs = ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
        ASSERT_EQ(source_patterns::matches(pattern, name), theirs) << "pattern «" << pattern << "» name «" << name << "»";
    }
}

// The tree is set up anew for each test, since googletest creates a fresh fixture object every
// time; tests may therefore add links or remove files freely.
class SourceTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Some names are traps: the directory dir.cpp fits "*.cpp" but is no file, f.cpp exists
        // only under the hidden src/.git, and lib/ab next to lib/b shows whether "[a]b" matches
        // the whole name.
        for (const char* file : {"a.cpp", "b.cpp", "c.h", ".hidden.cpp", "src/a1.cpp", "src/b.cpp", "src/c.cpp",
                                 "src/x.h", "src/.h.cpp", "src/sub/d.cpp", "src/sub/deep/e.cpp", "src/.git/f.cpp",
                                 ".git/g.cpp", "docs/readme.md", "dir.cpp/z.cpp", "lib/b/in_b.cpp", "lib/ab/q.cpp",
                                 "src/sub/deep/deeper/f.h", "x/sub/y.cpp"}) {
            touch(root() / file);
        }
        fs::create_directories(root() / "docs/sub");
        // A link to a regular file is listed like a file. The dangling one below fits "*.cpp" as
        // well, but must be left out because its target does not exist.
        fs::create_symlink("a.cpp", root() / "link.cpp");
        fs::create_symlink("missing.cpp", root() / "dangling.cpp");
    }
    const fs::path& root() const { return dir_.path(); }

    std::vector<std::string> bash_glob(const std::string& pattern) const {
        // The pattern is pasted in unquoted so that bash expands it, which means it must hold no
        // blanks or shell syntax. nullglob drops patterns without a match, and the -f test keeps
        // regular files only, as the walk does. The final exit 0 hides the status of the last
        // test, which fails when the last name is a directory.
        const std::string script = "shopt -s globstar nullglob; cd \"$1\" || exit 9; for f in " + pattern +
                                   "; do [ -f \"$f\" ] && printf '%s\\n' \"$f\"; done; exit 0";
        // LC_ALL=C makes bash compare ranges by bytes. The second "bash" fills $0, so the root
        // arrives as $1 and needs no quoting inside the script.
        const auto result = ze::core::process::run_captured(
            "/usr/bin/env", {"env", "LC_ALL=C", "bash", "-c", script, "bash", root().string()});
        // An EXPECT is used because googletest's ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<std::string> files;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) files.push_back(line);
        // The same sorting and removal of repeats as in expand_pattern, so only the set of files
        // is compared.
        std::sort(files.begin(), files.end());
        files.erase(std::unique(files.begin(), files.end()), files.end());
        return files;
    }

    scratch_directory dir_{"pelk-patterns"};
};

TEST_F(SourceTree, ExpandPatternAgreesWithBashGlobstar) {
    PELK_REQUIRE_PEER(ze::core::process::which("bash").has_value(), "bash");
    // Left out where the walk differs on purpose: "**" as the last component (here it
    // needs a component after it) and doubled separators (collapsed here).
    const char* patterns[] = {
        "*.cpp",       ".*.cpp",        "src/*.cpp",    "src/**/*.cpp",    "**/*.cpp",         "**/sub/*.cpp",
        "src/[ab]*.cpp", "src/[!a]*",   "*/*.cpp",      "**/*",            "src/**/deep/*.cpp", ".git/*.cpp",
        "src/.*",      "?.cpp",         "**/[a-c].cpp", "src/*/*.cpp",     "dir.cpp/*.cpp",    "**/**/*.cpp",
        "nomatch*",    "src/sub/*",     "lib/*/*.cpp",  "lib/[a]b/*.cpp",  "**/*.h",           "*/sub/**/*.h",
        "**/deep/**/*", "x/**/y.cpp",   "src/sub/d.cpp", "./src/*.cpp",    "src/./sub/*.cpp",  "*",
    };
    for (const char* pattern : patterns) {
        // A mismatch does not stop the loop, so one run reports every pattern that disagrees.
        EXPECT_EQ(source_patterns::expand_pattern(root(), pattern), bash_glob(pattern)) << pattern;
    }
}

TEST_F(SourceTree, ExpandKeepsOrderAndListsEachFileOnce) {
    const auto files = source_patterns::expand(
        root(), {"main.cpp", "src/b.cpp", "src/*.cpp", "main.cpp", "/usr/src/a.cpp", "./src/[a]*.cpp", "link.cpp"},
        "app");
    EXPECT_EQ(files, (std::vector<std::string>{"main.cpp", "src/b.cpp", "src/a1.cpp", "src/c.cpp", "/usr/src/a.cpp",
                                               "./src/a1.cpp", "link.cpp"}));
    // An empty source list is no error; only a pattern without a match is.
    EXPECT_EQ(source_patterns::expand(root(), {}, "app"), std::vector<std::string>{});
}

TEST_F(SourceTree, EdgeCasesOfTheWalk) {
    struct Case {
        const char* pattern;
        std::vector<std::string> files;
    } cases[] = {
        {"src/**", {}},
        {"*.cpp", {"a.cpp", "b.cpp", "link.cpp"}},
        {".*.cpp", {".hidden.cpp"}},
        {".git/*.cpp", {".git/g.cpp"}},
        {"**/f.cpp", {}},
        {"src/", {}},
        {"src//*.cpp", {"src/a1.cpp", "src/b.cpp", "src/c.cpp"}},
        {"src/sub/", {}},
        {"*/", {}},
        {"**/*.cpp",
         {"a.cpp", "b.cpp", "dir.cpp/z.cpp", "lib/ab/q.cpp", "lib/b/in_b.cpp", "link.cpp", "src/a1.cpp", "src/b.cpp",
          "src/c.cpp", "src/sub/d.cpp", "src/sub/deep/e.cpp", "x/sub/y.cpp"}},
    };
    for (const auto& c : cases) EXPECT_EQ(source_patterns::expand_pattern(root(), c.pattern), c.files) << c.pattern;
}

TEST_F(SourceTree, LinkedDirectoriesAreFollowedAndCyclesEnd) {
    // Link targets are resolved from the link's own directory: x/linked leads to src/sub, and the
    // "up" link below leads to src.
    fs::create_symlink("../src/sub", root() / "x" / "linked");
    fs::create_symlink("..", root() / "src" / "sub" / "up");    // back to an ancestor
    fs::create_symlink(".", root() / "src" / "sub" / "deep" / "self");
    const auto files = source_patterns::expand_pattern(root(), "x/**/*.cpp");
    // Through x/linked/up the walk reaches src and lists its files, but src/sub is the directory
    // already entered as x/linked, so it is skipped there. deep/self is skipped in the same way.
    EXPECT_EQ(files, (std::vector<std::string>{"x/linked/d.cpp", "x/linked/deep/e.cpp", "x/linked/up/a1.cpp",
                                               "x/linked/up/b.cpp", "x/linked/up/c.cpp", "x/sub/y.cpp"}));
    const auto all = source_patterns::expand_pattern(root(), "**/e.cpp");
    EXPECT_FALSE(all.empty());
    // e.cpp is reachable by more than one route, so only the length is bounded: going round a
    // cycle would repeat path parts and yield ever longer names.
    for (const auto& file : all) EXPECT_LT(file.size(), 60u) << file;
}

// expand_pattern itself accepts absolute patterns; the refusal is made in expand. Appending the
// leading "/" component replaces the root, so the results are absolute too.
TEST_F(SourceTree, AbsolutePatternsWalkFromTheFileSystemRoot) {
    const std::string pattern = (root() / "src" / "*.cpp").string();
    EXPECT_EQ(source_patterns::expand_pattern(root(), pattern),
              (std::vector<std::string>{(root() / "src/a1.cpp").string(), (root() / "src/b.cpp").string(),
                                        (root() / "src/c.cpp").string()}));
}

// A package.cpp is the manifest of the project in its directory: a flat project's
// "*.cpp" leaves its own out, and a workspace's "**/*.cpp" every member's too. Only a
// plain entry can name a source of that name, and never the project's own manifest.
TEST_F(SourceTree, PatternsLeaveManifestsOut) {
    for (const char* file : {"package.cpp", "lib/package.cpp", "lib/b/package.cpp", "src/sub/package.cpp"}) {
        touch(root() / file);
    }
    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> files;
    } cases[] = {
        {{"*.cpp"}, {"a.cpp", "b.cpp", "link.cpp"}},
        {{"lib/**/*.cpp"}, {"lib/ab/q.cpp", "lib/b/in_b.cpp"}},
        {{"**/*.cpp"},
         {"a.cpp", "b.cpp", "dir.cpp/z.cpp", "lib/ab/q.cpp", "lib/b/in_b.cpp", "link.cpp", "src/a1.cpp", "src/b.cpp",
          "src/c.cpp", "src/sub/d.cpp", "src/sub/deep/e.cpp", "x/sub/y.cpp"}},
        {{"./*.cpp", "pack*"}, {"./a.cpp", "./b.cpp", "./link.cpp", "package.json"}},
        {{"src/sub/package.cpp", "src/sub/*.cpp"}, {"src/sub/package.cpp", "src/sub/d.cpp"}},
    };
    // Without this file "pack*" would match only the manifest and throw.
    touch(root() / "package.json");
    for (const auto& c : cases) {
        EXPECT_EQ(source_patterns::expand(root(), c.entries, "app"), c.files) << c.entries.front();
    }

    const std::string own = (root() / "package.cpp").string();
    // Four spellings of the same file, relative and absolute, which are equal once normalized.
    for (const std::string& entry : {std::string("package.cpp"), std::string("./package.cpp"),
                                     std::string("src/../package.cpp"), own}) {
        try {
            source_patterns::expand(root(), {"a.cpp", entry}, "app");
            ADD_FAILURE() << entry;
        } catch (const ze::pm::runtime_exception& error) {
            // The message quotes the entry as the user wrote it, not its normalized form.
            EXPECT_EQ(std::string(error.what()), "Target 'app' lists its manifest '" + entry +
                                                     "' as a source: the manifest describes the project and is "
                                                     "never compiled into its target");
        }
    }
    // This has to follow the table above, which still expects d.cpp. Afterwards package.cpp is the
    // only regular file left directly in src/sub.
    fs::remove(root() / "src/sub/d.cpp");
    try {
        source_patterns::expand(root(), {"src/sub/*.cpp"}, "app");
        ADD_FAILURE() << "a pattern matching only a manifest was accepted";
    } catch (const ze::pm::runtime_exception& error) {
        EXPECT_EQ(std::string(error.what()), "Source pattern 'src/sub/*.cpp' of target 'app' matches no file in " +
                                                 root().string());
    }
}

TEST_F(SourceTree, Errors) {
    struct Case {
        std::string entry;
        std::string message;
    } cases[] = {
        {"/usr/src/*.cpp",
         "Source pattern '/usr/src/*.cpp' of target 'app' is absolute: patterns are relative to the project directory"},
        {"src/**", "Source pattern 'src/**' of target 'app' matches no file in " + root().string()},
        {"nothing/*.cpp", "Source pattern 'nothing/*.cpp' of target 'app' matches no file in " + root().string()},
    };
    // Valid entries stand on both sides of the bad one: a single failing pattern makes the whole
    // call throw, and no partial list is returned. The absolute pattern is refused before any
    // directory is read, so /usr/src need not exist.
    for (const auto& c : cases) {
        try {
            source_patterns::expand(root(), {"a.cpp", "src/*.cpp", c.entry, "b.cpp"}, "app");
            FAIL() << c.entry;
        } catch (const ze::pm::runtime_exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

}  // namespace
