/*
 * Writes JSON values as compact text and reads them back. On the way out, dump and write call each
 * other for nested values, and strings go through quote. On the way in, element chooses by the
 * first character and calls itself for the contents of arrays and objects, while string and hex4
 * handle literals and their escapes. The reading methods share pos, each taking up where the last
 * one stopped, and an error leaves them as an exception that names that position.
 */
#include "core/serialization/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/serialization/detail/json_text.hpp"

namespace ze::core::serialization::json {

namespace {

// The range from TAB to CR also takes in vertical tab and form feed, so the reader skips more than
// the four blanks of the JSON grammar.
bool is_white_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

using serialization::detail::append_utf8;
using serialization::detail::is_high_surrogate;
using serialization::detail::is_low_surrogate;
using serialization::detail::surrogate_pair_value;

constexpr std::uint32_t replacement_character = 0xFFFD;

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // JSON has no such numbers; null keeps the written text readable.
        out += "null";
        return;
    }
    char text[64];
    std::to_chars_result r;
    // Whole numbers below 1e17 in magnitude are written with all their digits and no exponent or
    // decimal point: 5.0 gives "5". In both forms to_chars without a precision writes the shortest
    // text that reads back as the same double.
    if (std::trunc(d) == d && std::fabs(d) < 1e17) {
        r = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed);
    } else {
        r = std::to_chars(text, text + sizeof text, d, std::chars_format::general);
    }
    out.append(text, r.ptr);
}

void write(std::string& out, const value& v) {
    // The case numbers are the positions of the alternatives in data_t, so a change of order there
    // must be repeated here.
    switch (v.data.index()) {
        case 0: out += "null"; break;
        case 1: out += std::get<bool>(v.data) ? "true" : "false"; break;
        case 2: write_double(out, std::get<double>(v.data)); break;
        case 3: out += quote(std::get<std::string>(v.data)); break;
        case 4: {
            // Each child's text is built on its own and then joined.
            std::string joined = "[";
            bool first = true;
            for (const value& element : std::get<value::array_t>(v.data)) {
                if (!first) joined += ",";
                first = false;
                joined += dump(element);
            }
            joined += "]";
            out += joined;
            break;
        }
        case 5: {
            std::string joined = "{";
            bool first = true;
            for (const auto& [key, member] : std::get<value::object_t>(v.data)) {
                if (!first) joined += ",";
                first = false;
                joined += quote(key);
                joined += ":";
                joined += dump(member);
            }
            joined += "}";
            out += joined;
            break;
        }
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    serialization::detail::append_quoted(out, text, serialization::detail::control_letters::tab_newline_return);
    return out;
}

std::string dump(const value& v) {
    std::string out;
    write(out, v);
    return out;
}

namespace detail {

void reader::fail(std::string_view what) const {
    std::string message = "json: ";
    message += what;
    message += " at byte ";
    message += std::to_string(pos);
    throw std::invalid_argument(message);
}

void reader::skip_white_space() noexcept {
    while (pos < text.size() && is_white_space(text[pos])) ++pos;
}

bool reader::take(char c) {
    // The white space stays consumed even when the answer is false, so a failure reported
    // afterwards points at the next real character.
    skip_white_space();
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

unsigned reader::hex4() {
    // read_hex4 reads four bytes without a bound of its own, so the length is checked first. As
    // pos moves only on success, both failures name the position of the first digit.
    if (text.size() - pos < 4) fail("short \\u escape");
    const auto digits = serialization::detail::read_hex4(text.data() + pos);
    if (digits.bad >= 0) fail("bad \\u escape");
    pos += 4;
    return digits.value;
}

std::string reader::string() {
    skip_white_space();
    if (pos >= text.size() || text[pos] != '"') fail("expected a string");
    ++pos;
    std::string out;
    for (;;) {
        if (pos >= text.size()) fail("unterminated string");
        char c = text[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        // Without the cast, a platform with signed char would see the bytes of non-ASCII text as
        // negative and reject them as controls.
        if (static_cast<unsigned char>(c) < 0x20) fail("unescaped control character");
        ++pos;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (pos >= text.size()) fail("unterminated escape");
        if (const int byte = serialization::detail::simple_escape_value(text[pos]); byte >= 0) {
            out.push_back(static_cast<char>(byte));
            ++pos;
            continue;
        }
        if (text[pos] != 'u') fail("bad escape");
        ++pos;
        const unsigned u = hex4();
        if (is_high_surrogate(u)) {
            if (text.size() - pos >= 2 && text[pos] == '\\' && text[pos + 1] == 'u') {
                std::size_t second = pos;
                pos += 2;
                unsigned l = hex4();
                if (is_low_surrogate(l)) {
                    append_utf8(out, surrogate_pair_value(u, l));
                } else {
                    // Not a low surrogate: the second escape is read on its own.
                    pos = second;
                    append_utf8(out, replacement_character);
                }
            } else {
                append_utf8(out, replacement_character);
            }
        } else if (is_low_surrogate(u)) {
            append_utf8(out, replacement_character);
        } else {
            append_utf8(out, u);
        }
    }
}

value reader::element() {
    skip_white_space();
    if (pos >= text.size()) fail("unexpected end");
    char c = text[pos];
    if (c == '"') return value(string());
    if (c == '[') {
        ++pos;
        value::array_t elements;
        // Only an array that is empty from the start ends here. After a comma another element must
        // follow, so "[1,]" fails with "unexpected token".
        if (take(']')) return value(std::move(elements));
        for (;;) {
            // With depth starting at 1, 63 containers can nest around a value, and a 64th is
            // accepted only if it is empty. The limit bounds the recursion. A throw skips the
            // matching decrement, so a reader that has failed must not be used again.
            if (depth > 63) fail("nested too deeply");
            ++depth;
            value element_value = element();
            --depth;
            elements.push_back(std::move(element_value));
            skip_white_space();
            if (pos < text.size() && text[pos] == ',') {
                ++pos;
                continue;
            }
            if (!take(']')) fail("expected ']'");
            return value(std::move(elements));
        }
    }
    if (c == '{') {
        ++pos;
        value::object_t members;
        if (take('}')) return value(std::move(members));
        for (;;) {
            std::string key = string();
            skip_white_space();
            if (pos >= text.size() || text[pos] != ':') fail("expected ':'");
            ++pos;
            if (depth > 63) fail("nested too deeply");
            ++depth;
            value member_value = element();
            --depth;
            // The last occurrence of a key wins.
            members.insert_or_assign(std::move(key), std::move(member_value));
            skip_white_space();
            if (pos < text.size() && text[pos] == ',') {
                ++pos;
                continue;
            }
            if (!take('}')) fail("expected '}'");
            return value(std::move(members));
        }
    }
    // The words are matched as prefixes: "truex" reads as true and leaves pos at the "x" for the
    // caller to reject.
    std::string_view rest = text.substr(pos);
    if (c == 't') {
        if (!rest.starts_with("true")) fail("unexpected token");
        pos += 4;
        return value(true);
    }
    if (c == 'f') {
        if (!rest.starts_with("false")) fail("unexpected token");
        pos += 5;
        return value(false);
    }
    if (c == 'n') {
        if (!rest.starts_with("null")) fail("unexpected token");
        pos += 4;
        return value();
    }
    // A digit is required first because from_chars would also accept "inf" and "nan", with or
    // without a minus sign. A number outside the range of double, such as 1e999, comes back as an
    // error and fails the read.
    if (is_digit(c) || (c == '-' && rest.size() > 1 && is_digit(rest[1]))) {
        double d = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), d, std::chars_format::general);
        if (ec != std::errc()) fail("unexpected token");
        pos += static_cast<std::size_t>(end - rest.data());
        return value(d);
    }
    // Reached by any other first character; fail never returns, so no value is needed here.
    fail("unexpected token");
}

}  // namespace detail

}  // namespace ze::core::serialization::json
