/*
 * Pins down what parse_json accepts and the exact text of its failures, then the exception classes
 * that carry such texts. The failure table compares whole messages, so a changed wording or offset
 * in the reader shows up here. The runtime_exception tests follow one message from its pattern
 * through what(), message() and values() into a failure_message, and from there into a second
 * pattern, where the recorded spans must still mark the same bytes. The last test covers how
 * handlers tell the exception types apart.
 */
#include "ze/pm/model/parse_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ze/pm/model/runtime_exception.hpp"

namespace {

using ze::core::serialization::ordered_json;
using ze::pm::parse_json;

TEST(parse_json, reads_one_value_with_white_space_around_it) {
    EXPECT_EQ(parse_json("  {} "), ordered_json(ordered_json::object_t{}));
    EXPECT_EQ(parse_json("{}\n"), ordered_json(ordered_json::object_t{}));
    EXPECT_EQ(parse_json("\t\r\n[1, \"a\"]\r\n"), ordered_json(ordered_json::array_t{1, "a"}));
    EXPECT_EQ(parse_json("7"), ordered_json(7));
}

TEST(parse_json, failures_name_the_reader_message_and_the_offset) {
    struct failure {
        std::string text;
        const char* message;
    };
    // Offsets count bytes from zero over the whole text, white space included: in "\n[1,]" the
    // newline is byte 0 and the refused bracket byte 4. "0123" stops at 1 because the value ends
    // after the leading zero. The 65 opening brackets fill bytes 0 to 64, so the depth failure is
    // reported at 65.
    const failure failures[] = {
        {"", "unexpected end of input (at offset 0)"},
        {"   ", "unexpected end of input (at offset 3)"},
        {"{} x", "trailing characters (at offset 3)"},
        {"trueish", "trailing characters (at offset 4)"},
        {"0123", "trailing characters (at offset 1)"},
        {"\n[1,]", "unexpected character (at offset 4)"},
        {"{\"a\" 1}", "expected ':' (at offset 5)"},
        {"[1 2]", "expected ',' or ']' (at offset 3)"},
        {"\"abc", "unterminated string (at offset 4)"},
        {std::string(65, '[') + "1" + std::string(65, ']'), "nesting too deep (at offset 65)"},
        {"{}{}", "trailing characters (at offset 2)"},
        {"\v{}", "unexpected character (at offset 0)"},  // a vertical tab is no white space
    };
    for (const auto& f : failures) {
        try {
            parse_json(f.text);
            ADD_FAILURE() << "no failure for '" << f.text << "'";
        } catch (const ze::pm::json_parse_exception& e) {
            EXPECT_EQ(std::string(e.what()), f.message) << "'" << f.text << "'";
        }
    }
}

TEST(runtime_exception, formats_its_pattern) {
    std::string file = "package.json";
    std::string_view what = "the project";
    EXPECT_STREQ(ze::pm::runtime_exception("{} is broken: {} ({})", file, what, "see above").what(),
                 "package.json is broken: the project (see above)");
    // Without arguments the pattern still passes through formatting.
    EXPECT_STREQ(ze::pm::runtime_exception("or {{\"file\": \"path\"}}").what(), "or {\"file\": \"path\"}");
    // "ab" gets three spaces in front to reach width 5; 255 is ff, filled with zeros to 16 digits.
    EXPECT_STREQ(ze::pm::runtime_exception("{:>5}|{:016x}", "ab", 255).what(), "   ab|00000000000000ff");
}

// The arguments are text from outside: what() shows their control characters as "?",
// while the exact message and where the arguments lie are kept for a log line, where a
// pattern takes them as values again; a tool's output (verbatim) is no value.
TEST(runtime_exception, arguments_are_shown_and_kept) {
    using ze::core::text::text_span;
    const std::string url = "http://h/\x1b[2J\nerror: forged";
    const ze::pm::runtime_exception failure("Couldn't fetch {}:\n{}", url, ze::core::text::verbatim{"\x1b[1mout\x1b[0m"});
    // The URL's escape byte and its newline each become "?", while the pattern's newline and the
    // escapes of the verbatim argument come through.
    EXPECT_STREQ(failure.what(), "Couldn't fetch http://h/?[2J?error: forged:\n\x1b[1mout\x1b[0m");
    EXPECT_EQ(failure.message(), "Couldn't fetch " + url + ":\n\x1b[1mout\x1b[0m");
    // "Couldn't fetch " is 15 bytes long, so the URL's span starts there; the verbatim argument
    // adds no span.
    EXPECT_EQ(failure.values(), (std::vector<text_span>{{15, 15 + url.size()}}));

    struct row {
        ze::pm::failure_message message;
        std::string text;
        std::vector<text_span> values;
    };
    const row rows[] = {
        {ze::pm::failure_message_of(failure), failure.message(), {{15, 15 + url.size()}}},
        {ze::pm::failure_message_of(std::runtime_error("a\nb")), "a\nb", {{0, 3}}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.message.text, r.text);
        EXPECT_EQ(r.message.values, r.values);
        // Filled into a pattern, its values keep their place; padding makes the field one value.
        std::string line;
        std::vector<text_span> values;
        // Holds a pointer to the row's values, which the formatter needs to find the spans inside
        // this one argument.
        const auto marked = r.message.marked();
        const ze::core::text::format_arg args[] = {ze::core::text::make_format_arg(marked)};
        ze::core::text::vformat_to(line, "error: {}", args, 1, &values);
        std::vector<text_span> shifted;
        // "error: " puts 7 bytes ahead of the message, so the span {0, 3} of "a\nb" becomes {7,
        // 10}.
        for (const auto& span : r.values) shifted.push_back({span.begin + 7, span.end + 7});
        EXPECT_EQ(values, shifted);
        values.clear();
        line.clear();
        // The messages are 55 and 3 bytes long, so both are padded to 80, and the single span
        // covers the padding too.
        ze::core::text::vformat_to(line, "{:>80}", args, 1, &values);
        EXPECT_EQ(values, (std::vector<text_span>{{0, 80}}));
    }
}

TEST(runtime_exception, subclasses_are_caught_by_their_base_and_apart) {
    // Taking the exception by value as auto keeps its own class in the throw, so the handler below
    // really receives a subclass through a reference to its base.
    auto thrown_as_base = [](auto exception) {
        try {
            throw exception;
        } catch (const ze::pm::runtime_exception& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(thrown_as_base(ze::pm::json_parse_exception("bad {}", "json")), "bad json");
    EXPECT_EQ(thrown_as_base(ze::pm::stale_descriptor_plugin("stale {}", std::string("plugin"))), "stale plugin");

    // A handler for stale plug-ins alone lets every other failure pass.
    bool passed_through = false;
    try {
        try {
            throw ze::pm::json_parse_exception("not stale");
        } catch (const ze::pm::stale_descriptor_plugin&) {
            ADD_FAILURE() << "caught by the wrong handler";
        }
    } catch (const ze::pm::runtime_exception& e) {
        passed_through = std::string(e.what()) == "not stale";
    }
    EXPECT_TRUE(passed_through);

    ze::pm::runtime_exception original("copied {}", "message");
    ze::pm::runtime_exception copy = original;
    EXPECT_STREQ(copy.what(), "copied message");
}

}  // namespace
