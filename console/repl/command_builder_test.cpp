/*
 * Covers how option texts and argument tokens are read, who may hold an alias, and what
 * registering a command does to the session. Options and some builders are constructed directly,
 * while the alias and registration tests go through an engine, since only registered commands take
 * part in the duplicate check. The registration test builds up state step by step, so its final
 * checks depend on the order of the calls before them.
 */
#include "console/repl/command_builder.hpp"

#include <gtest/gtest.h>

#include "console/repl/repl.hpp"
#include "tests/support/message_of.hpp"

namespace ze::console::repl {
namespace {

TEST(Option, ReadsItsDefinitionText) {
    struct row {
        std::string flags, short_name, long_name;
        bool required, optional, polarity;
    };
    // The odd rows show the limits of the reading: a second short spelling overwrites the first,
    // repeated separators count as one, and a placeholder standing alone lands in the short name
    // because it lacks the "--" prefix.
    const row rows[] = {
        {"-s, --long <value>", "-s", "--long", true, false, true},
        {"--long [value]", "", "--long", false, true, true},
        {"-v", "-v", "", false, false, true},
        {"-s <value>", "-s", "", true, false, true},
        {"--force|-f", "-f", "--force", false, false, true},
        {"--no-color", "", "--no-color", false, false, false},
        {"-a, -b", "-b", "", false, false, true},
        {"-x,,  --y", "-x", "--y", false, false, true},
        {"", "", "", false, false, true},
        {"<value>", "<value>", "", true, false, true},
    };
    for (const auto& r : rows) {
        option o(r.flags, "help", nullptr);
        EXPECT_EQ(o.flags, r.flags);
        EXPECT_EQ(o.short_name, r.short_name) << r.flags;
        EXPECT_EQ(o.long_name, r.long_name) << r.flags;
        EXPECT_EQ(o.required, r.required) << r.flags;
        EXPECT_EQ(o.optional, r.optional) << r.flags;
        EXPECT_EQ(o.polarity, r.polarity) << r.flags;
        EXPECT_EQ(o.description, "help");
    }
}

// Puts a blank after every argument, the last one included, which is why the expected strings end
// in one.
std::string arguments_of(const command_builder& b) {
    std::string out;
    for (const auto& a : b.expected_args) out += command_builder::human_readable_arg_name(a) + " ";
    return out;
}

TEST(CommandBuilder, ExpectedArgumentsInTheirFixedOrder) {
    repl engine;
    struct row {
        std::vector<std::string> tokens;
        std::string expected;
    };
    // Tokens without an opening bracket, shorter than two characters or with nothing inside are
    // dropped, so the fifth row yields no arguments. The last row shows that equals keep their
    // given order: a before b, and c before d.
    const row rows[] = {
        {{"<target>", "[mode]", "<files...>", "<dest>"}, "<target> <dest> <files...> [mode] "},
        {{"<files...>", "[mode]", "<dest>"}, "<dest> <files...> [mode] "},
        {{"[command...]"}, "[command...] "},
        {{"[...]"}, "[...] "},
        {{"<>", "<", "x", "(y)"}, ""},
        {{"<a>", "<b>", "[c]", "[d]", "[e...]", "<f...>"}, "<a> <b> <f...> [c] [d] [e...] "},
    };
    for (const auto& r : rows) {
        // Built without being registered; the engine serves only as the parent reference the
        // constructor needs.
        command_builder b("c", engine);
        b.parse_expected_args(r.tokens);
        EXPECT_EQ(arguments_of(b), r.expected);
    }
    command_builder b("c", engine);
    b.parse_expected_args({"[...]"});
    EXPECT_EQ(b.expected_args[0].name, "...");
    EXPECT_FALSE(b.expected_args[0].variadic);
    EXPECT_EQ(command_builder::human_readable_arg_name({true, "words", true}), "<words...>");
    EXPECT_EQ(command_builder::human_readable_arg_name({false, "directory", false}), "[directory]");
}

TEST(CommandBuilder, AliasesAreHeldByOneCommandOnly) {
    repl engine;
    auto& build = engine.command("build");
    auto& check = engine.command("test");
    build.add_alias("b");
    check.add_alias("build");  // another command's name is no alias
    EXPECT_EQ(test::message_of<std::invalid_argument>([&] { check.add_alias("b"); }),
              "Duplicate alias \"b\" for command \"test\" detected. Was first reserved by command \"build\".");
    EXPECT_EQ(check.aliases, std::vector<std::string>{"build"});
    // The holder itself is refused as well when it asks for its alias a second time, so the
    // message names build twice.
    EXPECT_EQ(test::message_of<std::invalid_argument>([&] { build.add_alias("b"); }),
              "Duplicate alias \"b\" for command \"build\" detected. Was first reserved by command \"build\".");
}

TEST(Repl, RegistersCommandsFromTheirSpecs) {
    repl engine;
    std::vector<std::string> registered;
    *engine.event("command_registered") += [&](const value& v) {
        registered.push_back(v.find("name").as<std::string>() + "=" + v.find("command").as<std::string>());
    };
    // The unclosed "[rest" yields no expected argument, and the third flag sets catch_all.
    auto& run = engine.command("run <name> [rest", "Runs.", {false, false, true});
    EXPECT_EQ(run.name, "run");
    EXPECT_EQ(arguments_of(run), "<name> ");
    EXPECT_EQ(run.description, "Runs.");
    EXPECT_TRUE(run.catch_all);
    // The blanks around the spec are missing from the name, but the event still reports the spec
    // as it was given.
    auto& plain = engine.command("  dependency add  ");
    EXPECT_EQ(plain.name, "dependency add");
    EXPECT_FALSE(plain.description.has_value());

    testing::internal::CaptureStderr();
    // Only the name counts as a repeat: "run [other]" replaces "run <name> [rest" although their
    // arguments differ.
    auto& again = engine.command("run [other]");
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("Warning: command named \"run [other]\" was registered more than once.\n"
                           "If you intend to override a command, you should explicitly remove the first command "
                           "with command.remove()."),
              std::string::npos);
    // After the built-in help and exit.
    ASSERT_EQ(engine.commands.size(), 4u);
    // The new command takes over the old one's place at index 2, ahead of "dependency add",
    // instead of going to the end.
    EXPECT_EQ(engine.commands[2].get(), &again);
    ASSERT_EQ(engine.retired.size(), 1u);
    // The replaced command is kept in retired, so the reference run still points to a living
    // object here.
    EXPECT_EQ(engine.retired[0].get(), &run);
    EXPECT_EQ(registered,
              (std::vector<std::string>{"run <name> [rest=run", "  dependency add  =dependency add", "run [other]=run"}));
}

}  // namespace
}  // namespace ze::console::repl
