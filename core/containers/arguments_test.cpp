/*
 * Pins down how arguments::read turns a stream into words, or throws std::runtime_error when the
 * text ends inside a quote or right after a backslash. Two tables go through split, which wraps
 * each text in a fresh stream, and the last test reads from a stream already partly consumed.
 */
#include "core/containers/arguments.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

using ze::core::containers::arguments;

namespace {
std::vector<std::string> split(const std::string& text) {
    std::istringstream in(text);
    return arguments::read(in);
}
}  // namespace

TEST(ArgumentsRead, SplitsLikeAShell) {
    struct row {
        std::string text;
        std::vector<std::string> words;
    };
    // Quotes make a word even when empty: a lone pair yields one empty word, while blank text
    // yields none. The row with a NUL passes its length, 3, since a plain literal would end at the
    // NUL.
    const row rows[] = {
        {"", {}},
        {" \t\n\v\f\r ", {}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"  lead   and\ttrail  ", {"lead", "and", "trail"}},
        {"a\"\"b", {"ab"}},
        {"\"\"", {""}},
        {"x '' y", {"x", "", "y"}},
        {"a'b c'd", {"ab cd"}},                  // quotes join parts of one word
        {"'a\\b'", {"a\\b"}},                    // a backslash is plain inside single quotes
        {"\"say \\\"hi\\\"\"", {"say \"hi\""}},  // and escapes inside double quotes
        {"a\\ b", {"a b"}},
        {"\\\\", {"\\"}},
        {"\\'", {"'"}},
        {"a\\\nb", {"a\nb"}},
        {"\"it's\"", {"it's"}},
        {"'say \"x\"'", {"say \"x\""}},
        {"\\ ", {" "}},
        {std::string("a\0b", 3), {std::string("a\0b", 3)}},
        {"\xc3\xa9t\xc3\xa9 caf\xc3\xa9", {"\xc3\xa9t\xc3\xa9", "caf\xc3\xa9"}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(split(r.text), r.words) << "text: [" << r.text << "]";
    }
}

TEST(ArgumentsRead, RefusesOpenQuotesAndTrailingEscape) {
    struct row {
        std::string text;
        std::string message;
    };
    // In the third row the backslash escapes the second quote, so the first stays open. The last
    // row has both an open quote and a dangling backslash, and the escape error wins.
    const row rows[] = {
        {"a \"b c", "unterminated CLI quote"},
        {"'", "unterminated CLI quote"},
        {"\"a\\\"", "unterminated CLI quote"},
        {"abc\\", "incomplete CLI escape"},
        {"\"x\\", "incomplete CLI escape"},
    };
    for (const auto& r : rows) {
        try {
            split(r.text);
            ADD_FAILURE() << "no error for [" << r.text << "]";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), r.message) << "text: [" << r.text << "]";
        }
    }
}

TEST(ArgumentsRead, ReadsOnlyTheRemainingText) {
    std::istringstream in("skip these words");
    std::string first;
    in >> first;
    // Extraction stopped at the blank after "skip"; that leading blank must not yield an empty
    // word.
    EXPECT_EQ(arguments::read(in), (std::vector<std::string>{"these", "words"}));
}
