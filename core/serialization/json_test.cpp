/*
 * Pins the exact behaviour of the small JSON reader and writer: error texts with byte positions,
 * accepted input, string decoding, member order, number formatting and quoting. Every read goes
 * through one helper that demands the whole text be used up, and failures are turned into strings
 * so that they can sit in tables beside their inputs. Several tests feed the writer's output back
 * to the reader, so a change to one side can fail tests aimed at the other.
 */
#include "core/serialization/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace json = ze::core::serialization::json;

// A whole document, read the way the history store reads its file.
json::value read_document(std::string_view text) {
    json::detail::reader r{text, 0, 0};
    // The count starts at 1 for the outermost value. The tables below fix the limit that follows:
    // 64 nested arrays read if the innermost is empty, while anything inside the sixty-fourth
    // fails at byte 64.
    r.depth = 1;
    json::value v = r.element();
    r.depth = 0;
    r.skip_white_space();
    // A value ends where its own text ends, so without this check "1 2" would pass as 1. White
    // space is skipped first, which is why that text is reported at byte 2, not 1.
    if (r.pos != text.size()) r.fail("trailing bytes");
    return v;
}

// Only std::invalid_argument is turned into text; another exception type escapes and fails the
// calling test. A text that reads without error gives "no error", which matches no expected
// message.
std::string error_of(std::string_view text) {
    try {
        read_document(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

TEST(SmallJsonReader, ErrorsNameTheirTextAndByte) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tru", "json: unexpected token at byte 0"},
        {"   ", "json: unexpected end at byte 3"},
        {"", "json: unexpected end at byte 0"},
        {"[1,]", "json: unexpected token at byte 3"},
        {"{\"a\":1,}", "json: expected a string at byte 7"},
        {"{\"a\":1, ", "json: expected a string at byte 8"},
        {"{1:2}", "json: expected a string at byte 1"},
        {"[1 2]", "json: expected ']' at byte 3"},
        {"[1", "json: expected ']' at byte 2"},
        {"{\"a\":1 \"b\"", "json: expected '}' at byte 7"},
        {"{\"a\" 1}", "json: expected ':' at byte 5"},
        {"{\"a\"", "json: expected ':' at byte 4"},
        {"-", "json: unexpected token at byte 0"},
        {"-x", "json: unexpected token at byte 0"},
        {"[-]", "json: unexpected token at byte 1"},
        {".5", "json: unexpected token at byte 0"},
        {"1e999", "json: unexpected token at byte 0"},
        {"[1, -1e400]", "json: unexpected token at byte 4"},
        {"fals", "json: unexpected token at byte 0"},
        {"nul", "json: unexpected token at byte 0"},
        {"\"abc", "json: unterminated string at byte 4"},
        {"\"abc\\", "json: unterminated escape at byte 5"},
        {"\"a\tb\"", "json: unescaped control character at byte 2"},
        {"\"\\x\"", "json: bad escape at byte 2"},
        {"\"\\u12\"", "json: short \\u escape at byte 3"},
        {"\"\\u12g4\"", "json: bad \\u escape at byte 3"},
        {"\"\\uD83D\\u00\"", "json: short \\u escape at byte 9"},
        {"\"\\uD83D\\u00zz\"", "json: bad \\u escape at byte 9"},
        {"1 2", "json: trailing bytes at byte 2"},
        {"{}x", "json: trailing bytes at byte 2"},
        {std::string(65, '[') + std::string(65, ']'), "json: nested too deeply at byte 64"},
        {std::string(64, '[') + "1" + std::string(64, ']'), "json: nested too deeply at byte 64"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << "«" << text << "»";
}

// The accepted grammar is wider than standard JSON: leading zeros, a point without a fraction, and
// vertical tab or form feed as white space all read.
TEST(SmallJsonReader, ReadsDocuments) {
    const std::vector<std::pair<std::string, json::value>> cases = {
        {"0123", json::value(123.0)},
        {"-0.5e1", json::value(-5.0)},
        {"1.", json::value(1.0)},
        {" \v\f\t\r\n true \v", json::value(true)},
        {"false", json::value(false)},
        {"null", json::value()},
        {"\"x\"", json::value("x")},
        {"[ ]", json::value(json::value::array_t{})},
        {"{ }", json::value(json::value::object_t{})},
        {"[1, \"two\", [null]]", json::value(json::value::array_t{1, "two", json::value(json::value::array_t{nullptr})})},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_document(text), expected) << "«" << text << "»";
    // Sixty-four levels read when the innermost is empty (sixty-five fail, above).
    EXPECT_EQ(json::dump(read_document(std::string(64, '[') + std::string(64, ']'))),
              std::string(64, '[') + std::string(64, ']'));
}

TEST(SmallJsonReader, DecodesStrings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\"\/\\\b\f\n\r\t")", "\"/\\\b\f\n\r\t"},
        {R"("\u00e9\u0041")", "\xC3\xA9" "A"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83Dx")", "\xEF\xBF\xBDx"},
        {R"("\uD83D\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\uDE00")", "\xEF\xBF\xBD"},
        {R"("\uD83D\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {R"("\uD83D")", "\xEF\xBF\xBD"},
        {"\"\x80\xff\x7f\"", "\x80\xff\x7f"},
        {R"("\u0000")", std::string(1, '\0')},
    };
    for (const auto& [text, bytes] : cases) {
        json::value v = read_document(text);
        // Index 3 is the string alternative. The assertion ends the test before std::get could
        // throw on another kind.
        ASSERT_EQ(v.data.index(), 3u) << text;
        EXPECT_EQ(std::get<std::string>(v.data), bytes) << text;
    }
}

TEST(SmallJsonReader, ObjectsAreSortedAndTheLastRepeatWins) {
    json::value v = read_document(R"({"b":1,"a":2,"b":3})");
    const auto& members = std::get<json::value::object_t>(v.data);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members.begin()->first, "a");
    EXPECT_EQ(members.at("b"), json::value(3.0));
    EXPECT_EQ(json::dump(v), R"({"a":2,"b":3})");
    // Byte order: unsigned bytes, a prefix first.
    EXPECT_EQ(json::dump(read_document("{\"\xc3\xa9\":0,\"ab\":0,\"a\":0,\"B\":0,\"\":0}")),
              "{\"\":0,\"B\":0,\"a\":0,\"ab\":0,\"\xc3\xa9\":0}");
    EXPECT_TRUE(members.find(std::string_view("a")) != members.end());  // transparent lookup
}

// The double just below 1e17 needs all 17 digits, while 1e17 itself takes the exponent form.
// Infinities and NaN have no JSON spelling and come out as null.
TEST(SmallJsonWriter, WritesCompactText) {
    const std::vector<std::pair<json::value, std::string>> cases = {
        {json::value(100.0), "100"},
        {json::value(1e17), "1e+17"},
        {json::value(2.5e17), "2.5e+17"},
        {json::value(99999999999999984.0), "99999999999999984"},
        {json::value(0.1), "0.1"},
        {json::value(0.5), "0.5"},
        {json::value(-0.0), "-0"},
        {json::value(-42.0), "-42"},
        {json::value(1e-7), "1e-07"},
        {json::value(std::numeric_limits<double>::infinity()), "null"},
        {json::value(-std::numeric_limits<double>::infinity()), "null"},
        {json::value(std::numeric_limits<double>::quiet_NaN()), "null"},
        {json::value(true), "true"},
        {json::value(), "null"},
        {json::value(json::value::array_t{"a", 1, nullptr, json::value(json::value::array_t{})}), "[\"a\",1,null,[]]"},
        {json::value(json::value::object_t{{"k", json::value(json::value::object_t{})}, {"a", false}}), "{\"a\":false,\"k\":{}}"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(json::dump(v), text);
}

TEST(SmallJsonWriter, QuotesStrings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\b\f", "\"\\u0008\\u000c\""},
        {"\t\n\r\"\\", "\"\\t\\n\\r\\\"\\\\\""},
        {std::string("\0\x1f", 2), "\"\\u0000\\u001f\""},
        {"/\x7f\x80\xc3\xa9\xc2\x9b", "\"/\\u007f\x80\xc3\xa9\\u009b\""},
    };
    for (const auto& [text, literal] : cases) {
        EXPECT_EQ(json::quote(text), literal);
        // Every literal must also decode to the original bytes, so an escape the reader does not
        // understand fails here.
        EXPECT_EQ(std::get<std::string>(read_document(literal).data), text);
    }
}

TEST(SmallJsonWriter, HistoryListRoundTrips) {
    // The explicit length 8 carries the text past its embedded NUL; built from the bare literal,
    // the string would stop after "nul".
    json::value::array_t lines = {"build --release", "run \"a b\"", "echo \\n\ttab", std::string("nul\0byte", 8),
                                  "caf\xc3\xa9", ""};
    json::value v(lines);
    std::string text = json::dump(v);
    EXPECT_EQ(read_document(text), v);
}

}  // namespace
