/*
 * Implements the ordered JSON value: lookup and editing, a recursive writer and a
 * recursive-descent reader. The reader picks a routine from the first byte of a value; all
 * routines advance one shared position and leave it just past what they consumed, and the first
 * error throws with that position. Arrays and objects call back into the value routine one level
 * deeper, and large objects use a temporary hash index to find repeated keys. The writer walks the
 * same tree and appends to a single string, passing indent and depth down. Const lookups fall back
 * to shared empty values, while mutating ones may replace or extend the value.
 */
#include "core/serialization/ordered_json.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <locale.h>
#include <memory>

#include "core/serialization/detail/json_text.hpp"

namespace ze::core::serialization {

namespace {

// Shared read-only values behind the const accessors. They are never destroyed, so
// references handed out stay valid through static destruction too.
const std::string& empty_string() {
    static const std::string* value = new std::string();
    return *value;
}
const ordered_json::array_t& empty_array() {
    static const ordered_json::array_t* value = new ordered_json::array_t();
    return *value;
}
const ordered_json::object_t& empty_object() {
    static const ordered_json::object_t* value = new ordered_json::object_t();
    return *value;
}
const ordered_json& null_value() {
    static const ordered_json* value = new ordered_json();
    return *value;
}

// Exactly the four JSON white space characters. std::isspace would depend on the locale and also
// accept vertical tab and form feed, which this reader rejects.
bool is_white_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// strtod in the C locale, whatever locale the program has set.
double c_strtod(const char* text) {
    // Created on the first call and kept for the life of the program. Under a locale with a
    // decimal comma, plain strtod would stop after the 1 in "1.5".
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text, nullptr, c_locale);
}

// Converts the number text the grammar accepted; a correctly rounded conversion, so the
// fast path gives what strtod gives. Out-of-range magnitudes go through strtod itself,
// which yields infinity or the subnormal/zero result.
double to_double(const char* first, const char* last) {
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    // For a magnitude such as 1e999 from_chars reports an error and leaves d untouched, so d may
    // be returned only after this check.
    if (ec == std::errc() && end == last) return d;
    // The copy supplies the terminating NUL that strtod needs; the number usually sits in the
    // middle of a larger text.
    std::string buffer(first, last);
    return c_strtod(buffer.c_str());
}

using detail::append_utf8;
using detail::is_high_surrogate;
using detail::is_low_surrogate;
using detail::surrogate_pair_value;

// Bytes that end a plain run inside a string literal being read: the quote, the
// backslash and the control characters.
struct string_stop_table {
    // Indexed by unsigned byte value, hence 256 entries. Bytes from 0x80 up are not stops, so
    // UTF-8 sequences are copied through whole.
    bool stop[256] = {};
    constexpr string_stop_table() {
        for (int c = 0; c < 0x20; ++c) stop[c] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr string_stop_table string_stops;

// Objects past this many members get a hash index while they are read, so looking up
// each new key among the ones already read stays cheap for large objects.
constexpr std::size_t index_threshold = 32;

// Open addressing over member positions; the keys live in the member sequence itself.
class key_index {
public:
    explicit key_index(const ordered_json::object_t& members) {
        // The capacity is a power of two at least twice the member count, so the table starts at
        // most half full. With 32 members, 64 slots are just enough.
        std::size_t capacity = 64;
        while (capacity < members.size() * 2) capacity *= 2;
        slots_.assign(capacity, slot{});
        for (std::size_t i = 0; i < members.size(); ++i) place(hash(members[i].first), i);
    }

    // The position of the member with the key, or npos.
    std::size_t find(const ordered_json::object_t& members, std::string_view key, std::size_t h) const noexcept {
        // With a power-of-two size the mask works as a modulo and wraps the probe around. The loop
        // has no other bound: it ends because at least half of the slots are empty.
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const slot& s = slots_[i];
            if (s.position == 0) return npos;
            // Comparing the stored hash first avoids most string comparisons. The key comparison
            // is still needed, since different keys can share a hash.
            if (s.hash == h && members[s.position - 1].first == key) return s.position - 1;
        }
    }

    // The caller must have looked the key up and not found it, because no check for duplicates is
    // made here. The position is that of the member in the sequence.
    void add(std::size_t h, std::size_t position) {
        // Keeps the table at most half full: with 64 slots the 33rd entry gives 66 > 64 and
        // doubles it to 128.
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(h, position);
    }

    static std::size_t hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    struct slot {
        std::size_t hash = 0;
        std::size_t position = 0;  // member index + 1; 0 marks an empty slot
    };

    // Linear probing to the next empty slot. There must be one, or the loop would not end; the
    // constructor and grow both provide it.
    void place(std::size_t h, std::size_t position) {
        std::size_t mask = slots_.size() - 1;
        std::size_t i = h & mask;
        while (slots_[i].position != 0) i = (i + 1) & mask;
        slots_[i] = slot{h, position + 1};
        ++count_;
    }

    void grow() {
        std::vector<slot> old(slots_.size() * 2);
        old.swap(slots_);
        // place counts every entry again as it moves over. The stored hashes allow this without
        // access to the keys.
        count_ = 0;
        for (const slot& s : old) {
            if (s.position != 0) place(s.hash, s.position - 1);
        }
    }

    std::vector<slot> slots_;
    std::size_t count_ = 0;
};

// A linear scan that returns the first match. The pointer leads into the vector, so adding or
// erasing members can invalidate it.
const ordered_json::member_t* find_member(const ordered_json::object_t& members, std::string_view key) noexcept {
    for (const auto& member : members) {
        if (member.first == key) return &member;
    }
    return nullptr;
}

// Appends the shortest "%.*g" style text that reads back to the same double: 0.1 gives "0.1" and
// 100.0 gives "1e+02". A whole value such as 2.0 comes out as "2", which the reader takes back as
// an integer, not a double.
void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // The first precision p for which "%.*g" reads back exactly. No text with fewer
    // significant digits than the shortest round-trip form can read back, so the
    // search starts there instead of at 1; the result is the same text.
    char shortest[64];
    auto r = std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific);
    int digits = 0;
    // Counts mantissa digits only, stopping at the exponent: "1.25e+02" counts 3, so the search
    // begins at precision 3.
    for (const char* p = shortest; p < r.ptr && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') ++digits;
    }
    if (digits < 1) digits = 1;
    char text[64];
    // Seventeen significant digits are enough to tell any two doubles apart, so no higher
    // precision is tried.
    for (int p = digits; p <= 17; ++p) {
        auto w = std::to_chars(text, text + sizeof text, d, std::chars_format::general, p);
        double back = 0;
        auto [end, ec] = std::from_chars(text, w.ptr, back);
        if (ec == std::errc() && end == w.ptr && back == d) {
            out.append(text, w.ptr);
            return;
        }
    }
    auto w = std::to_chars(text, text + sizeof text, d, std::chars_format::general, 17);
    out.append(text, w.ptr);
}

// An indent of 0 still breaks the line but adds no spaces. Indent 2 at depth 3 gives six spaces.
void new_line(std::string& out, int indent, int depth) {
    out.push_back('\n');
    if (indent > 0 && depth > 0) out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

}  // namespace

ordered_json::parse_error::parse_error(const std::string& message, std::size_t offset)
    : std::runtime_error(message), offset(offset) {}

// ---- accessors -------------------------------------------------------------------

const std::string& ordered_json::as_string() const noexcept {
    // The reference leads into this value and lasts only until the value is changed or destroyed.
    if (auto* s = std::get_if<std::string>(&value)) return *s;
    return empty_string();
}

const ordered_json::array_t& ordered_json::as_array() const noexcept {
    if (auto* a = std::get_if<array_t>(&value)) return *a;
    return empty_array();
}

const ordered_json::object_t& ordered_json::as_object() const noexcept {
    if (auto* o = std::get_if<object_t>(&value)) return *o;
    return empty_object();
}

// Null means either that the key is absent or that this is not an object. A member that holds null
// still gives a valid pointer.
const ordered_json* ordered_json::find(std::string_view key) const noexcept {
    auto* o = std::get_if<object_t>(&value);
    if (!o) return nullptr;
    const member_t* member = find_member(*o, key);
    return member ? &member->second : nullptr;
}

// A missing member answers with the shared null, which itself has no members, so chained lookups
// such as doc["a"]["b"] work when "a" is absent.
const ordered_json& ordered_json::operator[](std::string_view key) const noexcept {
    const ordered_json* found = find(key);
    return found ? *found : null_value();
}

// There is no conversion between kinds: a member holding the integer 1 gives the fallback, just as
// a missing one does.
bool ordered_json::get_bool(std::string_view key, bool fallback) const noexcept {
    const ordered_json* found = find(key);
    if (found) {
        if (auto* b = std::get_if<bool>(&found->value)) return *b;
    }
    return fallback;
}

std::string ordered_json::get_string(std::string_view key, std::string fallback) const {
    const ordered_json* found = find(key);
    if (found) {
        if (auto* s = std::get_if<std::string>(&found->value)) return *s;
    }
    return fallback;
}

ordered_json::array_t& ordered_json::as_array() {
    if (!std::holds_alternative<array_t>(value)) value = array_t();
    return std::get<array_t>(value);
}

ordered_json::object_t& ordered_json::as_object() {
    if (!std::holds_alternative<object_t>(value)) value = object_t();
    return std::get<object_t>(value);
}

// Appending can move the whole vector, so a reference obtained for one key may dangle once another
// key is added through this operator.
ordered_json& ordered_json::operator[](std::string_view key) {
    object_t& members = as_object();
    for (auto& member : members) {
        if (member.first == key) return member.second;
    }
    members.emplace_back(std::string(key), ordered_json());
    return members.back().second;
}

// The element is taken by value, so pushing a copy of this value into itself works: the copy is
// made before as_array may replace the contents.
void ordered_json::push_back(ordered_json element) { as_array().push_back(std::move(element)); }

bool ordered_json::erase(std::string_view key) {
    auto* o = std::get_if<object_t>(&value);
    if (!o) return false;
    for (auto it = o->begin(); it != o->end(); ++it) {
        if (it->first == key) {
            // Later members move down one place and keep their order. The iterator is invalid
            // afterwards, so the function returns at once.
            o->erase(it);
            return true;
        }
    }
    return false;
}

// ---- writer ----------------------------------------------------------------------

void ordered_json::escape(std::string& out, std::string_view text, invalid_utf8 invalid) {
    detail::append_quoted(out, text, detail::control_letters::with_backspace_formfeed,
                          invalid == invalid_utf8::replaced);
}

// The case numbers are positions in value_t. There is no default, so a new or reordered
// alternative has to be matched here, or it writes nothing or the wrong form.
void ordered_json::write(std::string& out, int indent, int depth, invalid_utf8 invalid) const {
    switch (value.index()) {
        case 0: out += "null"; break;
        case 1: out += std::get<bool>(value) ? "true" : "false"; break;
        case 2: {
            // The longest integer, -9223372036854775808, takes 20 characters, so to_chars cannot
            // run out of room.
            char text[24];
            auto r = std::to_chars(text, text + sizeof text, std::get<std::int64_t>(value));
            out.append(text, r.ptr);
            break;
        }
        case 3: write_double(out, std::get<double>(value)); break;
        case 4: escape(out, std::get<std::string>(value), invalid); break;
        case 5: {
            const array_t& elements = std::get<array_t>(value);
            out.push_back('[');
            bool first = true;
            for (const ordered_json& element : elements) {
                if (!first) out.push_back(',');
                first = false;
                // Each element goes on its own line one level deeper, and the closing bracket
                // returns to this level. With indent 2 at depth 0, [1,2] puts two spaces before
                // each number and none before the bracket; an empty array stays "[]".
                if (indent >= 0) new_line(out, indent, depth + 1);
                element.write(out, indent, depth + 1, invalid);
            }
            if (indent >= 0 && !elements.empty()) new_line(out, indent, depth);
            out.push_back(']');
            break;
        }
        case 6: {
            const object_t& members = std::get<object_t>(value);
            out.push_back('{');
            bool first = true;
            for (const member_t& member : members) {
                if (!first) out.push_back(',');
                first = false;
                if (indent >= 0) new_line(out, indent, depth + 1);
                // Keys follow the same rule for invalid bytes as string values do.
                escape(out, member.first, invalid);
                out += indent >= 0 ? ": " : ":";
                member.second.write(out, indent, depth + 1, invalid);
            }
            if (indent >= 0 && !members.empty()) new_line(out, indent, depth);
            out.push_back('}');
            break;
        }
    }
}

std::string ordered_json::dump(int indent, invalid_utf8 invalid) const {
    std::string out;
    write(out, indent, 0, invalid);
    return out;
}

// ---- reader ----------------------------------------------------------------------

void ordered_json::parser::fail(const char* message) const { throw parse_error(message, pos); }

void ordered_json::parser::skip_white_space() noexcept {
    while (pos < text.size() && is_white_space(text[pos])) ++pos;
}

ordered_json ordered_json::parser::value(int depth) {
    // The document is at depth 0, so 65 nested arrays read if the innermost is empty, and a value
    // inside the 65th fails. The limit also bounds the recursion through arr and obj.
    if (depth > 64) fail("nesting too deep");
    if (pos >= text.size()) fail("unexpected end of input");
    char c = text[pos];
    // The first byte alone decides the kind. The routines called here rely on pos still being on
    // that byte.
    switch (c) {
        case '{': return obj(depth);
        case '[': return arr(depth);
        case '"': return ordered_json(str());
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return num();
        default: break;
    }
    // Only the prefix is compared: "truex" reads as true and leaves pos on the x. An enclosing
    // array or object rejects it at its next separator check; for a whole document the caller has
    // to look at what is left.
    std::string_view rest = text.substr(pos);
    if (rest.starts_with("true")) {
        pos += 4;
        return ordered_json(true);
    }
    if (rest.starts_with("false")) {
        pos += 5;
        return ordered_json(false);
    }
    if (rest.starts_with("null")) {
        pos += 4;
        return ordered_json();
    }
    fail("unexpected character");
}

ordered_json ordered_json::parser::arr(int depth) {
    ++pos;  // '['
    ordered_json result{array_t()};
    array_t& elements = std::get<array_t>(result.value);
    skip_white_space();
    // Only here may a bracket follow without an element. After a comma the loop asks for a value,
    // so "[1,]" fails on the bracket.
    if (pos < text.size() && text[pos] == ']') {
        ++pos;
        return result;
    }
    for (;;) {
        skip_white_space();
        elements.push_back(value(depth + 1));
        skip_white_space();
        if (pos >= text.size()) fail("expected ',' or ']'");
        char c = text[pos];
        if (c == ',') {
            ++pos;
        } else if (c == ']') {
            ++pos;
            return result;
        } else {
            fail("expected ',' or ']'");
        }
    }
}

ordered_json ordered_json::parser::obj(int depth) {
    ++pos;  // '{'
    ordered_json result{object_t()};
    object_t& members = std::get<object_t>(result.value);
    skip_white_space();
    if (pos < text.size() && text[pos] == '}') {
        ++pos;
        return result;
    }
    // Stays null for small objects, where a plain scan serves. Once built it must learn of every
    // member appended.
    std::unique_ptr<key_index> index;
    for (;;) {
        skip_white_space();
        if (pos >= text.size() || text[pos] != '"') fail("expected object key");
        std::string key = str();
        skip_white_space();
        if (pos >= text.size() || text[pos] != ':') fail("expected ':'");
        ++pos;
        skip_white_space();
        ordered_json member_value = value(depth + 1);

        // A repeated key keeps its first place and takes the last value.
        if (!index) {
            member_t* existing = nullptr;
            for (auto& member : members) {
                if (member.first == key) {
                    existing = &member;
                    break;
                }
            }
            // For {"b":1,"a":2,"b":3} the result is b with 3, then a with 2.
            if (existing) {
                existing->second = std::move(member_value);
            } else {
                members.emplace_back(std::move(key), std::move(member_value));
                // The index stores positions, not pointers, so it stays valid when the vector
                // reallocates. From 32 members on, lookups use it.
                if (members.size() >= index_threshold) index = std::make_unique<key_index>(members);
            }
        } else {
            // The hash is taken before the key is moved into the members, and it serves both the
            // lookup and the insertion.
            std::size_t h = key_index::hash(key);
            std::size_t at = index->find(members, key, h);
            if (at != key_index::npos) {
                members[at].second = std::move(member_value);
            } else {
                members.emplace_back(std::move(key), std::move(member_value));
                // The member is already appended, so its position is the size minus one.
                index->add(h, members.size() - 1);
            }
        }

        skip_white_space();
        if (pos >= text.size()) fail("expected ',' or '}'");
        char c = text[pos];
        if (c == ',') {
            ++pos;
        } else if (c == '}') {
            ++pos;
            return result;
        } else {
            fail("expected ',' or '}'");
        }
    }
}

unsigned ordered_json::parser::hex4() {
    // pos is on the first digit and never beyond the end, so the subtraction cannot wrap. The test
    // counts remaining bytes of any sort; a quote within the next four is caught as a bad digit
    // instead.
    if (text.size() - pos < 4) fail("truncated \\u escape");
    const auto digits = detail::read_hex4(text.data() + pos);
    if (digits.bad >= 0) {
        pos += static_cast<std::size_t>(digits.bad) + 1;  // just past the bad digit
        fail("bad hex digit");
    }
    pos += 4;
    return digits.value;
}

std::string ordered_json::parser::str() {
    ++pos;  // the opening quote
    std::string out;
    const std::size_t size = text.size();
    const char* data = text.data();
    for (;;) {
        // Copy the run of plain bytes in one go.
        std::size_t run = pos;
        while (pos < size && !string_stops.stop[static_cast<unsigned char>(data[pos])]) ++pos;
        out.append(data + run, pos - run);
        if (pos >= size) fail("unterminated string");
        // pos moves on before the byte is judged, so errors below report the offset after it: a
        // raw tab at byte 2 is reported at 3.
        char c = data[pos++];
        if (c == '"') return out;
        // The run stops only at a quote, a backslash or a control character; with the first two
        // ruled out, the third remains.
        if (c != '\\') fail("control character in string");
        if (pos >= size) fail("unterminated string");
        char letter = data[pos++];
        if (letter == 'u') {
            const unsigned u = hex4();
            // Characters above U+FFFF come as two escapes: D83D and DE00 combine to U+1F600. A
            // half without its partner is an error here, not replaced by U+FFFD.
            if (is_high_surrogate(u)) {
                if (size - pos < 2 || data[pos] != '\\' || data[pos + 1] != 'u') fail("unpaired surrogate");
                pos += 2;
                const unsigned l = hex4();
                if (!is_low_surrogate(l)) fail("bad low surrogate");
                append_utf8(out, surrogate_pair_value(u, l));
            } else if (is_low_surrogate(u)) {
                fail("unpaired surrogate");
            } else {
                append_utf8(out, u);
            }
            continue;
        }
        const int byte = detail::simple_escape_value(letter);
        if (byte < 0) fail("bad escape");
        out.push_back(static_cast<char>(byte));
    }
}

ordered_json ordered_json::parser::num() {
    const std::size_t size = text.size();
    const char* data = text.data();
    const std::size_t start = pos;
    // Includes the bounds check, so it can be asked about the end of the text. Once it has
    // accepted pos, reading data[pos] is within range.
    auto is_digit = [&](std::size_t i) { return i < size && data[i] >= '0' && data[i] <= '9'; };

    if (data[pos] == '-') ++pos;
    if (!is_digit(pos)) fail("bad number");
    // A leading zero stands alone: "012" reads as 0 and leaves "12" for the caller to deal with.
    if (data[pos] == '0') {
        ++pos;
    } else {
        while (is_digit(pos)) ++pos;
    }
    bool integral = true;
    if (pos < size && data[pos] == '.') {
        // A fraction or an exponent makes the number a double even when its value is whole, so
        // "1.0" and "1e2" are not integers.
        integral = false;
        ++pos;
        if (!is_digit(pos)) fail("bad fraction");
        while (is_digit(pos)) ++pos;
    }
    if (pos < size && (data[pos] == 'e' || data[pos] == 'E')) {
        integral = false;
        ++pos;
        if (pos < size && (data[pos] == '+' || data[pos] == '-')) ++pos;
        if (!is_digit(pos)) fail("bad exponent");
        while (is_digit(pos)) ++pos;
    }

    const char* first = data + start;
    const char* last = data + pos;
    if (integral) {
        std::int64_t i = 0;
        auto [end, ec] = std::from_chars(first, last, i);
        // 9223372036854775807 stays an integer, while 9223372036854775808 is one too large and
        // continues to the double conversion, which may round it.
        if (ec == std::errc() && end == last) return ordered_json(i);
        // Outside the 64-bit range: the same digits as a double.
    }
    return ordered_json(to_double(first, last));
}

}  // namespace ze::core::serialization
