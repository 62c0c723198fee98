/*
 * Runs the parser over tables of command lines and compares the whole resulting context, or the
 * error message, as one line of text. A declaration holds the options and arguments, run_table
 * feeds its cases to parse, and dump and show turn the context into text. Because the complete
 * context is compared, a value stored by mistake under another name fails the case too.
 * Declarations are reused between cases, while the context and the environment setting are made
 * anew for each one.
 */
#include "console/cli/parse_arguments.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "console/cli/argument.hpp"
#include "console/cli/option.hpp"
#include "console/cli/usage_error.hpp"
#include "tests/support/scoped_environment.hpp"

namespace cli = ze::console::cli;
using ze::core::containers::variant;

namespace {

using ze::test::scoped_environment;

// Chooses by the variant's index, so the case numbers depend on the order of its alternatives and
// must change with it. Ints are read back as long, strings are quoted so that an empty one stays
// visible, and lists recurse. Other alternatives print "?".
std::string show(const variant& v) {
    switch (v.index()) {
        case 0: return std::get<bool>(v) ? "true" : "false";
        case 1: return std::to_string(std::get<long>(v));
        case 4: return "'" + std::get<std::string>(v) + "'";
        case 5: {
            std::string out = "[";
            // At size 1 the text holds just "[", so the first element gets no comma.
            for (const auto& e : std::get<variant::list>(v)) out += (out.size() > 1 ? "," : "") + show(e);
            return out + "]";
        }
        default: return "?";
    }
}

// Every stored name with its value, a star for the provided ones, then the extra words.
std::string dump(const cli::context& ctx) {
    std::string out;
    // The expected texts list the names alphabetically, not in order of declaration.
    for (const auto& [name, value] : ctx.values) {
        out += name + (ctx.was_provided(name) ? "*" : "") + "=" + show(value) + " ";
    }
    out += "extra=[";
    for (std::size_t i = 0; i < ctx.extra.size(); ++i) out += (i ? "," : "") + ctx.extra[i];
    return out + "]";
}

// A command declaration with one option of every kind.
struct declaration {
    std::vector<std::unique_ptr<cli::option_base>> options;
    std::vector<std::unique_ptr<cli::argument_base>> arguments;

    // Takes ownership of the option and returns a reference for setting its fields. The reference
    // outlives later additions, because the vector moves the owning pointers and not the options
    // themselves.
    template <class T>
    cli::option<T>& add(cli::option<T> o) {
        auto owned = std::make_unique<cli::option<T>>(std::move(o));
        auto& ref = *owned;
        options.push_back(std::move(owned));
        return ref;
    }
    cli::argument<std::string>& add(cli::argument<std::string> a) {
        auto owned = std::make_unique<cli::argument<std::string>>(std::move(a));
        auto& ref = *owned;
        arguments.push_back(std::move(owned));
        return ref;
    }
};

// The options most tables share: two flags, a count, a plain text, an int with a default and a
// list. Three of them also name an environment variable, and no arguments are declared.
declaration standard_options() {
    declaration d;
    d.add(cli::option<bool>("all", "a")).flag = true;
    d.add(cli::option<bool>("brief", "b")).flag = true;
    // The value type is bool, yet the dump shows verbose as a number, since counts are stored as
    // int.
    d.add(cli::option<bool>("verbose", "v")).counting = true;
    auto& name = d.add(cli::option<std::string>("name", "n"));
    name.env = "PARSE_TEST_NAME";
    auto& level = d.add(cli::option<int>("level", "l"));
    level.default_value = 1;
    level.env = "PARSE_TEST_LEVEL";
    auto& tag = d.add(cli::option<std::string>("tag", "t"));
    tag.multiple = true;
    tag.env = "PARSE_TEST_TAGS";
    d.add(cli::option<std::string>("xy", "xy"));  // a two-letter short name is never matched
    return d;
}

struct parse_case {
    std::vector<std::string> words;
    std::string expected;  // the dump, or "error: " and the message
    const char* env_name = nullptr;
    const char* env_value = nullptr;
};

std::string parse(const declaration& d, const parse_case& c, bool allow_extra) {
    // Lives until the function returns, so the variable is in place while the parser reads it.
    // Cases without a variable use a name that no option here refers to.
    scoped_environment env(c.env_name ? c.env_name : "PARSE_TEST_UNUSED", c.env_value);
    std::ostringstream out;
    cli::context ctx(cli::io{&out, &out, {}, 0});
    try {
        cli::detail::parse_arguments(c.words, d.options, d.arguments, ctx, allow_extra);
    } catch (const cli::usage_error& e) {
        // An error hides what was stored before it; these tables check only the message.
        return std::string("error: ") + e.what();
    }
    return dump(ctx);
}

void run_table(const declaration& d, const std::vector<parse_case>& cases, bool allow_extra) {
    for (const auto& c : cases) {
        std::string words;
        // The brackets show where words begin and end in a failure message, which matters for
        // empty words and words with blanks.
        for (const auto& w : c.words) words += "<" + w + ">";
        EXPECT_EQ(parse(d, c, allow_extra), c.expected) << "words: " << words;
    }
}

// The name option is absent because it has no default, whereas the list without one appears as
// "[]". There are no stars, as nothing was provided.
const std::string defaults = "all=false brief=false level=1 tag=[] verbose=0 extra=[]";

}  // namespace

TEST(ParseArguments, OptionWords) {
    auto d = standard_options();
    // Repeating a plain option keeps the last value, so "--name x --name=y" gives 'y', while a
    // list keeps them in order across the spellings "-t a", "--tag=b" and "-tc". Counts add up
    // over short and long forms: "-vv --verbose" is 3. "--verbose=9" counts as one occurrence,
    // because a count ignores what follows "=".
    run_table(d,
              {
                  {{}, defaults},
                  {{"--all"}, "all*=true brief=false level=1 tag=[] verbose=0 extra=[]"},
                  {{"--all=no"}, "all*=true brief=false level=1 tag=[] verbose=0 extra=[]"},  // a flag ignores "="
                  {{"--name", "x", "--name=y"}, "all=false brief=false level=1 name*='y' tag=[] verbose=0 extra=[]"},
                  {{"--name="}, "all=false brief=false level=1 name*='' tag=[] verbose=0 extra=[]"},
                  {{"--name=a=b"}, "all=false brief=false level=1 name*='a=b' tag=[] verbose=0 extra=[]"},
                  {{"--name", "--all"}, "all=false brief=false level=1 name*='--all' tag=[] verbose=0 extra=[]"},
                  {{"-n", "--"}, "all=false brief=false level=1 name*='--' tag=[] verbose=0 extra=[]"},
                  {{"-nvalue=1"}, "all=false brief=false level=1 name*='value=1' tag=[] verbose=0 extra=[]"},
                  {{"-l", "-5"}, "all=false brief=false level*=-5 tag=[] verbose=0 extra=[]"},
                  {{"-ab"}, "all*=true brief*=true level=1 tag=[] verbose=0 extra=[]"},
                  {{"-vv", "--verbose"}, "all=false brief=false level=1 tag=[] verbose*=3 extra=[]"},
                  {{"-vav", "-v"}, "all*=true brief=false level=1 tag=[] verbose*=3 extra=[]"},
                  {{"-t", "a", "--tag=b", "-tc"}, "all=false brief=false level=1 tag*=['a','b','c'] verbose=0 extra=[]"},
                  {{"--verbose=9"}, "all=false brief=false level=1 tag=[] verbose*=1 extra=[]"},
              },
              false);
}

TEST(ParseArguments, OptionErrors) {
    auto d = standard_options();
    // "-5" fails here because it stands where an option is expected; after "-l" the same word is a
    // value. "-xy v" fails at x, since short names are looked up one letter at a time.
    run_table(d,
              {
                  {{"--nope=1"}, "error: No such option: --nope"},
                  {{"--Name", "x"}, "error: No such option: --Name"},
                  {{"--nam", "x"}, "error: No such option: --nam"},  // no abbreviations
                  {{"--name"}, "error: Option '--name' requires an argument."},
                  {{"-n"}, "error: Option '-n' requires an argument."},
                  {{"-q"}, "error: No such option: -q"},
                  {{"-5"}, "error: No such option: -5"},
                  {{"-xy", "v"}, "error: No such option: -x"},
                  {{"-an"}, "error: No such option: -n"},  // a value-taking option can only lead a cluster
                  {{"-aq"}, "error: No such option: -q"},
                  {{"--level", "many"}, "error: Invalid value for '--level': 'many' is not a valid integer."},
                  // Word order decides which error comes first.
                  {{"-q", "--nope"}, "error: No such option: -q"},
              },
              false);
}

TEST(ParseArguments, PositionalWords) {
    declaration d;
    d.add(cli::option<bool>("flag", "f")).flag = true;
    d.add(cli::argument<std::string>("first"));
    auto& kind = d.add(cli::argument<std::string>("kind"));
    kind.choices = {"a", "b"};
    // The default makes kind optional although it is not marked so.
    kind.default_value = "a";
    auto& rest = d.add(cli::argument<std::string>("rest"));
    rest.variadic = true;
    // An argument is required unless told otherwise. With no words left and no default, rest is
    // then missing from the dump.
    rest.required = false;
    // In the third row "--" ends the options, so "-f" becomes the second positional word and fails
    // the choices of kind. In the fourth, "b" takes that place, and both "-f" and the second "--"
    // go to rest. A lone "-" fills first, and the flag after it is still recognised.
    run_table(d,
              {
                  {{"x"}, "first*='x' flag=false kind='a' extra=[]"},
                  {{"x", "b", "1", "2"}, "first*='x' flag=false kind*='b' rest*=['1','2'] extra=[]"},
                  {{"x", "--", "-f", "--"}, "error: Invalid value for 'kind': '-f' is not one of 'a', 'b'."},
                  {{"x", "--", "b", "-f", "--"}, "first*='x' flag=false kind*='b' rest*=['-f','--'] extra=[]"},
                  {{"-", "-f", "b"}, "first*='-' flag*=true kind*='b' extra=[]"},
                  {{}, "error: Missing argument 'first'."},
                  {{"x", "c", "1"}, "error: Invalid value for 'kind': 'c' is not one of 'a', 'b'."},
                  {{"-q", "x"}, "error: No such option: -q"},
              },
              false);

    // A required variadic argument needs at least one word, and even one word is stored as a list.
    declaration required_rest;
    required_rest.add(cli::argument<std::string>("paths")).variadic = true;
    run_table(required_rest,
              {
                  {{}, "error: Missing argument 'paths'."},
                  {{"a"}, "paths*=['a'] extra=[]"},
              },
              false);

    // A variadic argument that is not last takes a single word.
    declaration early_variadic;
    early_variadic.add(cli::argument<std::string>("many")).variadic = true;
    early_variadic.add(cli::argument<std::string>("last"));
    // With "a b c", many takes "a" and last takes "b", which leaves "c" over. With "a" alone the
    // shortage shows up at last.
    run_table(early_variadic,
              {
                  {{"a", "b"}, "last*='b' many*='a' extra=[]"},
                  {{"a", "b", "c"}, "error: Got unexpected extra argument (c)"},
                  {{"a"}, "error: Missing argument 'last'."},
              },
              false);
}

TEST(ParseArguments, ExtraWords) {
    declaration none;
    // The message names only the first surplus word, although three are left over.
    run_table(none, {{{"a", "-", "b"}, "error: Got unexpected extra argument (a)"}}, false);
    // "--" itself is dropped, but "-b" after it is kept as an ordinary word.
    run_table(none, {{{"a", "--", "-b", "c"}, "extra=[a,-b,c]"}}, true);

    declaration one;
    one.add(cli::argument<std::string>("only"));
    run_table(one, {{{"x", "y", "z"}, "error: Got unexpected extra argument (y)"}}, false);
    // The arguments are served first and only the remainder goes to extra, in its original order.
    run_table(one, {{{"x", "y", "z"}, "only*='x' extra=[y,z]"}}, true);
}

TEST(ParseArguments, EnvironmentAndRequiredOptions) {
    auto d = standard_options();
    // A value from the environment gets a star like one from the command line. It replaces the
    // default 1 with 4, but loses to "-l 2". For the list option the variable is a single element,
    // so "x y" is not split at the blank. A bad value gives the same message as it would on the
    // command line.
    run_table(d,
              {
                  {{}, "all=false brief=false level*=4 tag=[] verbose=0 extra=[]", "PARSE_TEST_LEVEL", "4"},
                  {{}, defaults, "PARSE_TEST_LEVEL", ""},  // empty counts as unset
                  {{"-l", "2"}, "all=false brief=false level*=2 tag=[] verbose=0 extra=[]", "PARSE_TEST_LEVEL", "4"},
                  {{}, "all=false brief=false level=1 name*='from env' tag=[] verbose=0 extra=[]", "PARSE_TEST_NAME",
                   "from env"},
                  {{}, "all=false brief=false level=1 tag*=['x y'] verbose=0 extra=[]", "PARSE_TEST_TAGS", "x y"},
                  {{}, "error: Invalid value for '--level': 'lots' is not a valid integer.", "PARSE_TEST_LEVEL", "lots"},
              },
              false);

    // Marks one option of each kind as required to show which of them can be reported missing:
    // only token and other, which have neither a default nor a value stored from the start.
    declaration required;
    auto& token = required.add(cli::option<std::string>("token", ""));
    token.required = true;
    token.env = "PARSE_TEST_TOKEN";
    auto& with_default = required.add(cli::option<int>("size", ""));
    with_default.required = true;
    with_default.default_value = 3;
    auto& flag = required.add(cli::option<bool>("yes", ""));
    flag.required = true;
    flag.flag = true;
    auto& many = required.add(cli::option<std::string>("many", ""));
    many.required = true;
    many.multiple = true;
    auto& count = required.add(cli::option<int>("count", ""));
    count.required = true;
    count.counting = true;
    auto& other = required.add(cli::option<std::string>("other", ""));
    other.required = true;
    // With no words, token is reported before other because options are checked in order of
    // declaration. Once token is given, the check passes over size, yes, many and count and stops
    // at other. In the last row the empty variable does not satisfy token.
    run_table(required,
              {
                  {{}, "error: Missing option '--token'."},
                  {{"--token", "t"}, "error: Missing option '--other'."},
                  {{"--other=o"}, "count=0 many=[] other*='o' size=3 token*='e' yes=false extra=[]",
                   "PARSE_TEST_TOKEN", "e"},
                  {{"--other=o"}, "error: Missing option '--token'.", "PARSE_TEST_TOKEN", ""},
              },
              false);
}

// Both options store under the name "help", so the result depends on declaration order. "--help"
// finds the flag first, and the second option has no default that could overwrite the flag's
// stored value.
TEST(ParseArguments, BuiltInHelpIsFoundBeforeALaterOneOfTheSameName) {
    declaration d;
    auto& builtin = d.add(cli::option<bool>("help", "h"));
    builtin.flag = true;
    d.add(cli::option<std::string>("help", "H"));
    run_table(d, {{{"--help"}, "help*=true extra=[]"}, {{"-h"}, "help*=true extra=[]"}}, false);
}
