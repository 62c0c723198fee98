/*
 * Checks how command lines and ready-cut words become arguments objects, by comparing printed
 * results with expected text. Each test registers commands on the fixture's own engine, adds
 * options to them, and binds input through build_command_args, types_of or the engine's
 * read_words. Rejections are compared in the same way as objects, since both are values that can
 * be printed. Argv mode is also compared with the core reader on generated lines.
 */
#include "console/repl/command_args.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "console/repl/repl.hpp"
#include "core/containers/arguments.hpp"

namespace ze::console::repl {
namespace {

// The printed text lists an object's members sorted by name, so expected strings follow that order
// and not the order of binding.
std::string shown(const value& v) { return detail::js::inspect(v.data()); }

class CommandArgs : public testing::Test {
protected:
    // The engine owns the registered command, so the returned reference stays usable while a test
    // registers further ones. Options are appended straight to the builder, without help text or
    // completion.
    command_builder& define(const std::string& spec, std::vector<std::string> option_flags = {}) {
        auto& b = engine.command(spec);
        for (auto& flags : option_flags) b.options.emplace_back(flags, "", nullptr);
        return b;
    }
    std::string bind(const command_builder& b, const std::string& line, const value* extra = nullptr) {
        return shown(utilities::build_command_args(line, b, extra, true));
    }
    repl engine;
};

TEST_F(CommandArgs, BindsLinesToArgumentsAndOptions) {
    auto& copy = define("copy <src> [dst...]", {"-o, --output <file>", "--no-color", "-f, --force", "--a"});
    auto& one = define("one <n>");
    auto& maybe = define("maybe [n]");
    struct row {
        const command_builder* command;
        std::string line;
        std::string expected;
    };
    // Some rows pin down less obvious outcomes. For "1 2" the surplus word is dropped without an
    // error. In "--force=false" the flag is not a word of its own, so its value stays the text
    // 'false'. The dotted --a.b=1 is accepted because its outer member, a, is a declared option.
    const row rows[] = {
        {&one, "", "'\n  Missing required argument. Showing Help:'"},
        {&maybe, "", "{ options: {} }"},
        {&copy, "a b c", "{ dst: [ 'b', 'c' ], options: {}, src: 'a' }"},
        {&one, "1 2", "{ n: 1, options: {} }"},
        {&copy, "a --output", "'\n  Missing required value for option --output. Showing Help:'"},
        {&copy, "a --output x", "{ options: { output: 'x' }, src: 'a' }"},
        {&copy, "a -o x", "{ options: { output: 'x' }, src: 'a' }"},
        {&copy, "a --no-color", "{ options: { color: false }, src: 'a' }"},
        {&copy, "a --color", "{ options: { color: true }, src: 'a' }"},
        {&copy, "a -f b", "{ dst: [ 'b' ], options: { force: true }, src: 'a' }"},
        {&copy, "a --force=false", "{ options: { force: 'false' }, src: 'a' }"},
        {&copy, "a -x", "'\n  Invalid option: \\'x\\'. Showing Help:'"},
        {&copy, "a --verbose=2", "'\n  Invalid option: \\'verbose\\'. Showing Help:'"},
        {&copy, "a /?", "{ dst: [ '/?' ], options: { help: true }, src: 'a' }"},
        {&copy, "a --help", "{ options: { help: true }, src: 'a' }"},
        {&copy, "a -h", "'\n  Invalid option: \\'h\\'. Showing Help:'"},
        {&copy, "a --a.b=1", "{ options: { a: { b: 1 } }, src: 'a' }"},
        {&copy, "--output='x y' a", "{ options: { output: 'x y' }, src: 'a' }"},
        {&copy, "k=v", "{ options: {}, src: 'k=\\'v\\'' }"},
        {&copy, "", "'\n  Missing required argument. Showing Help:'"},
    };
    for (const auto& r : rows) EXPECT_EQ(bind(*r.command, r.line), r.expected) << r.line;

    // Positional words are counted before options are checked: the first failing check decides.
    EXPECT_EQ(bind(copy, "-x"), "'\n  Missing required argument. Showing Help:'");

    // Switched on only after the table, whose rows for -x, --verbose and -h rely on unknown
    // options being refused.
    copy.allow_unknown_options = true;
    EXPECT_EQ(bind(copy, "a -x --verbose=2"), "{ options: { verbose: 2, x: true }, src: 'a' }");
}

// A member of extra replaces a bound argument of the same name, so dir ends as 'extra' and not
// 'typed'. An extra that is not an object leaves the result as it was.
TEST_F(CommandArgs, ExtraValuesAreMergedLast) {
    auto& cd = define("cd [dir]");
    const value extra = value::object_of({{"dir", value("extra")}, {"more", value(true)}});
    EXPECT_EQ(bind(cd, "typed", &extra), "{ dir: 'extra', more: true, options: {} }");
    const value not_object("text");
    EXPECT_EQ(bind(cd, "typed", &not_object), "{ dir: 'typed', options: {} }");
    EXPECT_EQ(shown(utilities::build_command_args(std::vector<std::string>{"w"}, cd, &extra)),
              "{ dir: 'extra', more: true, options: {} }");
}

// Whole words are compared with the bare names, whatever their number of dashes: --f and -force
// both count, but -fv does not. The -o option takes a value and so is never listed, and "---"
// shrinks to an empty name, which the word "--" matches. String names are copied even when no
// words were typed.
TEST_F(CommandArgs, TypesOfFlagsTypedAsWordsOfTheirOwn) {
    auto& c = define("c", {"-f, --force", "-o <v>", "---"});
    const auto typed = [&](std::vector<std::string> words) { return detail::types_of(c, words).boolean_names; };
    EXPECT_EQ(typed({"-f"}), std::vector<std::string>{"f"});
    EXPECT_EQ(typed({"--no-force"}), std::vector<std::string>{"force"});
    EXPECT_EQ(typed({"--f", "-force"}), (std::vector<std::string>{"f", "force"}));
    EXPECT_EQ(typed({"-fv", "-o"}), std::vector<std::string>{});
    EXPECT_EQ(typed({"--"}), std::vector<std::string>{""});
    c.types["string"] = {"s"};
    EXPECT_EQ(detail::types_of(c, {}).string_names, std::vector<std::string>{"s"});
}

// Argv mode hands the command exactly the words of the core reader, or its error as text.
TEST_F(CommandArgs, ArgvModeGetsTheCoreReadersWords) {
    auto& raw = define("raw");
    raw.argv_mode = true;
    EXPECT_EQ(bind(raw, "a \"b c\""), "{ argv: [ 'a', 'b c' ], options: {} }");
    EXPECT_EQ(bind(raw, "a 'open"), "'\n  unterminated CLI quote.'");
    EXPECT_EQ(bind(raw, "a\\"), "'\n  incomplete CLI escape.'");
    EXPECT_EQ(shown(utilities::build_command_args(std::vector<std::string>{"--x", "y z"}, raw, nullptr)),
              "{ argv: [ '--x', 'y z' ], options: {} }");

    // The fixed seed repeats the same 500 lines of 0 to 15 characters on each run. The alphabet
    // mixes blanks, quotes and backslashes, so words and reader errors can both come up. It also
    // has "=", which would expose normalizing in argv mode, as bind always asks for it.
    std::mt19937 random(29);
    const std::string alphabet = "ab \t'\"\\=-x";
    for (int round = 0; round < 500; ++round) {
        std::string line;
        for (int i = random() % 16; i > 0; --i) line += alphabet[random() % alphabet.size()];
        std::istringstream in(line);
        value expected;
        try {
            expected = value::object_of({{"options", variant(variant::map{})},
                                         {"argv", value(core::containers::arguments::read(in))}});
        } catch (const std::exception& e) {
            expected = value("\n  " + std::string(e.what()) + ".");
        }
        EXPECT_EQ(bind(raw, line), shown(expected)) << line;
    }
}

// A dotted key of 300,000 pieces given to the library's exit command must not exhaust the
// worker's stack: it is kept whole and refused as an unknown option.
TEST_F(CommandArgs, AHugeDottedKeyIsAnInvalidOption) {
    // The argument is optional so that binding gets past the positional check; a required one
    // would end in the missing-argument text before the key was looked at.
    auto& exit = define("exit [code]");
    const std::string key = "a" + std::string(300000, '.');
    EXPECT_EQ(shown(utilities::build_command_args("--" + key + "=1", exit, nullptr, true)),
              "'\n  Invalid option: \\'" + key + "\\'. Showing Help:'");
}

TEST_F(CommandArgs, ReadWordsFollowsTheStrictSwitch) {
    auto& c = define("c <n>", {"--flag"});
    const value extra = value::object_of({{"x", value(true)}});
    EXPECT_EQ(shown(engine.read_words({"5", "--flag"}, c, &extra)), "{ n: 5, options: { flag: true }, x: true }");
    // From here on 5 stays text instead of becoming a number, and the surplus word 6 is refused,
    // whereas the default mode drops surplus words.
    engine.strict = true;
    EXPECT_EQ(shown(engine.read_words({"5", "--flag"}, c, &extra)), "{ n: '5', options: { flag: true }, x: true }");
    EXPECT_EQ(shown(engine.read_words({"5", "6"}, c, &extra)), "'\n  Unexpected argument: \\'6\\'. Showing Help:'");
}

}  // namespace
}  // namespace ze::console::repl
