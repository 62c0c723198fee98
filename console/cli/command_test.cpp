/*
 * Exercises single commands and the groups that hold them, mostly by calling run() on in-memory
 * streams and comparing exit codes, error text and the order of events. The command tests follow
 * construction, moving and the signals around the action; the group tests settle which entry
 * answers when several share a word. The last test swaps the real output descriptors, because
 * colour depends on where a stream leads. Tests that compare error text on string streams set
 * NO_COLOR first.
 */
#include "console/cli/command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "console/cli/group.hpp"
#include "console/cli/router.hpp"
#include "tests/support/redirected_stdout.hpp"
#include "tests/support/scoped_environment.hpp"

namespace cli = ze::console::cli;

namespace {

// io() hands out pointers to the two members, so the object has to outlive the run. The fixed
// width of 80 keeps COLUMNS out of the result.
struct streams {
    std::ostringstream out, err;
    cli::io io() { return cli::io{&out, &err, {}, 80}; }
};

cli::command printing(const std::string& name, const std::string& text) {
    cli::command cmd(name);
    // The text is captured by value because the action is called long after this function has
    // returned.
    cmd.action = [text](cli::context& ctx) {
        *ctx.io.out << text;
        return 0;
    };
    return cmd;
}

}  // namespace

TEST(Command, StartsWithTheHelpFlagOnly) {
    cli::command cmd("build");
    ASSERT_EQ(cmd.options.size(), 1u);
    const auto& help = *cmd.options[0];
    EXPECT_EQ(help.long_name(), "help");
    EXPECT_EQ(help.short_name(), "h");
    EXPECT_EQ(help.help_text(), "Show this message and exit.");
    EXPECT_TRUE(help.is_flag());
    EXPECT_EQ(help.type_hint(), "");
    EXPECT_FALSE(help.is_required() || help.is_counting() || help.is_multiple() || help.has_default());
    EXPECT_TRUE(cmd.arguments.empty());
    EXPECT_FALSE(cmd.action);
    // The signals exist from construction on, so a handler can be connected without creating them
    // first.
    EXPECT_TRUE(cmd.on_before_run && cmd.on_after_run && cmd.on_error);
}

TEST(Command, AMovedFromCommandHoldsNothing) {
    cli::command source("build");
    source.description = "d";
    source.aliases = {"b"};
    source.add_argument(cli::argument<std::string>("dir"));
    source.action = [](cli::context&) { return 0; };
    cli::command target(std::move(source));
    EXPECT_EQ(target.name, "build");
    // Still one option: the help flag moves over with the rest, and the move constructor doesn't
    // add a second one.
    EXPECT_EQ(target.options.size(), 1u);
    EXPECT_TRUE(source.name.empty() && source.description.empty() && source.aliases.empty());
    EXPECT_TRUE(source.options.empty() && source.arguments.empty());
    EXPECT_FALSE(source.action);
    EXPECT_FALSE(source.on_before_run || source.on_after_run || source.on_error);
}

TEST(Command, SignalsSurroundTheAction) {
    cli::command cmd("job");
    cmd.add_option(cli::option<int>("fail-with", "")).add_argument(cli::argument<std::string>("word"));
    std::vector<std::string> events;
    cmd.on_before_run->connect([&](const cli::context& ctx) { events.push_back("before " + ctx.get<std::string>("word")); });
    cmd.on_after_run->connect([&](const cli::context&, int result) { events.push_back("after " + std::to_string(result)); });
    cmd.on_error->connect([&](const std::string& message) { events.push_back("error " + message); });
    cmd.action = [&](cli::context& ctx) {
        events.push_back("action");
        // The option has no default, so has() is true only when the words supply it, and only that
        // row throws.
        if (ctx.has("fail-with")) throw std::runtime_error("failed " + std::to_string(ctx.get<int>("fail-with")));
        return 5;
    };

    struct row {
        std::vector<std::string> words;
        int code;
        std::vector<std::string> events;
        std::string err;
    };
    // When the action throws, on_error takes the place of on_after_run. A help request emits no
    // signal at all, since run() returns before parsing.
    const row rows[] = {
        {{"w"}, 5, {"before w", "action", "after 5"}, ""},
        {{"w", "--fail-with", "3"}, 1, {"before w", "action", "error failed 3"}, "Error: failed 3\n"},
        // A usage error reaches on_error without the "Error: " prefix; the action does not run.
        {{}, 2, {"error Missing argument 'word'."}, "Error: Missing argument 'word'.\n"},
        {{"--help"}, 0, {}, ""},
    };
    ::setenv("NO_COLOR", "1", 1);
    for (const auto& r : rows) {
        // The handlers append to one list shared by all rows, so it starts empty for each run.
        events.clear();
        streams s;
        EXPECT_EQ(cmd.run(r.words, "prog job", s.io()), r.code);
        EXPECT_EQ(events, r.events);
        EXPECT_EQ(s.err.str(), r.err);
    }
}

// The before signal is emitted inside the same try as the action, so a handler can refuse the run:
// the action and the after signal are skipped, and the exception's text becomes the error line.
TEST(Command, AThrowingSignalHandlerFailsTheRun) {
    ::setenv("NO_COLOR", "1", 1);
    cli::command cmd("job");
    bool ran = false;
    bool after = false;
    cmd.action = [&](cli::context&) {
        ran = true;
        return 0;
    };
    cmd.on_after_run->connect([&](const cli::context&, int) { after = true; });
    cmd.on_before_run->connect([](const cli::context&) { throw std::logic_error("refused"); });
    streams s;
    EXPECT_EQ(cmd.run({}, "prog job", s.io()), 1);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(after);
    EXPECT_EQ(s.err.str(), "Error: refused\n");
}

TEST(Group, KeepsDuplicatesAndTakesTheFirstMatch) {
    ::setenv("NO_COLOR", "1", 1);
    cli::router program("prog");
    program.add(printing("same", "first\n"));
    program.add(printing("same", "second\n"));
    cli::command aliased = printing("other", "aliased\n");
    aliased.aliases = {"grp"};
    program.add(std::move(aliased));
    cli::group grp("grp");
    grp.add_command(printing("inner", "inner\n"));
    program.add(std::move(grp));
    // Three and not four, because the sub-group is kept in a list of its own. Neither command
    // named same replaces the other.
    ASSERT_EQ(program.root.commands.size(), 3u);
    EXPECT_EQ(program.root.commands[1]->name, "same");

    streams s;
    EXPECT_EQ(program.root.run({"same"}, "prog", s.io()), 0);
    // A command wins over a sub-group that answers to the same word.
    EXPECT_EQ(program.root.run({"grp"}, "prog", s.io()), 0);
    // The stream collects both runs, so this one comparison shows that the first same ran and that
    // the alias grp beat the sub-group.
    EXPECT_EQ(s.out.str(), "first\naliased\n");
}

TEST(Group, FindGroupLooksAtDirectSubGroupsOnly) {
    cli::group root("root");
    EXPECT_EQ(root.find_group("x"), nullptr);
    root.add_command(cli::command("cmd"));
    EXPECT_EQ(root.find_group("cmd"), nullptr);  // never a command

    cli::group earlier("earlier");
    // The alias later is also the name of the next group. The search goes group by group, so an
    // earlier position counts for more than a match on the name itself.
    earlier.aliases = {"e", "later"};
    cli::group nested("nested");
    earlier.groups.push_back(std::make_unique<cli::group>(std::move(nested)));
    root.groups.push_back(std::make_unique<cli::group>(std::move(earlier)));
    root.groups.push_back(std::make_unique<cli::group>("later"));

    ASSERT_NE(root.find_group("later"), nullptr);
    EXPECT_EQ(root.find_group("later")->name, "earlier");  // the alias of an earlier group wins
    EXPECT_EQ(root.find_group("e")->name, "earlier");
    EXPECT_EQ(root.find_group("nested"), nullptr);  // no descent
    EXPECT_EQ(root.find_group("Later"), nullptr);
}

// With standard output at a terminal and standard error in a file, the file gets the
// error line without colour codes.
TEST(Command, AnErrorLineIsColouredOnlyWhenItsOwnStreamIsATerminal) {
    // With both colour variables unset and TERM naming a terminal, only the kind of stream is left
    // to decide on colour.
    ze::test::scoped_environment no_color("NO_COLOR", nullptr);
    ze::test::scoped_environment force_color("FORCE_COLOR", nullptr);
    ze::test::scoped_environment term("TERM", "xterm");
    cli::command cmd("job");
    cmd.action = [](cli::context&) -> int { throw std::runtime_error("Directory /nonexistent doesn't exist"); };
    bool opened = false;
    int code = 0;
    std::string logged;
    {
        ze::test::redirected_stdout out(80);
        ze::test::redirected_stdout err(ze::test::redirected_stdout::not_a_terminal, STDERR_FILENO);
        opened = out.ok() && err.ok();
        // print_error looks up the descriptor behind its stream, so the real cout and cerr are
        // passed here and not string streams.
        code = cmd.run({}, "prog job", cli::io{&std::cout, &std::cerr, {}, 80});
        // Whatever is still buffered has to be in the file before it is read back.
        std::cerr.flush();
        logged = err.written();
    }
    // Checked after the block, once both redirections have ended.
    if (!opened) GTEST_SKIP() << "no pseudo-terminal";
    EXPECT_EQ(code, 1);
    EXPECT_EQ(logged, "Error: Directory /nonexistent doesn't exist\n");
}
