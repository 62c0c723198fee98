/*
 * Checks split and parse against inputs with their expected results. Parse results are rendered by
 * inspect and compared as text, so objects and rejections go through the same comparison, the
 * rejections showing up as quoted strings. The fixture holds a repl, new for each test, in which
 * define sets up the command to parse for.
 */
#include "console/repl/strict_parser.hpp"

#include <gtest/gtest.h>

#include "console/repl/repl.hpp"

namespace ze::console::repl::strict {
namespace {

TEST(StrictParser, Split) {
    struct row {
        std::string line;
        std::vector<std::string> words;
        std::string error;
    };
    // The literals carry C++ escapes on top of the shell ones: the last but one is a double quote
    // and a lone backslash, which must end as an unclosed quote. Rows with an error also fix which
    // words survive: "x a\" keeps x and drops the unfinished a.
    const row rows[] = {
        {"a b  c", {"a", "b", "c"}, ""},
        {"a\"b c\"d", {"ab cd"}, ""},
        {"''", {""}, ""},
        {"a\\ b", {"a b"}, ""},
        {"x a\\", {"x"}, "a \\ ends the line"},
        {"it's", {}, "a ' is never closed"},
        {"\"a\\nb\"", {"a\\nb"}, ""},
        {"\"q\\\" \\$ \\\\ \\`\"", {"q\" $ \\ `"}, ""},
        {"done \"open", {"done"}, "a \" is never closed"},
        {"\"\\", {}, "a \" is never closed"},
        {"", {}, ""},
    };
    for (const auto& r : rows) {
        const auto result = split(r.line);
        EXPECT_EQ(result.words, r.words) << r.line;
        EXPECT_EQ(result.error, r.error) << r.line;
    }
}

class StrictParse : public testing::Test {
protected:
    // Tests keep the returned reference, both to parse with and to switch modes on the command
    // later.
    command_builder& define(const std::string& spec, std::vector<std::string> option_flags) {
        auto& b = engine.command(spec);
        for (auto& flags : option_flags) b.options.emplace_back(flags, "", nullptr);
        return b;
    }
    repl engine;
};

// The variadic [rest...] lets rows with positional words show what was collected, where a command
// without arguments would reject them as surplus.
TEST_F(StrictParse, OptionsByTheirKind) {
    auto& c = define("c [rest...]", {"--out <file>", "--color [when]", "--force", "--no-cache", "-v", "-o, --output <f>",
                                     "-p <v>"});
    struct row {
        std::vector<std::string> words;
        std::string expected;
    };
    // Two rows show the difference between the kinds: --out takes "-y" as its value, while --color
    // leaves "-v" to be read as an option.
    const row rows[] = {
        {{"--out=x"}, "{ options: { out: 'x' } }"},
        {{"--out", "x"}, "{ options: { out: 'x' } }"},
        {{"--out", "-y"}, "{ options: { out: '-y' } }"},
        {{"--out"}, "'\n  Missing required value for option --out. Showing Help:'"},
        {{"--color", "-v"}, "{ options: { color: true, v: true } }"},
        {{"--color", "red"}, "{ options: { color: 'red' } }"},
        {{"--force"}, "{ options: { force: true } }"},
        {{"--force=false"}, "{ options: { force: false } }"},
        {{"--force=yes"}, "'\n  Option --force takes no value. Showing Help:'"},
        {{"--no-cache"}, "{ options: { cache: false } }"},
        {{"--no-cache=false"}, "{ options: { cache: true } }"},
        {{"-vp", "w"}, "{ options: { p: 'w', v: true } }"},
        {{"-pfile"}, "{ options: { p: 'file' } }"},
        {{"-p=file"}, "{ options: { p: 'file' } }"},
        {{"-p="}, "{ options: { p: '' } }"},
        {{"-p"}, "'\n  Missing required value for option -p. Showing Help:'"},
        {{"-ofile"}, "{ options: { output: 'file' } }"},
        {{"-5", "-.5"}, "{ options: {}, rest: [ '-5', '-.5' ] }"},
        {{"--unknown"}, "'\n  Invalid option: \\'unknown\\'. Showing Help:'"},
        {{"-z"}, "'\n  Invalid option: \\'z\\'. Showing Help:'"},
        {{"--out=a", "--out", "b"}, "{ options: { out: [ 'a', 'b' ] } }"},
        {{"--force", "--force=false"}, "{ options: { force: false } }"},
        {{"a", "--", "--force"}, "{ options: {}, rest: [ 'a', '--force' ] }"},
        {{"--help"}, "{ options: { help: true } }"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(::ze::console::repl::detail::js::inspect(parse(r.words, c).data()), r.expected)
            << testing::PrintToString(r.words);

    // Switched on only after the table, whose --unknown and -z rows expect a rejection.
    c.allow_unknown_options = true;
    // z takes "w", but y is followed by "-q" and so becomes true. The expected keys are in
    // alphabetical order, not in the order typed.
    EXPECT_EQ(::ze::console::repl::detail::js::inspect(parse({"--x=1", "-z", "w", "--y", "-q"}, c).data()),
              "{ options: { q: true, x: '1', y: true, z: 'w' } }");
}

TEST_F(StrictParse, PositionalWords) {
    auto& one = define("one <n>", {});
    // Captures the command by reference, so the argv_mode set further down applies to later calls.
    const auto shown = [&](std::vector<std::string> words) {
        return ::ze::console::repl::detail::js::inspect(parse(words, one).data());
    };
    EXPECT_EQ(shown({"a", "b"}), "'\n  Unexpected argument: \\'b\\'. Showing Help:'");
    // Without --help the "b" is rejected as surplus; with it "b" is silently left out and n is
    // still filled.
    EXPECT_EQ(shown({"a", "b", "--help"}), "{ n: 'a', options: { help: true } }");
    EXPECT_EQ(shown({"--help"}), "{ options: { help: true } }");
    EXPECT_EQ(shown({}), "'\n  Missing required argument. Showing Help:'");
    one.argv_mode = true;
    // "--x" is undeclared, yet passes as a plain word because argv_mode returns before options are
    // read.
    EXPECT_EQ(shown({"--x", "y"}), "{ argv: [ '--x', 'y' ], options: {} }");
    EXPECT_EQ(::ze::console::repl::detail::js::inspect(detail::invalid_option("q").data()),
              "'\n  Invalid option: \\'q\\'. Showing Help:'");
}

}  // namespace
}  // namespace ze::console::repl::strict
