// A command tree of the command-line framework mounted in a session: spellings, what the
// session learns of arguments and options, and how lines reach the executor or the node.
#include "console/repl/mount_options.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/cli/router.hpp"
#include "console/repl/repl.hpp"

namespace ze::console::repl {
namespace {

// Finds a command by its primary spelling only; an alias such as "dep add" gives null, which is
// why callers assert the result. The shared pointer keeps the builder usable after the lock is
// released.
std::shared_ptr<command_builder> registered(repl& engine, const std::string& name) {
    std::lock_guard lock(engine.commands_mutex);
    for (const auto& c : engine.commands) {
        if (c->name == name) return c;
    }
    return nullptr;
}

template <class T>
cli::option<T> make_option(std::string long_name, std::string short_name, std::vector<std::string> choices = {},
                           bool flag = false) {
    cli::option<T> o(std::move(long_name), std::move(short_name));
    // The name is read back from the option because long_name has already been moved from.
    o.help = "help of " + o.long_opt;
    o.choices = std::move(choices);
    o.flag = flag;
    return o;
}

// dependency (dep) > add (a) <name> [directory] with --kind {x,y}, --root, -j/--jobs and --force;
// tool <mode>, which fails quietly, fails with a message, or writes and warns.
std::unique_ptr<cli::router> tree() {
    auto router = std::make_unique<cli::router>("pelk");
    cli::group dependency("dependency");
    dependency.aliases = {"dep"};
    dependency.description = "Manage dependencies";
    cli::command add("add");
    add.aliases = {"a"};
    add.description = "Add one";
    add.add_argument(cli::argument<std::string>("name"));
    cli::argument<std::string> directory("directory");
    // The default is what makes this argument optional; the test of the expected arguments relies
    // on it.
    directory.default_value = ".";
    add.add_argument(std::move(directory));
    add.add_option(make_option<std::string>("kind", "", {"x", "y"}));
    add.add_option(make_option<std::string>("root", ""));
    add.add_option(make_option<int>("jobs", "j"));
    add.add_option(make_option<bool>("force", "", {}, true));
    dependency.add_command(std::move(add));
    router->add(std::move(dependency));

    cli::command tool("tool");
    tool.add_argument(cli::argument<std::string>("mode"));
    // Each mode drives one outcome of an in-process run: a status without text, a status with
    // text, and success with text on both streams. The success output has no final line feed, so
    // its last line shows that a partial line is logged too.
    tool.action = [](cli::context& ctx) -> int {
        const std::string mode = ctx.get<std::string>("mode");
        if (mode == "quiet-fail") return 2;
        if (mode == "loud-fail") {
            *ctx.io.err << "it broke\n";
            return 3;
        }
        *ctx.io.out << "line one\nline two";
        *ctx.io.err << "a warning\n";
        return 0;
    };
    router->add(std::move(tool));
    return router;
}

// A null pointer leaves the executor empty, which selects in-process runs. Otherwise the vector is
// captured by address and must live as long as lines are executed.
mount_options path_options(std::vector<std::vector<std::string>>* executed) {
    mount_options options;
    options.takes_path = [](std::string_view name) { return name == "directory" || name == "root"; };
    if (executed != nullptr) {
        options.execute = [executed](command_instance&, const std::vector<std::string>& words, action_callback done) {
            executed->push_back(words);
            // Completing without an error ends the line as a success, so get() on it returns
            // without throwing.
            done();
        };
    }
    return options;
}

// Top-level nodes start from an empty path and the root itself is not mounted, so the router's
// name "pelk" is in no spelling.
void mount_all(repl& engine, const cli::router& router, const mount_options& options) {
    for (const auto& c : router.root.commands) detail::mount_command(engine, *c, {}, options);
    for (const auto& g : router.root.groups) detail::mount_group(engine, *g, {}, options);
}

TEST(Mounting, SpellingsRegisteredWithTheirAliasesInOrder) {
    // Two levels of two spellings give four results, with the alias of the last level changing
    // first.
    EXPECT_EQ(detail::spellings({{"dependency", "dep"}, {"add", "a"}}),
              (std::vector<std::string>{"dependency add", "dependency a", "dep add", "dep a"}));
    EXPECT_EQ(detail::spellings({{"tool"}}), (std::vector<std::string>{"tool"}));

    // The router is declared before the engine and so destroyed after it, which keeps the nodes
    // alive for the commands that refer to them.
    auto router = tree();
    repl engine;
    mount_all(engine, *router, path_options(nullptr));
    const auto add = registered(engine, "dependency add");
    ASSERT_NE(add, nullptr);
    // The primary spelling is the command's name and is not repeated among the aliases.
    EXPECT_EQ(add->aliases, (std::vector<std::string>{"dependency a", "dep add", "dep a"}));
    EXPECT_TRUE(add->argv_mode);
    ASSERT_EQ(add->expected_args.size(), 2u);
    EXPECT_TRUE(add->expected_args[0].required);
    EXPECT_FALSE(add->expected_args[1].required);  // it has a default

    const auto group = registered(engine, "dependency");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->aliases, (std::vector<std::string>{"dep"}));
    // The group declares no arguments in the framework; the single one found here is the
    // placeholder that mount_group adds.
    ASSERT_EQ(group->expected_args.size(), 1u);
    EXPECT_EQ(group->expected_args[0].name, "command");
    EXPECT_TRUE(group->expected_args[0].variadic);
    EXPECT_TRUE(group->help && group->action);

    const auto tool = registered(engine, "tool");
    ASSERT_NE(tool, nullptr);
    EXPECT_TRUE(tool->aliases.empty());
    EXPECT_FALSE(tool->autocomplete);  // a text argument without takes_path completes nothing
}

TEST(Mounting, OptionsAndTheirCompletion) {
    auto router = tree();
    repl engine;
    mount_all(engine, *router, path_options(nullptr));
    const auto add = registered(engine, "dependency add");
    ASSERT_NE(add, nullptr);
    struct row {
        std::string flags;
        bool completes;
    };
    // The framework's help flag comes first.
    const row expected[] = {{"-h, --help", false},      {"--kind <text>", true}, {"--root <text>", true},
                            {"-j, --jobs <integer>", false}, {"--force", false}};
    // A differing count stops the test here, before the loop could index past the end of the
    // options.
    ASSERT_EQ(add->options.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(add->options[i].flags, expected[i].flags);
        EXPECT_EQ(static_cast<bool>(add->options[i].autocomplete), expected[i].completes) << expected[i].flags;
    }
    std::vector<std::string> kinds;
    // The list is expected to arrive during the call itself, as it is compared right after.
    add->options[1].autocomplete("", [&](std::vector<std::string> list) { kinds = std::move(list); });
    EXPECT_EQ(kinds, (std::vector<std::string>{"x", "y"}));
    // "directory" takes a path: the command completes file names.
    EXPECT_TRUE(add->autocomplete);
}

TEST(Mounting, TheExecutorGetsThePrimarySpellingAndTheRawWords) {
    auto router = tree();
    repl engine;
    std::vector<std::vector<std::string>> executed;
    mount_all(engine, *router, path_options(&executed));
    // The alias and the primary spelling must give the same words. "007" must stay text with its
    // zeros, and the quoted 'x y' must stay one word.
    for (const char* line : {"dep a 007 'x y'", "dependency add 007 'x y'"}) engine.exec(line).get();
    // With an executor set, "--help" is passed on like any other word instead of being answered by
    // the session.
    engine.exec("dep --help").get();
    const std::vector<std::string> add{"dependency", "add", "007", "x y"};
    ASSERT_EQ(executed.size(), 3u);
    EXPECT_EQ(executed[0], add);
    EXPECT_EQ(executed[1], add);
    EXPECT_EQ(executed[2], (std::vector<std::string>{"dependency", "--help"}));
}

TEST(Mounting, InProcessRunsReportTheNodesOutcome) {
    auto router = tree();
    repl engine;
    // Empty options select in-process runs and leave path detection to the type hints.
    mount_all(engine, *router, {});
    std::vector<std::string> logged;
    engine.local.guarded([&] {
        // Records each logged value and returns it unchanged, so logging goes on as usual. It is
        // set before the first line runs so that nothing is missed.
        engine.local.ui.log_transform = [&](value v) {
            logged.push_back(detail::join_logged(v));
            return v;
        };
    });
    struct row {
        const char* line;
        std::string failure;  // empty: success
    };
    // "it broke" is expected without the line feed the tool wrote, as trailing line ends are
    // removed from an error.
    const row rows[] = {{"tool quiet-fail", "exit status 2"}, {"tool loud-fail", "it broke"}, {"tool fine", ""}};
    for (const auto& r : rows) {
        std::string failure;
        try {
            engine.exec(r.line).get();
        } catch (const std::exception& e) {
            // The error given to the action's callback comes back as an exception from get(), with
            // the same text.
            failure = e.what();
        }
        EXPECT_EQ(failure, r.failure) << r.line;
    }
    // The two failing runs log nothing, since their text goes to the callback alone. The warning
    // follows both output lines although the streams are separate, because errors are logged after
    // the run.
    EXPECT_EQ(logged, (std::vector<std::string>{"line one", "line two", "a warning"}));

    std::string help;
    // Help delivers its text as the first value of the callback, the place where an action reports
    // an error.
    registered(engine, "tool")->help(value(), action_callback([&](value text, value) {
                                          help = detail::js::to_string(text.data());
                                      }));
    EXPECT_NE(help.find("tool"), std::string::npos);
    EXPECT_FALSE(help.ends_with("\n"));
}

}  // namespace
}  // namespace ze::console::repl
