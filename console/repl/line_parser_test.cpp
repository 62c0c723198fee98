/*
 * Checks each pass of the parser on tables of input and expected result: tokenize, is_number and
 * normalize_pairs directly, and parse through parsed, which prints the result so that one text
 * covers names, nesting and types. Then come declared names, the depth limit of dotted keys, and
 * very long lines that run through all three passes.
 */
#include "console/repl/line_parser.hpp"

#include <gtest/gtest.h>

#include "tests/support/message_of.hpp"

namespace ze::console::repl::line_parser {
namespace {

using words = std::vector<std::string>;
using ::ze::console::repl::detail::normalize_pairs;

TEST(LineParser, Tokenize) {
    // A quote groups only at the start of a word, and a double quote also ends the word before it.
    // An unclosed double quote is dropped, an unclosed single one stays in its word.
    const std::pair<std::string, words> rows[] = {
        {"", {}},
        {" \t\r\n", {}},
        {"a  b", {"a", "b"}},
        {"x=\"1 2\"", {"x=", "1 2"}},
        {"it's", {"it's"}},
        {"'a b", {"'a", "b"}},
        {"say \"hi", {"say", "hi"}},
        {"\"\"", {""}},
        {"'one two'x", {"one two", "x"}},
        {"`cmd arg` 'q'", {"cmd arg", "q"}},
        {"a\"b c\"d", {"a", "b c", "d"}},
        {"\xc3\xa9\x01 z", {"\xc3\xa9\x01", "z"}},
    };
    for (const auto& [line, expected] : rows) EXPECT_EQ(tokenize(line), expected) << line;
}

TEST(LineParser, IsNumber) {
    for (const char* yes : {"0x1f", "0X1F", "-5", "1.5e-3", "5.", ".5", "+.5", "007", "1e5", "1E+5", "0"})
        EXPECT_TRUE(is_number(yes)) << yes;
    // strtod would read Infinity and NaN, so is_number has to turn them down before a word is
    // converted.
    for (const char* no : {"0x1g", "5e", " 5", "", "+", ".", "1e", "1e+", "1.5.5", "0x", "-0x1", "Infinity", "NaN", "5 "})
        EXPECT_FALSE(is_number(no)) << no;
}

TEST(LineParser, NormalizePairs) {
    // An option loses its inner quotes while a pair gains single ones. In a-b=c the dash is not at
    // the start of a word, so it is copied and b=c is the pair.
    const std::pair<std::string, std::string> rows[] = {
        {"cmd --msg='hi there' x=1", "cmd \"--msg=hi there\" \"x='1'\""},
        {"a-b=c", "a-\"b='c'\""},
        {"k= v", "k= v"},
        {"name=\"a b\"", "\"name='a b'\""},
        {"\"name=value\"", "\"name='value'\""},
        {"'name=value'", "\"name='value'\""},
        {"name='value'", "\"name='value'\""},
        {"k='a\nb'", "\"k=''a'\"\nb'"},  // no pair across a line feed: the bare value runs to the blank
        {"--opt=\"open", "--opt=\"open"},
        {"-x a=b", "-x \"a='b'\""},
        {"=1 _=2", "=1 \"_='2'\""},
        {"x=", "x="},
    };
    for (const auto& [line, expected] : rows) EXPECT_EQ(normalize_pairs(line), expected) << line;
    EXPECT_EQ(tokenize(normalize_pairs("cmd --msg='hi there' x=1")),
              (words{"cmd", "--msg=hi there", "x='1'"}));
}

// Prints the parsed object as text. Members show in the byte order of their names, not in input
// order, which is why 1 and =x come before _ below.
std::string parsed(const words& w, options o = {}) {
    return ::ze::console::repl::detail::js::inspect(parse(w, o).data());
}

TEST(LineParser, Parse) {
    struct row {
        words input;
        std::string expected;
    };
    // Quotes in the expected text tell a text from a number: 10 becomes a number, but '3' after --
    // stays text. A long option does not take a next word that starts with a dash, so --name -1
    // gives two options.
    const row rows[] = {
        {{}, "{ _: [] }"},
        {{"--a=1", "--a=2"}, "{ _: [], a: [ 1, 2 ] }"},
        {{"--a=1", "--a=2", "--a=3"}, "{ _: [], a: [ 1, 2, 3 ] }"},
        {{"--v", "--v"}, "{ _: [], v: true }"},
        {{"--no-color"}, "{ _: [], color: false }"},
        {{"--no-"}, "{ _: [], no-: true }"},
        {{"--=x"}, "{ =x: true, _: [] }"},
        {{"--name", "value"}, "{ _: [], name: 'value' }"},
        {{"--name", "-1"}, "{ 1: true, _: [], name: true }"},
        {{"--name", "false"}, "{ _: [], name: 'false' }"},
        {{"--name", "-x", "--b", "true"}, "{ _: [], b: 'true', name: true, x: true }"},
        {{"-abc"}, "{ _: [], a: true, b: true, c: true }"},
        {{"-abc", "foo"}, "{ _: [], a: true, b: true, c: 'foo' }"},
        {{"-ofile"}, "{ _: [], e: true, f: true, i: true, l: true, o: true }"},
        {{"-k5"}, "{ _: [], k: 5 }"},
        {{"-ab5"}, "{ _: [], a: 'b5' }"},
        {{"-1.5"}, "{ 1: 0.5, _: [] }"},
        {{"-a=b=c"}, "{ _: [], a: 'b' }"},
        {{"-a-"}, "{ _: [], a: '-' }"},
        {{"-x", "-"}, "{ _: [], x: '-' }"},
        {{"-x", "---y"}, "{ _: [], x: '---y' }"},
        {{"-x", "maybe-true"}, "{ _: [], x: 'maybe-true' }"},
        {{"-x", "-true"}, "{ _: [], x: false }"},
        {{"a", "--", "--b", "3"}, "{ _: [ 'a', '--b', '3' ] }"},
        {{"x", "10", "0x10", "-", ""}, "{ _: [ 'x', 10, 16, '-', '' ] }"},
        {{"--a.b=1", "--a.c=2"}, "{ _: [], a: { b: 1, c: 2 } }"},
        {{"--a=1", "--a.b=2"}, "{ _: [], a: 1 }"},
        {{"--n=0xFFFFFFFFFFFFFFFFFFFF"}, "{ _: [], n: 18446744073709551616 }"},
    };
    for (const auto& r : rows) EXPECT_EQ(parsed(r.input), r.expected) << testing::PrintToString(r.input);
}

TEST(LineParser, ParseWithDeclaredNames) {
    options flags;
    flags.boolean_names = {"v", ""};
    EXPECT_EQ(parsed({"-v", "foo"}, flags), "{ _: [ 'foo' ], v: true }");
    EXPECT_EQ(parsed({"-v", "false"}, flags), "{ _: [], v: false }");
    // falsely contains false, so -v uses it up; it is not the word true, so v is false.
    EXPECT_EQ(parsed({"-v", "falsely"}, flags), "{ _: [], v: false }");
    // After an equals sign only false gives false; any other text gives true.
    EXPECT_EQ(parsed({"--v=no"}, flags), "{ _: [], v: true }");
    EXPECT_EQ(parsed({"--v=false"}, flags), "{ _: [], v: false }");
    EXPECT_EQ(parsed({"--v", "x"}, flags), "{ _: [ 'x' ], v: true }");
    EXPECT_EQ(parsed({"--v", "true", "--v"}, flags), "{ _: [], v: true }");
    EXPECT_EQ(parsed({}, flags), "{ _: [], v: false }");

    options texts;
    texts.string_names = {"_", "s", "n"};
    // --s and -s each stand alone, which for a text name stores an empty text, and the second
    // makes an array. 5 stays text because _ is among the names.
    EXPECT_EQ(parsed({"5", "--n=7", "--s", "-t", "-s"}, texts), "{ _: [ '5' ], n: '7', s: [ '', '' ], t: true }");

    options all;
    all.all_booleans = true;
    EXPECT_EQ(parsed({"--a", "b"}, all), "{ _: [ 'b' ], a: true }");

    options underscore;
    // The flag _ replaces the array with false, so pushing the first positional word throws.
    underscore.boolean_names = {"_"};
    EXPECT_EQ(test::message_of<std::logic_error>([&] { parse({"word"}, underscore); }),
              "ze::console::repl::value: only an array can be pushed to");
}

// Dotted keys deeper than the limit are kept whole, so a key of 300,000 dots neither
// recurses nor builds 300,000 nested objects.
TEST(LineParser, DeepDottedKeysAreStoredWhole) {
    const std::string key = "a" + std::string(300000, '.');
    const value result = parse({"--" + key + "=1"}, {});
    EXPECT_EQ(result.find(key).as<double>(), 1);

    const std::string sixteen = "p.p.p.p.p.p.p.p.p.p.p.p.p.p.p.q";
    const value nested = parse({"--" + sixteen + "=x"}, {});
    value_const_reference at = nested.find("p");
    // The first find and these 14 steps pass the 15 parts named p; q is the sixteenth, still
    // within the limit. One part more and the key is stored whole.
    for (int depth = 1; depth < 15; ++depth) at = at.find("p");
    EXPECT_EQ(at.find("q").as<std::string>(), "x");
    EXPECT_TRUE(parse({"--" + sixteen + ".r=x"}, {}).find(sixteen + ".r").defined());
}

// Lines of a megabyte in the shapes that tempt a parser into quadratic rescans; under the
// sanitizers a quadratic pass would take minutes.
TEST(LineParser, MegabyteLinesStayLinear) {
    // Shapes of many words at 256 KiB, single huge words at 1 MiB.
    const std::size_t size = 1 << 18;
    const std::size_t mega = 1 << 20;
    std::string repeated;
    auto repeat = [&](const std::string& unit) {
        repeated.clear();
        while (repeated.size() < size) repeated += unit;
        return repeated;
    };
    // Quotes that do not match where a pair needs them make failed attempts look far ahead.
    // Nothing is compared here: the test passes by getting through each line without an error.
    for (const std::string& line :
         {std::string(mega, 'a'), repeat("a='x "), repeat("\"k=v "), repeat("'k=\"v "), repeat("--o='a "),
          repeat("k='\n"), repeat("\"a"), std::string(size, '\''), std::string(mega, '-'), "-" + std::string(mega, 'b'),
          repeat("x=y"), "'" + repeat("k=v'") }) {
        const auto normalized = normalize_pairs(line);
        const auto words = tokenize(normalized);
        (void)parse(words, {});
    }
    // The first b finds the equals sign at the end, takes the 1 and ends the cluster, so b is the
    // number 1 and not true.
    const value cluster = parse({"-" + std::string(mega, 'b') + "=1"}, {});
    EXPECT_EQ(cluster.find("b").as<double>(), 1);
}

}  // namespace
}  // namespace ze::console::repl::line_parser
