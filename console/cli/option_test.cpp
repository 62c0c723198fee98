/*
 * Checks options and arguments on their own, without the parser: text conversion, choice errors,
 * the texts shown in help, and what each store method leaves in a context. Conversion cases call
 * type_traits or parse_checked directly and compare complete messages through parse_error_of.
 * Store cases call store_default first where a default matters, then a store method, and read back
 * both the value and the was_provided mark. The type named in ctx.get is part of the check, since
 * a value stored as another type does not come back.
 */
#include "console/cli/option.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <variant>

#include "console/cli/argument.hpp"
#include "console/cli/context.hpp"
#include "console/cli/context_fixture.hpp"
#include "console/cli/usage_error.hpp"

namespace cli = ze::console::cli;
using ze::test::fresh_context;
using cli::detail::type_traits;
using cli::detail::value_parse_error;

namespace {

// Runs the callable and returns the message of either error type, so raw conversions and
// parse_checked share one helper. When nothing is thrown, the text "(no error)" makes the
// comparison fail visibly; other exceptions pass through to the test framework.
std::string parse_error_of(auto parse) {
    try {
        parse();
    } catch (const value_parse_error& e) {
        return e.message;
    } catch (const cli::usage_error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(OptionConversion, IntegersAreBase10WithNothingAfter) {
    struct row {
        std::string text;
        std::optional<int> value;
    };
    // The rows sit on both sides of each limit. The lowest int is written as -2147483647 - 1
    // because the literal 2147483648 does not fit an int. The row with 26 nines would overflow a
    // long long if the digits were simply summed, and the last row holds a NUL after the digit,
    // which counts as trailing text.
    const row rows[] = {
        {"42", 42},
        {"+42", 42},
        {"-0", 0},
        {"007", 7},
        {" 42", 42},
        {"\t\n\v\f\r-17", -17},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"42 ", std::nullopt},
        {"4 2", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
    };
    for (const auto& r : rows) {
        if (r.value) {
            EXPECT_EQ(type_traits<int>::parse(r.text), *r.value) << r.text;
        } else {
            // The message quotes the text as given, with its blanks and any NUL, so r.text is a
            // std::string that keeps its length.
            EXPECT_EQ(parse_error_of([&] { type_traits<int>::parse(r.text); }),
                      "'" + r.text + "' is not a valid integer.");
        }
    }
}

TEST(OptionConversion, BooleansTakeFiveWordsEachWay) {
    struct row {
        const char* text;
        std::optional<bool> value;
    };
    // Mixed case is accepted, but numbers other than 0 and 1, the empty text and a leading blank
    // are refused. An int, by contrast, may start with blanks.
    const row rows[] = {
        {"TRUE", true}, {"Yes", true}, {"ON", true},   {"1", true},  {"y", true},       {"N", false},
        {"Off", false}, {"0", false},  {"fAlSe", false}, {"no", false}, {"2", std::nullopt}, {"enable", std::nullopt},
        {"", std::nullopt}, {" yes", std::nullopt},
    };
    for (const auto& r : rows) {
        if (r.value) {
            EXPECT_EQ(type_traits<bool>::parse(r.text), *r.value) << r.text;
        } else {
            EXPECT_EQ(parse_error_of([&] { type_traits<bool>::parse(r.text); }),
                      std::string("'") + r.text + "' is not a valid boolean.");
        }
    }
}

TEST(OptionConversion, ChoicesAreCheckedOnTheRawTextFirst) {
    cli::option<int> level("level", "l");
    // Choices are texts even for an int option: "2" matches and converts to 2, while "01" matches
    // neither entry and is refused before conversion.
    level.choices = {"1", "2"};
    EXPECT_EQ(level.parse_checked("2"), 2);
    EXPECT_EQ(parse_error_of([&] { level.parse_checked("01"); }),
              "Invalid value for '--level': '01' is not one of '1', '2'.");

    cli::option<bool> confirm("confirm", "");
    confirm.choices = {"yes", "no"};
    // "YES" would convert to true, yet the choice comparison is case-sensitive and comes first.
    EXPECT_EQ(parse_error_of([&] { confirm.parse_checked("YES"); }),
              "Invalid value for '--confirm': 'YES' is not one of 'yes', 'no'.");

    cli::option<int> jobs("jobs", "j");
    // With no choices declared, the conversion itself refuses the text, and the option's name is
    // put in front of its message.
    EXPECT_EQ(parse_error_of([&] { jobs.parse_checked("many"); }),
              "Invalid value for '--jobs': 'many' is not a valid integer.");

    cli::argument<std::string> kind("kind");
    kind.choices = {"a", "b"};
    EXPECT_EQ(kind.parse_checked("b"), "b");
    // An argument's message names it without the dashes that an option's name gets.
    EXPECT_EQ(parse_error_of([&] { kind.parse_checked("c"); }), "Invalid value for 'kind': 'c' is not one of 'a', 'b'.");
    EXPECT_EQ(cli::argument_base::format_choice_error("x", {"only"}), "'x' is not one of 'only'.");
}

TEST(OptionDeclaration, HintsAndDefaultsForDisplay) {
    cli::option<int> jobs("jobs", "j");
    // The "..." follows multiple alone; a missing default shows as an empty text.
    jobs.multiple = true;
    EXPECT_EQ(jobs.type_hint(), "INTEGER...");
    EXPECT_EQ(jobs.default_display(), "");
    jobs.multiple = false;
    jobs.default_value = -3;
    EXPECT_EQ(jobs.type_hint(), "INTEGER");
    EXPECT_EQ(jobs.default_display(), "-3");

    cli::option<bool> quiet("quiet", "q");
    EXPECT_EQ(quiet.type_hint(), "BOOLEAN");
    quiet.default_value = false;
    // A default of false is still a default, so it is shown and not left empty.
    EXPECT_EQ(quiet.default_display(), "false");
    // A flag takes no value, so the hint disappears although the value type is still bool.
    quiet.flag = true;
    EXPECT_EQ(quiet.type_hint(), "");

    cli::option<std::string> name("name", "");
    name.default_value = "x y";
    EXPECT_EQ(name.type_hint(), "TEXT");
    EXPECT_EQ(name.default_display(), "x y");
    name.counting = true;
    EXPECT_EQ(name.type_hint(), "");

    cli::argument<std::string> paths("paths");
    EXPECT_TRUE(paths.is_required());
    EXPECT_EQ(paths.type_hint(), "TEXT");
    paths.variadic = true;
    EXPECT_EQ(paths.type_hint(), "TEXT...");
    paths.default_value = "here";
    EXPECT_FALSE(paths.is_required());  // still marked required, but the default satisfies it
    EXPECT_EQ(paths.default_display(), "here");
}

TEST(OptionStore, FlagsAndCountsIgnoreTheValueType) {
    fresh_context f;
    cli::option<int> int_flag("int-flag", "");
    int_flag.flag = true;
    int_flag.default_value = 9;
    cli::option<std::string> text_flag("text-flag", "");
    text_flag.flag = true;
    cli::option<bool> bool_flag("bool-flag", "");
    bool_flag.flag = true;
    bool_flag.default_value = true;
    cli::option<bool> counter("count", "");
    counter.counting = true;
    counter.default_value = true;
    cli::option<int> count_with_default("count-with-default", "");
    count_with_default.counting = true;
    count_with_default.default_value = 5;

    // The options have different value types, so the loop reaches them through option_base
    // pointers, as the parser does.
    for (const cli::option_base* opt :
         std::initializer_list<const cli::option_base*>{&int_flag, &text_flag, &bool_flag, &counter, &count_with_default}) {
        opt->store_default(f.ctx);
    }
    EXPECT_FALSE(f.ctx.get<bool>("int-flag"));
    EXPECT_FALSE(f.ctx.get<bool>("text-flag"));
    EXPECT_TRUE(f.ctx.get<bool>("bool-flag"));  // a bool flag keeps its default
    EXPECT_EQ(f.ctx.get<int>("count"), 0);
    EXPECT_EQ(f.ctx.get<int>("count-with-default"), 0);  // a count starts at 0, not at its default
    // The flag was stored as bool although the option is declared with int, so reading it as int
    // throws.
    EXPECT_THROW(f.ctx.get<int>("int-flag"), std::bad_variant_access);
    EXPECT_FALSE(f.ctx.was_provided("int-flag"));

    int_flag.store_flag(f.ctx);
    text_flag.store_flag(f.ctx);
    // store_count sets the total it is handed; adding up repeated words is left to the caller.
    counter.store_count(f.ctx, 3);
    EXPECT_TRUE(f.ctx.get<bool>("int-flag"));
    EXPECT_TRUE(f.ctx.get<bool>("text-flag"));
    EXPECT_EQ(f.ctx.get<int>("count"), 3);
    EXPECT_TRUE(f.ctx.was_provided("count"));
}

TEST(OptionStore, MultipleOptionsKeepTheDefaultFirst) {
    struct row {
        std::optional<std::string> default_value;
        std::vector<std::string> given;
        std::vector<std::string> expected;
    };
    // The rows pair a default or none with given words or none. With default "a" and words "b" and
    // "c" the list becomes a, b, c; with neither it is empty but still stored.
    const row rows[] = {
        {"a", {"b", "c"}, {"a", "b", "c"}},
        {std::nullopt, {"b", "c"}, {"b", "c"}},
        {"a", {}, {"a"}},
        {std::nullopt, {}, {}},
    };
    for (const auto& r : rows) {
        fresh_context f;
        cli::option<std::string> define("define", "D");
        define.multiple = true;
        define.default_value = r.default_value;
        define.store_default(f.ctx);
        for (const auto& text : r.given) define.append_one(f.ctx, text);
        EXPECT_EQ(f.ctx.get<std::vector<std::string>>("define"), r.expected);
        // A default alone does not count as provided; the first appended word changes that.
        EXPECT_EQ(f.ctx.was_provided("define"), !r.given.empty());
    }
}

TEST(OptionStore, EnvironmentValuesReplaceTheDefault) {
    fresh_context f;
    cli::option<int> levels("levels", "");
    levels.multiple = true;
    levels.default_value = 1;
    levels.store_default(f.ctx);
    levels.store_from_env(f.ctx, "7");
    // The default 1 is gone: the environment replaces the list, whereas append_one would have
    // given 1, 7.
    EXPECT_EQ(f.ctx.get<std::vector<int>>("levels"), std::vector<int>{7});
    EXPECT_TRUE(f.ctx.was_provided("levels"));

    cli::option<bool> loud("loud", "");
    // No store_default ran for this option, and storing from the environment does not need one.
    loud.store_from_env(f.ctx, "yes");
    EXPECT_TRUE(f.ctx.get<bool>("loud"));

    // A refused text stores nothing.
    cli::option<int> jobs("jobs", "");
    EXPECT_THROW(jobs.store_from_env(f.ctx, "x"), cli::usage_error);
    EXPECT_THROW(jobs.store_one(f.ctx, "x"), cli::usage_error);
    EXPECT_FALSE(f.ctx.has("jobs"));
}

TEST(ArgumentStore, DefaultsOneAndMany) {
    fresh_context f;
    cli::argument<std::string> files("files");
    files.variadic = true;
    files.default_value = "all";
    files.store_default(f.ctx);
    // The default of a variadic argument is read back as one string, so a reader that expects a
    // list has to handle this case.
    EXPECT_EQ(f.ctx.get<std::string>("files"), "all");  // a single text, not a list
    EXPECT_FALSE(f.ctx.was_provided("files"));

    cli::argument<std::string> none("none");
    none.store_default(f.ctx);
    EXPECT_FALSE(f.ctx.has("none"));

    cli::argument<std::string> kinds("kinds");
    kinds.choices = {"a", "b"};
    // "a" is a valid choice and comes before the refused "c", yet nothing is stored: the words are
    // checked before the context changes.
    EXPECT_THROW(kinds.store_many(f.ctx, {"a", "c", "b"}), cli::usage_error);
    EXPECT_FALSE(f.ctx.has("kinds"));
    kinds.store_many(f.ctx, {"b", "a"});
    EXPECT_EQ(f.ctx.get<std::vector<std::string>>("kinds"), (std::vector<std::string>{"b", "a"}));
    // A later store replaces the earlier one together with its type, here a list by a single
    // string.
    kinds.store_one(f.ctx, "a");
    EXPECT_EQ(f.ctx.get<std::string>("kinds"), "a");
}
