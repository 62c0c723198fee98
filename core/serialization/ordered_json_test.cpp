/*
 * Pins down how ordered_json reads, writes and is accessed, and checks its reader against Python's
 * json module. Reader tests either drive the parser directly, to see where it stops or fails, or
 * go through parse_document, which adds the rule that nothing but white space may follow the
 * value. Writer tests compare dump output with literal text or with reference_double, then usually
 * read it back. The last part generates documents from a fixed seed, hands them to a Python script
 * as hex lines, and compares the two sides through a shared canonical text. Both canonical forms
 * have to change together, or the comparison reports differences that are only in the notation.
 */
#include "core/serialization/ordered_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using ze::core::serialization::ordered_json;

// A whole document: one value with optional white space around it, as the package
// manager's entry reads files.
ordered_json parse_document(std::string_view text) {
    // Exactly the four blanks JSON allows. std::isspace would also take vertical tab and form
    // feed, and the reject list below contains "\x0b[]" and "[]\x0c".
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // For blank or empty text, start ends up equal to the size, and the parser then reports the
    // end of input itself.
    std::size_t start = 0;
    while (start < text.size() && ws(text[start])) ++start;
    ordered_json::parser p(text, start);
    ordered_json v = p.value(0);
    while (p.pos < text.size() && ws(text[p.pos])) ++p.pos;
    // The parser stops after one value, so this check is what turns "1 2" or "[1]]" into an error.
    if (p.pos != text.size()) p.fail("trailing characters");
    return v;
}

// text is a std::string rather than a character pointer, so a case can hold an embedded zero byte;
// offset counts bytes from the start of text.
struct error_case {
    std::string text;
    std::string message;
    std::size_t offset;
};

TEST(OrderedJsonReader, ErrorsCarryTheirMessageAndOffset) {
    const std::vector<error_case> cases = {
        {"", "unexpected end of input", 0},
        {"[", "unexpected end of input", 1},
        {"{\"a\":", "unexpected end of input", 5},
        {"nul", "unexpected character", 0},
        {"tru", "unexpected character", 0},
        {"@", "unexpected character", 0},
        {"[1,]", "unexpected character", 3},
        {"[1,,2]", "unexpected character", 3},
        {"{\"a\":[1,]}", "unexpected character", 8},
        {"[1 2]", "expected ',' or ']'", 3},
        {"[1", "expected ',' or ']'", 2},
        {"[1  ", "expected ',' or ']'", 4},
        {"[1}", "expected ',' or ']'", 2},
        {"{", "expected object key", 1},
        {"{\"a\":1,}", "expected object key", 7},
        {"{1:2}", "expected object key", 1},
        {"{\"a\":1, ", "expected object key", 8},
        {"{\"a\" 1}", "expected ':'", 5},
        {"{\"a\"", "expected ':'", 4},
        {"{\"a\":1", "expected ',' or '}'", 6},
        {"{\"a\":1 x", "expected ',' or '}'", 7},
        {"{\"a\":1]", "expected ',' or '}'", 6},
        {"\"abc", "unterminated string", 4},
        {"\"ab\\", "unterminated string", 4},
        {"\"a\tb\"", "control character in string", 3},
        {std::string("\"a\0b\"", 5), "control character in string", 3},
        {"\"\\x\"", "bad escape", 3},
        {"\"\\U0041\"", "bad escape", 3},
        {"\"\\u12\"", "truncated \\u escape", 3},
        {"\"\\u12g4\"", "bad hex digit", 6},
        {"\"\\uD83Dx\"", "unpaired surrogate", 7},
        {"\"\\uD83D", "unpaired surrogate", 7},
        {"\"\\uD83D\\n\"", "unpaired surrogate", 7},
        {"\"\\uDE00\"", "unpaired surrogate", 7},
        {"\"\\uD83D\\u0041\"", "bad low surrogate", 13},
        {"\"\\uD83D\\uD83D\"", "bad low surrogate", 13},
        {"\"\\uD83D\\u00\"", "truncated \\u escape", 9},
        {"-", "bad number", 1},
        {"-x", "bad number", 1},
        {"-.5", "bad number", 1},
        {"1.", "bad fraction", 2},
        {"1.x", "bad fraction", 2},
        {"1e", "bad exponent", 2},
        {"1ex", "bad exponent", 2},
        {"1e+", "bad exponent", 3},
        {"1E-x", "bad exponent", 3},
        {std::string(66, '[') + std::string(66, ']'), "nesting too deep", 65},
        {std::string(65, '[') + "1" + std::string(65, ']'), "nesting too deep", 65},
        {std::string(65, '{') , "expected object key", 1},
    };
    for (const auto& c : cases) {
        // A fresh parser per case, started at 0 and depth 0, without parse_document, so no white
        // space handling shifts the offsets.
        ordered_json::parser p(c.text, 0);
        try {
            p.value(0);
            ADD_FAILURE() << "no error for «" << c.text << "»";
        } catch (const ordered_json::parse_error& e) {
            // message is a std::string, so this compares the characters and not two pointers.
            EXPECT_EQ(e.what(), c.message) << "«" << c.text << "»";
            EXPECT_EQ(e.offset, c.offset) << "«" << c.text << "»";
        }
    }
}

// Callers may catch the standard base class alone, so parse_error has to stay derived from
// std::runtime_error and keep its message in what().
TEST(OrderedJsonReader, ParseErrorIsARuntimeError) {
    try {
        parse_document("[1,");
        // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unexpected end of input");
    }
}

// The parser leaves whatever follows to its caller: "0123" yields 0 and stops at 1, because a
// leading zero ends the integer part.
TEST(OrderedJsonReader, ReadsOneValueAndStopsRightAfterIt) {
    struct value_case {
        std::string text;
        ordered_json expected;
        std::size_t end;
    };
    // A number without fraction or exponent stays an integer while it fits in 64 signed bits;
    // 9223372036854775807 does, and one more turns it into a double. A fraction or exponent makes
    // a double even for whole values such as 1.0. Overflow gives infinity and underflow gives
    // zero, neither being an error.
    const std::vector<value_case> cases = {
        {"trueish", ordered_json(true), 4},
        {"false,", ordered_json(false), 5},
        {"null ", ordered_json(), 4},
        {"0123", ordered_json(0), 1},
        {"-0", ordered_json(0), 2},
        {"42 ", ordered_json(42), 2},
        {"1.0", ordered_json(1.0), 3},
        {"1e2", ordered_json(100.0), 3},
        {"1E+2x", ordered_json(100.0), 4},
        {"-2.5e-3", ordered_json(-2.5e-3), 7},
        {"9223372036854775807", ordered_json(std::numeric_limits<std::int64_t>::max()), 19},
        {"-9223372036854775808", ordered_json(std::numeric_limits<std::int64_t>::min()), 20},
        {"9223372036854775808", ordered_json(9223372036854775808.0), 19},
        {"-9223372036854775809", ordered_json(-9223372036854775809.0), 20},
        {"123456789012345678901234567890", ordered_json(123456789012345678901234567890.0), 30},
        {"1e999", ordered_json(std::numeric_limits<double>::infinity()), 5},
        {"-1e999", ordered_json(-std::numeric_limits<double>::infinity()), 6},
        {"1e-400", ordered_json(0.0), 6},
        {"4.9406564584124654e-324", ordered_json(std::numeric_limits<double>::denorm_min()), 23},
        {"\"a\"b", ordered_json("a"), 3},
        {"[ ]]", ordered_json(ordered_json::array_t{}), 3},
        {"{ }}", ordered_json(ordered_json::object_t{}), 3},
        {"[ 1 , \"x\" ]", ordered_json(ordered_json::array_t{1, "x"}), 11},
        {"[true,false,null]", ordered_json(ordered_json::array_t{true, false, nullptr}), 17},
    };
    for (const auto& c : cases) {
        ordered_json::parser p(c.text, 0);
        ordered_json v = p.value(0);
        // The kind is checked separately, so 1.0 read as an integer fails here whatever equality
        // makes of mixed kinds.
        EXPECT_EQ(v.type(), c.expected.type()) << c.text;
        EXPECT_EQ(v, c.expected) << c.text;
        EXPECT_EQ(p.pos, c.end) << c.text;
    }
    // Negative zero keeps its sign as a double; as an integer there is only one zero.
    ordered_json::parser p("-0.0", 0);
    ordered_json v = p.value(0);
    // Stops the test on the wrong kind, since std::get would throw on the next line. The sign
    // needs signbit because -0.0 == 0.0 is true.
    ASSERT_TRUE(v.is_double());
    EXPECT_TRUE(std::signbit(std::get<double>(v.value)));
}

TEST(OrderedJsonReader, StartsAtTheGivenPosition) {
    std::string text = "xx [1] yy";
    ordered_json::parser p(text, 3);
    EXPECT_EQ(p.value(0).dump(-1), "[1]");
    // Positions count from the start of the whole text, not from where reading began: the array
    // occupies 3 to 5, so reading ends at 6.
    EXPECT_EQ(p.pos, 6u);
    ordered_json::parser blank(text, 2);
    EXPECT_THROW(blank.value(0), ordered_json::parse_error);  // white space is not skipped
}

TEST(OrderedJsonReader, DecodesStringEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u00E9")", "\xC3\xA9"},
        {R"("\u0041\u07ff\u0800\uffff")", "A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"\"\x80\xff\xc3\xa9 raw\"", "\x80\xff\xc3\xa9 raw"},
        {"\"\x7f\"", "\x7f"},
        {R"("")", ""},
    };
    for (const auto& [text, bytes] : cases) {
        // The parsed value is a temporary that lives until the end of this statement, so its
        // string can be compared here but must not be kept by reference.
        EXPECT_EQ(parse_document(text).as_string(), bytes) << text;
    }
}

// A Python dict treats repeats the same way, which lets the generated comparison further down use
// repeated keys freely.
TEST(OrderedJsonReader, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    ordered_json v = parse_document(R"({"a":1,"b":2,"a":3})");
    const auto& members = v.as_object();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, "a");
    EXPECT_EQ(members[0].second, ordered_json(3));
    EXPECT_EQ(members[1].first, "b");
    EXPECT_EQ(members[1].second, ordered_json(2));
}

TEST(OrderedJsonReader, RepeatedKeysInLargeObjects) {
    // Enough members that lookups during reading go through an index; repeats of
    // early and late keys must still land on the first place.
    std::string text = "{";
    for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The loop leaves a trailing comma for these members to follow. Of the five, only the first
    // empty key is new; k3, both k150 and the second empty key overwrite values already stored.
    text += R"("k3":"three","k150":"x","k150":"y","":0,"":1})";
    ordered_json v = parse_document(text);
    const auto& members = v.as_object();
    // 200 numbered keys plus the empty one. The check has to stop the test on a mismatch, because
    // the lines below index up to 200.
    ASSERT_EQ(members.size(), 201u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(members[static_cast<std::size_t>(i)].first, "k" + std::to_string(i));
    EXPECT_EQ(members[3].second, ordered_json("three"));
    EXPECT_EQ(members[150].second, ordered_json("y"));
    EXPECT_EQ(members[200].first, "");
    EXPECT_EQ(members[200].second, ordered_json(1));
    EXPECT_EQ(members[4].second, ordered_json(4));
}

TEST(OrderedJsonReader, DepthLimitAllowsSixtyFiveNestedContainers) {
    // The limit counts values, not brackets: 65 arrays sit at depths 0 to 64, and the innermost is
    // empty, so nothing is read at depth 65. Putting a 1 inside it fails, as the error table
    // shows.
    ordered_json v = parse_document(std::string(65, '[') + std::string(65, ']'));
    int depth = 0;
    const ordered_json* at = &v;
    // Each step goes one level in and the empty innermost array ends the walk, so 65 arrays give
    // 64 steps.
    while (at->is_array() && !at->as_array().empty()) {
        at = &at->as_array()[0];
        ++depth;
    }
    EXPECT_EQ(depth, 64);
    std::string objects;
    for (int i = 0; i < 64; ++i) objects += "{\"k\":";
    // The innermost empty object is the 65th container, after the 64 opened by the loop.
    objects += "{}" + std::string(64, '}');
    EXPECT_NO_THROW(parse_document(objects));
    std::string deeper;
    for (int i = 0; i < 65; ++i) deeper += "{\"k\":";
    deeper += "0" + std::string(65, '}');
    try {
        parse_document(deeper);
        FAIL();
    } catch (const ordered_json::parse_error& e) {
        EXPECT_STREQ(e.what(), "nesting too deep");
        // Each opening is five bytes, so the value at depth 65 starts at 65 * 5 = 325. Even a
        // plain 0 is refused there.
        EXPECT_EQ(e.offset, 65u * 5);
    }
}

// Documents every JSON reader must accept or reject, whole-document rules applied.
TEST(OrderedJsonReader, StandardDocumentVerdicts) {
    // Numbers beyond the range of their type are still valid JSON, so 1e400 and the 30-digit
    // integer belong here.
    const std::vector<std::string> accept = {
        "{}", "[]", "0", "-0", "1", "-1", "0.5", "-0.5e10", "1E5", "1e-5", "1.5E+3", "\"\"", "\"x\"",
        "true", "false", "null", " \t\r\n[ \t\r\n1 \t\r\n] \t\r\n", "[[[]]]", "{\"a\":{\"b\":[1,{\"c\":null}]}}",
        "[1,2.5,-3e2,\"s\",true,false,null,{},[]]", "\"\\u0000\"", "\"\\ud834\\udd1e\"", "\"\xf0\x9d\x84\x9e\"",
        "{\"\":1}", "{\"a\" : 1 , \"b\" : 2}", "[\"/\",\"\\/\"]", "1e400", "123456789012345678901234567890",
    };
    // Several of these hold a valid value at the front and are refused only by the trailing check
    // in parse_document: "01" reads as 0 and leaves "1", "1.0.0" leaves ".0", and "{}{}" leaves a
    // second object. A byte order mark is not white space and is refused too.
    const std::vector<std::string> reject = {
        "", " ", "[", "]", "{", "}", "[1,]", "[,1]", "{\"a\":1,}", "{,}", "{\"a\"}", "{\"a\":}", "{a:1}",
        "{'a':1}", "['a']", "01", "-01", "+1", ".5", "1.", "1.e5", "1e", "1e+", "0x10", "NaN", "Infinity",
        "-Infinity", "True", "nul", "[1 2]", "{\"a\":1 \"b\":2}", "\"a", "\"\\a\"", "\"\\u12\"", "\"\\uZZZZ\"",
        "\"tab\there\"", "\"new\nline\"", "[1]]", "{}{}", "1 2", "\"a\"\"b\"", "[\"a\",]", "\xEF\xBB\xBF[]",
        "/* c */ 1", "1 // c", "[-]", "[1,,]", "\x0b[]", "[]\x0c", "'x'", "\"\\x41\"", "1.0.0", "--1", "1e1.5",
    };
    for (const auto& text : accept) EXPECT_NO_THROW(parse_document(text)) << "«" << text << "»";
    for (const auto& text : reject) EXPECT_THROW(parse_document(text), ordered_json::parse_error) << "«" << text << "»";
}

// The writer's double form, told plainly: the first "%.*g" that reads back exactly.
std::string reference_double(double d) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(d)) return "null";
    char text[64];
    // 17 significant digits are enough to identify any IEEE double, so the search need not go
    // further.
    for (int p = 1; p <= 17; ++p) {
        std::snprintf(text, sizeof text, "%.*g", p, d);
        // Fewest digits win, and %g then picks the notation: 100.0 already reads back at precision
        // 1, where its exponent 2 is not below the precision, so the text is "1e+02" and not
        // "100".
        if (std::strtod(text, nullptr) == d) return text;
    }
    std::snprintf(text, sizeof text, "%.17g", d);
    return text;
}

TEST(OrderedJsonWriter, WritesScalars) {
    // The notation follows from the precision found: 1234567.0 needs seven digits, and at
    // precision 7 its exponent 6 still gives the plain form, while 1e20 is exact with one digit
    // and keeps its exponent. The smallest subnormal needs only "5e-324", because no other double
    // is nearer to that.
    const std::vector<std::pair<ordered_json, std::string>> cases = {
        {ordered_json(), "null"},
        {ordered_json(true), "true"},
        {ordered_json(false), "false"},
        {ordered_json(0), "0"},
        {ordered_json(-17), "-17"},
        {ordered_json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {ordered_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {ordered_json(0.1), "0.1"},
        {ordered_json(100.0), "1e+02"},
        {ordered_json(1.0), "1"},
        {ordered_json(1e20), "1e+20"},
        {ordered_json(-0.0), "-0"},
        {ordered_json(0.0), "0"},
        {ordered_json(1.5), "1.5"},
        {ordered_json(123456.0), "123456"},
        {ordered_json(1234567.0), "1234567"},
        {ordered_json(1.0 / 3), "0.3333333333333333"},
        {ordered_json(std::numeric_limits<double>::denorm_min()), "5e-324"},
        {ordered_json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
        {ordered_json(std::numeric_limits<double>::infinity()), "null"},
        {ordered_json(-std::numeric_limits<double>::infinity()), "null"},
        {ordered_json(std::numeric_limits<double>::quiet_NaN()), "null"},
        {ordered_json("a\"b"), "\"a\\\"b\""},
        {ordered_json(std::string("")), "\"\""},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(value.dump(-1), text);
        // Indentation applies to containers only, so a scalar comes out the same either way.
        EXPECT_EQ(value.dump(2), text);
    }
    // A double without a fraction reads back as an integer.
    EXPECT_EQ(parse_document(ordered_json(1.0).dump(-1)), ordered_json(1));
}

TEST(OrderedJsonWriter, DoublesMatchTheFirstExactPrintfFormAndReadBackBitIdentical) {
    // The fixed seed repeats the same raw draws, so a failing value can be reproduced.
    std::mt19937_64 rng(20261214);
    // Values where digit searches tend to slip: the smallest subnormal and the smallest normal
    // double, 2^53 + 1, which rounds to an even neighbour, and powers of ten near the 17-digit
    // limit.
    std::vector<double> values = {0.1, 0.2, 0.3, 1e23, 5e-324, 2.2250738585072014e-308, 9007199254740993.0,
                                  0.30000000000000004, 1e16, 1e17, 123.456, -1e-7, 8.98846567431158e307};
    // Random bit patterns cover the whole exponent range and include NaNs and subnormals.
    for (int i = 0; i < 20000; ++i) values.push_back(std::bit_cast<double>(rng()));
    for (int i = 0; i < 5000; ++i) {
        values.push_back(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
        // The shift leaves 44 bits, so the cast is never negative; dividing by 1000 gives values
        // with at most three decimals, as people write them.
        values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() >> 20)) / 1000);
    }
    for (double d : values) {
        std::string text = ordered_json(d).dump(-1);
        // Stops at the first difference instead of reporting thousands, and prints the value in
        // hexadecimal because a decimal print could hide the bits that matter.
        ASSERT_EQ(text, reference_double(d)) << std::hexfloat << d;
        if (!std::isfinite(d)) continue;
        ordered_json back = parse_document(text);
        // A whole number written without an exponent comes back as an integer and is converted
        // first. Its text has at most 17 digits, so it fits in 64 bits. Do not add -0.0 to the
        // values: it reads back as integer 0, and the bit comparison would fail.
        double read = back.is_integer() ? static_cast<double>(std::get<std::int64_t>(back.value)) : std::get<double>(back.value);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(d)) << text;
    }
}

TEST(OrderedJsonWriter, CompactAndIndentedForms) {
    ordered_json v;
    // Indexing a null value by key turns it into an object, so v needs no explicit kind.
    v["a"] = ordered_json(ordered_json::array_t{1, 2});
    v["b"] = nullptr;
    EXPECT_EQ(v.dump(-1), "{\"a\":[1,2],\"b\":null}");
    EXPECT_EQ(v.dump(2), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": null\n}");
    // Only a negative indent gives the compact form. Zero still breaks lines and puts a space
    // after the colon, just with no leading blanks.
    EXPECT_EQ(v.dump(0), "{\n\"a\": [\n1,\n2\n],\n\"b\": null\n}");

    ordered_json empties;
    empties["x"] = ordered_json(ordered_json::array_t{});
    empties["y"] = ordered_json(ordered_json::object_t{});
    EXPECT_EQ(empties.dump(2), "{\n  \"x\": [],\n  \"y\": {}\n}");
    EXPECT_EQ(empties.dump(-1), "{\"x\":[],\"y\":{}}");

    // write appends and honours the depth it is given.
    std::string out = "prefix ";
    // Elements are indented by (1 + 1) * 4 = 8 and the closing bracket by 1 * 4 = 4. The opening
    // bracket gets no indentation, as it continues the line already in out.
    ordered_json(ordered_json::array_t{1}).write(out, 4, 1);
    EXPECT_EQ(out, "prefix [\n        1\n    ]");
}

TEST(OrderedJsonWriter, EscapesStrings) {
    // Some literals are split in two, as in "\xae" "b", because a hex escape would otherwise
    // swallow the following b as another digit. Code points above U+FFFF are escaped as a pair:
    // U+E0001 minus 0x10000 is 0xD0001, whose upper bits give DB40 and lower ten bits DC01.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("\x01/\x7f", 3), "\"\\u0001/\\u007f\""},
        // Every control character, C1 too: the text shown at a terminal never steers it.
        {"\x1b]0;t\x07 \xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\"\\u001b]0;t\\u0007 \\u0080\\u009b\\u009f\xc2\xa0\""},
        {"\"\\", "\"\\\"\\\\\""},
        // Bidirectional controls and the line and paragraph separators too, and the
        // characters that draw nothing; their neighbours stay as they are.
        {"a\xe2\x80\xae" "b\xe2\x80\xa8\xe2\x80\xa9\xe2\x81\xa6\xe2\x81\xa9 \xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xaa",
         "\"a\\u202eb\\u2028\\u2029\\u2066\\u2069 \xe2\x80\xa7\xe2\x80\xaf\\u206a\""},
        {"\xe2\x80\x8b" "error: \xef\xbb\xbf\xc2\xad\xf3\xa0\x80\x81\xf3\xa0\x81\xa5 \xe2\x80\x94",
         "\"\\u200berror: \\ufeff\\u00ad\\udb40\\udc01\\udb40\\udc65 \xe2\x80\x94\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x0b\x1f", 3), "\"\\u0000\\u000b\\u001f\""},
        {"\x80\xff\xc3\xa9", "\"\x80\xff\xc3\xa9\""},
        {"plain text", "\"plain text\""},
    };
    for (const auto& [text, literal] : cases) {
        // The leading mark shows that escape appends to what is there, and adds both quotes
        // itself.
        std::string out = ">";
        ordered_json::escape(out, text);
        EXPECT_EQ(out, ">" + literal);
        // Escaping more than JSON demands must not change the content, so each literal has to read
        // back to the original bytes.
        EXPECT_EQ(parse_document(literal).as_string(), text);
    }
}

// Bytes that are not UTF-8 are kept by default, for pelk's own files; replaced, each
// stretch becomes U+FFFD and the document is valid UTF-8 for any reader.
TEST(OrderedJsonWriter, KeepsOrReplacesBytesThatAreNotUtf8) {
    struct row {
        std::string text;
        std::string replaced;
    };
    // One replacement stands for a sequence that was cut short, so e6 97 at the end gives one.
    // Bytes that cannot begin or continue a character get one each: ed may not be followed by a0,
    // so ed a0 80 gives three. Control characters beside them are still escaped.
    const row rows[] = {
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x9a\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x9a\x80\""},
        {"\xe9\r", "\"\xef\xbf\xbd\\r\""},
        {"a\xff\xfe b", "\"a\xef\xbf\xbd\xef\xbf\xbd b\""},
        {"cut \xe6\x97", "\"cut \xef\xbf\xbd\""},
        {"\xe6\x97x \x9b", "\"\xef\xbf\xbdx \xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& r : rows) {
        // The same text serves as key and value, so both have to follow the chosen mode.
        const ordered_json document(ordered_json::object_t{{r.text, ordered_json(r.text)}});
        EXPECT_EQ(document.dump(-1, ordered_json::invalid_utf8::replaced), "{" + r.replaced + ":" + r.replaced + "}")
            << r.text;
        const std::string kept = document.dump(-1);
        EXPECT_EQ(parse_document(kept), document) << r.text;
    }
}

TEST(OrderedJsonWriter, ReadAndWriteKeepsMemberOrder) {
    // Already in the compact form, with keys out of alphabetical order, so the output can be
    // compared byte for byte.
    const std::string text = R"({"zeta":1,"alpha":{"y":[true,null,"s"],"b":-2.5},"mid":[],"":{}})";
    ordered_json v = parse_document(text);
    EXPECT_EQ(v.dump(-1), text);
    EXPECT_EQ(parse_document(v.dump(2)), v);
    EXPECT_EQ(parse_document(v.dump(0)), v);
}

TEST(OrderedJsonAccessors, ConstAccessorsAnswerWithSharedEmptiesOnOtherKinds) {
    // const matters here: it selects the reading accessors, while the mutable ones would replace
    // the number with an empty container.
    const ordered_json number(5);
    EXPECT_EQ(number.as_string(), "");
    EXPECT_TRUE(number.as_array().empty());
    EXPECT_TRUE(number.as_object().empty());
    EXPECT_EQ(number.find("a"), nullptr);
    EXPECT_TRUE(number["a"].is_null());
    EXPECT_TRUE(number.get_bool("a", true));
    EXPECT_EQ(number.get_string("a", "fb"), "fb");
    // Equal addresses show one shared empty string that does not belong to either value, so the
    // reference would outlive the temporary on the right.
    EXPECT_EQ(&number.as_string(), &ordered_json(true).as_string());
    const ordered_json null_value;
    // A missing member is likewise answered with one shared null, whichever value was asked.
    EXPECT_EQ(&number["x"], &null_value["y"]);

    const ordered_json doc = parse_document(R"({"s":"text","n":3,"b":false,"":"empty","s":"again"})");
    EXPECT_EQ(doc.get_string("s", "fb"), "again");
    EXPECT_EQ(doc.get_string("n", "fb"), "fb");
    EXPECT_EQ(doc.get_string("missing", "fb"), "fb");
    EXPECT_FALSE(doc.get_bool("b", true));
    // A member of another kind counts as missing, so the string yields the fallback rather than a
    // conversion.
    EXPECT_TRUE(doc.get_bool("s", true));
    ASSERT_NE(doc.find(""), nullptr);
    EXPECT_EQ(doc.find("")->as_string(), "empty");
    EXPECT_EQ(doc["n"], ordered_json(3));
    EXPECT_EQ(doc.find("S"), nullptr);
    EXPECT_EQ(doc.as_object().size(), 4u);  // the const reads added nothing
}

TEST(OrderedJsonAccessors, LookupsTakeTheFirstOfDuplicateKeysAppendedByHand) {
    ordered_json v;
    // Appending to the member list directly skips the repeat handling of the reader and of
    // operator[], which is the way to get two equal keys.
    v.as_object().emplace_back("k", 1);
    v.as_object().emplace_back("k", 2);
    EXPECT_EQ(*v.find("k"), ordered_json(1));
    EXPECT_EQ(v["k"], ordered_json(1));
    // Removes only the first match, which brings the second one into view.
    EXPECT_TRUE(v.erase("k"));
    EXPECT_EQ(*v.find("k"), ordered_json(2));
}

TEST(OrderedJsonAccessors, MutatingAccessorsReplaceOtherKinds) {
    ordered_json s("text");
    // The bare lookup is the point: on a mutable value it drops the text, makes an object and adds
    // a null member.
    s["x"];
    EXPECT_EQ(s.dump(-1), "{\"x\":null}");
    s["x"] = 1;
    s["y"] = "two";
    s["x"] = 3;
    EXPECT_EQ(s.dump(-1), "{\"x\":3,\"y\":\"two\"}");

    ordered_json o = parse_document(R"({"a":1})");
    o.push_back("e");
    EXPECT_EQ(o.dump(-1), "[\"e\"]");

    ordered_json a = parse_document("[1,2]");
    // erase is the exception among the mutating calls: on another kind it reports false and leaves
    // the value as it was.
    EXPECT_FALSE(a.erase("a"));
    EXPECT_EQ(a.dump(-1), "[1,2]");
    // Merely asking a mutable value for its members empties the array, even though the result is
    // not used.
    a.as_object();
    EXPECT_EQ(a.dump(-1), "{}");
    ordered_json n(7);
    n.as_array().push_back(true);
    EXPECT_EQ(n.dump(-1), "[true]");

    ordered_json m = parse_document(R"({"a":1,"b":2,"c":3})");
    EXPECT_TRUE(m.erase("b"));
    EXPECT_FALSE(m.erase("b"));
    EXPECT_EQ(m.dump(-1), "{\"a\":1,\"c\":3}");
}

TEST(OrderedJsonAccessors, ConstructorsPickTheIntendedKind) {
    // A character pointer converts to bool by a built-in conversion, which C++ prefers to building
    // a std::string, so a literal can easily end up as true. This line guards against that.
    EXPECT_EQ(ordered_json("lit").type(), ordered_json::kind::string);
    EXPECT_EQ(ordered_json(std::string("s")).type(), ordered_json::kind::string);
    EXPECT_EQ(ordered_json(true).type(), ordered_json::kind::boolean);
    EXPECT_EQ(ordered_json(7).type(), ordered_json::kind::integer);
    EXPECT_EQ(ordered_json(7u).type(), ordered_json::kind::integer);
    EXPECT_EQ(ordered_json(2.5f).type(), ordered_json::kind::floating);
    EXPECT_EQ(ordered_json(nullptr).type(), ordered_json::kind::null);
    EXPECT_EQ(ordered_json().type(), ordered_json::kind::null);
    EXPECT_EQ(ordered_json(ordered_json::array_t{}).type(), ordered_json::kind::array);
    EXPECT_EQ(ordered_json(ordered_json::object_t{}).type(), ordered_json::kind::object);
}

TEST(OrderedJsonAccessors, CopiesAreDeep) {
    ordered_json original = parse_document(R"({"list":[1,{"x":2}]})");
    ordered_json copy = original;
    // The change is made two containers down, so a copy that shared its inner values would show up
    // in original.
    copy["list"].as_array()[1]["x"] = 99;
    copy["new"] = true;
    EXPECT_EQ(original.dump(-1), R"({"list":[1,{"x":2}]})");
    EXPECT_EQ(copy.dump(-1), R"({"list":[1,{"x":99}],"new":true})");
    ordered_json moved = std::move(copy);
    EXPECT_EQ(moved.dump(-1), R"({"list":[1,{"x":99}],"new":true})");
}

// ---- differential check against python3's json module ------------------------------

// Random documents: mostly valid, some mutated at ASCII positions (so they stay valid
// UTF-8, which python requires of its input).
class document_generator {
public:
    explicit document_generator(std::uint64_t seed) : rng_(seed) {}

    // About four in ten documents are mutated after they are complete. Mutation may leave a
    // document valid, so the verdict comes from the two readers, not from here.
    std::string document() {
        std::string out;
        blank(out);
        value(out, 0);
        blank(out);
        if (pick(10) < 4) mutate(out);
        return out;
    }

private:
    // Uniform over 0 to n - 1. n must be at least 1, since 0 would wrap around to the largest
    // size. The mapping from raw draws is left to the standard library, so the same seed can give
    // other documents on another one.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    void blank(std::string& out) {
        static const char* const blanks[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
        out += blanks[pick(7)];
    }

    void value(std::string& out, int depth) {
        // Beyond depth 5 only kinds 0 to 5 are drawn, which are scalars. That ends the recursion
        // and keeps documents well below the reader's nesting limit.
        std::size_t kind = pick(depth > 5 ? 6 : 8);
        switch (kind) {
            case 0: out += "null"; break;
            case 1: out += pick(2) ? "true" : "false"; break;
            case 2: number(out); break;
            case 3:
            case 4:
            case 5: string(out); break;
            case 6: {
                out += "[";
                std::size_t n = pick(5);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) out += ",";
                    blank(out);
                    value(out, depth + 1);
                    blank(out);
                }
                out += "]";
                break;
            }
            default: {
                out += "{";
                std::size_t n = pick(6);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) out += ",";
                    blank(out);
                    // A small key set, so repeated keys are common.
                    static const char* const keys[] = {"\"a\"", "\"b\"", "\"\"", "\"name\"", "\"\\u0061\"", "\"\xc3\xa9\""};
                    if (pick(3)) out += keys[pick(6)]; else string(out);
                    blank(out);
                    out += ":";
                    blank(out);
                    value(out, depth + 1);
                }
                blank(out);
                out += "}";
            }
        }
    }

    void digits(std::string& out, std::size_t n, bool leading_nonzero) {
        // Only the integer part asks for a nonzero start, because a leading zero there would be
        // invalid; fractions and exponents may start with 0.
        for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + (i == 0 && leading_nonzero ? 1 + pick(9) : pick(10)));
    }

    void number(std::string& out) {
        if (pick(3) == 0) out += "-";
        if (pick(5) == 0) {
            out += "0";
        } else {
            // Up to 25 digits: beyond 19 they leave the 64-bit range.
            static const std::size_t lengths[] = {1, 2, 3, 5, 10, 18, 19, 19, 20, 25};
            // The repeated 19 favours lengths on both sides of the 64-bit limit, where a reader
            // has to choose between integer and double.
            digits(out, lengths[pick(10)], true);
        }
        if (pick(3) == 0) {
            out += ".";
            digits(out, 1 + pick(20), false);
        }
        if (pick(4) == 0) {
            out += pick(2) ? "e" : "E";
            static const char* const signs[] = {"", "+", "-"};
            out += signs[pick(3)];
            // Up to three exponent digits, so some values overflow to infinity and some underflow
            // to zero; both readers must agree on these as well.
            digits(out, 1 + pick(3), false);
        }
    }

    void string(std::string& out) {
        out += "\"";
        std::size_t n = pick(12);
        for (std::size_t i = 0; i < n; ++i) {
            // Three of the twelve draws give an escape, a code escape or raw bytes; the other nine
            // give printable ASCII.
            switch (pick(12)) {
                case 0: {
                    static const char* const escapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
                    out += escapes[pick(8)];
                    break;
                }
                case 1: {
                    // A code escape outside the surrogate range, or a proper pair.
                    static const char* const codes[] = {"\\u0000", "\\u001f", "\\u00e9", "\\u07FF", "\\u0800",
                                                        "\\uffff", "\\ud7ff", "\\ue000", "\\uD83D\\uDE00", "\\udbff\\udfff"};
                    out += codes[pick(10)];
                    break;
                }
                case 2: {
                    static const char* const raw[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f"};
                    out += raw[pick(4)];
                    break;
                }
                // 95 characters from the blank to the tilde. A quote or backslash would end the
                // string or start an escape, so either becomes x.
                default: out += static_cast<char>(' ' + pick(95)); if (out.back() == '"' || out.back() == '\\') out.back() = 'x';
            }
        }
        out += "\"";
    }

    void mutate(std::string& text) {
        static const char inserts[] = "[]{},:\"\\ -+.eE0a1\t\n/u";
        std::size_t rounds = 1 + pick(2);
        for (std::size_t r = 0; r < rounds; ++r) {
            // Collected anew in each round, because the previous edit may have moved or removed
            // positions. Bytes of a multibyte character are all 0x80 or above, so editing at an
            // ASCII byte never splits one.
            std::vector<std::size_t> ascii;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (static_cast<unsigned char>(text[i]) < 0x80) ascii.push_back(i);
            }
            // The first round can truncate the text to nothing, and pick must not be called with
            // 0.
            if (ascii.empty()) {
                // The size less one leaves out the terminating zero byte of the array.
                text += inserts[pick(sizeof inserts - 1)];
                continue;
            }
            std::size_t at = ascii[pick(ascii.size())];
            switch (pick(4)) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, inserts[pick(sizeof inserts - 1)]); break;
                case 2: text[at] = inserts[pick(sizeof inserts - 1)]; break;
                // Cuts just before an ASCII byte, so what remains ends on a whole character.
                default: text.resize(at); break;
            }
        }
    }

    // One stream feeds every choice, so adding or removing a single draw changes the documents
    // that follow it.
    std::mt19937_64 rng_;
};

std::string hex_bytes(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // unsigned char is needed: as a signed char, 0xc3 would be negative and the shift would index
    // before the table. The digits are lower case to match Python's hex().
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// The same structural form the python side prints: exact number bits, string bytes.
void canonical(std::string& out, const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::kind::null: out += "n"; break;
        case ordered_json::kind::boolean: out += std::get<bool>(v.value) ? "t" : "f"; break;
        // The letter keeps kinds apart, so integer 1 and double 1.0 never compare equal: "i1"
        // against "d3ff0000000000000".
        case ordered_json::kind::integer: out += "i" + std::to_string(std::get<std::int64_t>(v.value)); break;
        case ordered_json::kind::floating: {
            // Room for the letter, 16 hex digits and the terminating zero. Comparing bits shows
            // the sign of zero and the last digit, which a decimal print could lose.
            char text[24];
            std::snprintf(text, sizeof text, "d%016llx",
                          static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(std::get<double>(v.value))));
            out += text;
            break;
        }
        case ordered_json::kind::string: out += "s" + hex_bytes(v.as_string()) + ";"; break;
        case ordered_json::kind::array: {
            out += "[";
            for (const auto& e : v.as_array()) {
                canonical(out, e);
                // A comma follows each element, the last one too, so [1,2] becomes "[i1,i2,]"; the
                // script does the same.
                out += ",";
            }
            out += "]";
            break;
        }
        case ordered_json::kind::object: {
            out += "{";
            // Members are written in stored order, so the comparison also covers order and the
            // place of repeated keys.
            for (const auto& [k, e] : v.as_object()) {
                out += hex_bytes(k) + ":";
                canonical(out, e);
                out += ",";
            }
            out += "}";
            break;
        }
    }
}

// Python's json is laxer in places, and the script closes the gaps: parse_constant refuses NaN and
// Infinity, and lone surrogates raise an error. Integers outside 64 bits become doubles, so 2^63
// prints as d43e0000000000000. True and False are tested before int because bool is a subclass of
// it. The canonical text is complete before it is written, so a failure leaves one ERR line and
// never half an answer.
constexpr const char* python_side = R"PY(
import binascii, json, struct, sys

def reject(name):
    raise ValueError(name)

def canonical(v):
    if v is None: return "n"
    if v is True: return "t"
    if v is False: return "f"
    if isinstance(v, int):
        if -2**63 <= v < 2**63: return "i%d" % v
        return "d" + struct.pack(">d", float(v)).hex()
    if isinstance(v, float): return "d" + struct.pack(">d", v).hex()
    if isinstance(v, str):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in v): raise ValueError("lone surrogate")
        return "s" + v.encode("utf-8").hex() + ";"
    if isinstance(v, list): return "[" + "".join(canonical(e) + "," for e in v) + "]"
    out = "{"
    for k, e in v.items():
        if any(0xD800 <= ord(c) <= 0xDFFF for c in k): raise ValueError("lone surrogate")
        out += k.encode("utf-8").hex() + ":" + canonical(e) + ","
    return out + "}"

with open(sys.argv[1]) as src, open(sys.argv[2], "w") as dst:
    for line in src:
        text = binascii.unhexlify(line.strip()).decode("utf-8")
        try:
            dst.write(canonical(json.loads(text, parse_constant=reject)) + "\n")
        except (ValueError, RecursionError):
            dst.write("ERR\n")
)PY";

TEST(OrderedJsonReader, AgreesWithPythonOnGeneratedDocuments) {
    PELK_REQUIRE_PEER(ze::test::have_program("python3"), "python3");
    namespace fs = std::filesystem;
    const ze::test::scratch_directory scratch("ordered-json-python");
    const fs::path& dir = scratch.path();
    {
        // The temporary stream is flushed and closed at the end of the statement, so the script is
        // complete on disk before it is run.
        std::ofstream(dir / "check.py") << python_side;
    }

    document_generator generator(8259);
    // Cases that chance might miss: a repeated key, overflow and underflow, both zeros, the first
    // integers past 64 bits, and the empty document, which becomes an empty line.
    std::vector<std::string> documents = {"{\"a\":1,\"b\":2,\"a\":3}", "[1e400,-1e400,1e-400]", "-0", "-0.0",
                                          "9223372036854775808", "-9223372036854775809", " [ ] ", "[1,]", ""};
    for (int i = 0; i < 3000; ++i) documents.push_back(generator.document());
    {
        std::ofstream in(dir / "in.txt");
        // Hex keeps each document on one line, though the text may itself contain line breaks. The
        // inner block closes the file before Python opens it.
        for (const auto& d : documents) in << hex_bytes(d) << "\n";
    }
    std::string command = "python3 '" + (dir / "check.py").string() + "' '" + (dir / "in.txt").string() + "' '" +
                          (dir / "out.txt").string() + "'";
    // An exception the script does not catch gives a nonzero exit status, and there would be no
    // full set of answers to compare.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::ifstream out(dir / "out.txt");
    std::size_t accepted = 0;
    // Answers come in the order the documents were written, one line each, so both are walked in
    // step; a single missing line would shift every later comparison.
    for (const auto& d : documents) {
        std::string expected;
        ASSERT_TRUE(std::getline(out, expected)) << "python gave fewer answers than documents";
        std::string ours;
        try {
            // Only parse_error counts as a refusal. Another exception escapes and fails the test
            // instead of passing as ERR.
            canonical(ours, parse_document(d));
            ++accepted;
        } catch (const ordered_json::parse_error& e) {
            ours = "ERR";
        }
        EXPECT_EQ(ours, expected) << "document «" << d << "»";
    }
    // The generator must exercise both verdicts for the comparison to mean anything.
    EXPECT_GT(accepted, documents.size() / 3);
    EXPECT_LT(accepted, documents.size());
}

}  // namespace
