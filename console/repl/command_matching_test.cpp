/*
 * Checks how a typed line is cut at its bars and matched to a command, using commands registered
 * on a real engine. The tests work on a copy of the engine's list, so they copy it again after
 * registering more.
 */
#include "console/repl/command_matching.hpp"

#include <gtest/gtest.h>

#include "console/repl/repl.hpp"

namespace ze::console::repl::utilities {
namespace {

class CommandMatching : public testing::Test {
protected:
    CommandMatching() {
        engine.command("dependency");
        engine.command("dependency add");
        engine.command("status").add_alias("dep add");
        engine.command("x").add_alias("st");
        commands = engine.commands;
    }
    // Joins name and arguments so that one comparison checks both; "(none)" tells a missing match
    // from a command whose name is empty.
    std::string match(const std::string& line) {
        const auto m = match_command(line, commands);
        return (m.command ? m.command->name : "(none)") + "|" + m.args;
    }
    repl engine;
    command_list commands;
};

// The rows also fix that arguments keep their inner double blanks, that case counts, and that a
// tab does not separate words.
TEST_F(CommandMatching, LongestLeadingNameWinsThenAliasesThenTheCatchAll) {
    const std::pair<std::string, std::string> rows[] = {
        {"dependency add foo bar", "dependency add|foo bar"},
        {"dependency remove x", "dependency|remove x"},
        {"dependency", "dependency|"},
        {"  dependency  ", "dependency|"},
        {"dep add x", "status|x"},
        {"dependency a  b", "dependency|a  b"},
        {"Dependency", "(none)|"},
        {"nothing here", "(none)|"},
        {"", "(none)|"},
        {"dependency\tadd", "(none)|"},
    };
    for (const auto& [line, expected] : rows) EXPECT_EQ(match(line), expected) << line;

    engine.command("", "", {false, false, true});
    engine.command("fallback", "", {false, false, true});
    commands = engine.commands;
    EXPECT_EQ(match("   "), "|");  // a blank line names the empty command
    EXPECT_EQ(match("  nothing here "), "|  nothing here ");
    // Removes the catch-all with the empty name, so "fallback" becomes the first one. The
    // arguments keep their outer blanks because a catch-all receives the line untrimmed.
    commands.erase(commands.end() - 2);
    EXPECT_EQ(match("  nothing here "), "fallback|  nothing here ");
}

TEST_F(CommandMatching, PipePartsAndTheParseHook) {
    struct row {
        std::string line;
        std::string command;
        std::vector<std::string> pipes;
    };
    // An unclosed quote keeps all later bars in the part. The quote kinds toggle independently, so
    // the apostrophe in "it's" counts as open even between double quotes.
    const row rows[] = {
        {"a | b | c", "a", {"b", "c"}},
        {"a || b", "a", {"", "b"}},
        {"a '|' b", "a '|' b", {}},
        {"a 'open | b | c", "a 'open | b | c", {}},
        {"\"it's\" | b", "\"it's\" | b", {}},
        {"  dependency add x |  status ", "dependency add x", {"status"}},
    };
    for (const auto& r : rows) {
        const auto parsed = parse_command(r.line, commands);
        EXPECT_EQ(parsed.command, r.command) << r.line;
        EXPECT_EQ(parsed.pipes, r.pipes) << r.line;
    }
    const auto parsed = parse_command("dependency add x | status", commands);
    EXPECT_EQ(parsed.match->name, "dependency add");
    EXPECT_EQ(parsed.match_args, "x");

    int calls = 0;
    engine.command("alias").parse = [&](std::string command, std::string args) {
        ++calls;
        EXPECT_EQ(command, "alias one");
        EXPECT_EQ(args, "one");
        return std::string("dependency add rewritten");
    };
    commands = engine.commands;
    const auto rewritten = parse_command("alias one | status | x", commands);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rewritten.command, "dependency add rewritten");
    // The hook saw only the first part, and its result is split afresh; as that has no bar, the
    // earlier pipes are gone.
    EXPECT_TRUE(rewritten.pipes.empty());
    EXPECT_EQ(rewritten.match->name, "dependency add");
    EXPECT_EQ(rewritten.match_args, "rewritten");
}

}  // namespace
}  // namespace ze::console::repl::utilities
