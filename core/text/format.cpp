/*
 * Expands a pattern into text: vformat_to walks it once, copies plain runs, and for each field
 * parses the specification and calls the argument's type-erased writer. The formatters behind it
 * use detail's functions, which turn a value into characters and, except for times, leave signs,
 * zeros and fill to write_number or pad. Everything is appended to the caller's string, so offsets
 * into it can be recorded as spans of the filled-in values. Errors are thrown as format_error, and
 * text appended before the throw stays in that string.
 */
#include "core/text/format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

namespace ze::core::text {

namespace {

bool is_align(char c) { return c == '<' || c == '>' || c == '^'; }

// Length of the UTF-8 sequence that starts with byte c (1 for anything malformed).
std::size_t utf8_length(unsigned char c) {
    // Only the lead byte is examined: 0xC3 gives 2, and a stray continuation byte such as 0xA9
    // gives 1, so a scan still moves on. The length can reach past the end of a truncated text, so
    // callers have to check it.
    if (c >= 0xF0 && c < 0xF8) return 4;
    if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
    if (c >= 0xC0) return 2;
    return 1;
}

// Width of a text in code points: what a terminal column count is closest to.
std::size_t text_width(std::string_view text) {
    std::size_t width = 0;
    for (unsigned char c : text) {
        // Continuation bytes have the form 10xxxxxx and are skipped: the two bytes 0xC3 0xA9 count
        // as one column.
        if ((c & 0xC0) != 0x80) ++width;
    }
    return width;
}

int parse_number(std::string_view text, std::size_t& i) {
    int value = 0;
    bool any = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        // Testing after each digit keeps value at 100000 or less before the next step, so the
        // multiplication can't overflow. Argument indexes are read here too and share the limit.
        if (value > 100000) throw format_error("format: width or precision too large");
        ++i;
        any = true;
    }
    if (!any) throw format_error("format: expected a number in the format specification");
    return value;
}

}  // namespace

// The body has nothing to do: basic_format_string calls this in its consteval constructor, where a
// call to a non-constexpr function already fails the compilation. Making it constexpr would let
// mismatched patterns through.
void detail::pattern_does_not_match_arguments() {}

// Reads the parts in a fixed order, each optional, with i moving past what was recognised:
// "*^+#010.3f" gives fill '*', centring, a plus sign, alternate, zero_pad, width 10, precision 3
// and type 'f'. fill_bytes and chrono can be views into text, so the pattern must outlive the
// result.
format_spec parse_spec(std::string_view text) {
    format_spec spec;
    // A leading '%' marks a time specification, kept whole for format_time to interpret. The other
    // members stay at their defaults.
    if (!text.empty() && text[0] == '%') {
        spec.chrono = text;
        return spec;
    }
    std::size_t i = 0;
    // Fill and alignment: a fill is any one character (possibly multi-byte) before an alignment.
    if (!text.empty()) {
        std::size_t first = utf8_length(static_cast<unsigned char>(text[0]));
        // The fill is tried first, so "<>5" means fill '<' with right alignment. In ">5" the
        // second character is no alignment, and the branch below applies.
        if (first < text.size() && is_align(text[first]) && text[0] != '{' && text[0] != '}') {
            spec.fill_bytes = text.substr(0, first);
            spec.align = text[first];
            i = first + 1;
        } else if (is_align(text[0])) {
            spec.align = text[0];
            i = 1;
        }
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-' || text[i] == ' ')) spec.sign = text[i++];
    if (i < text.size() && text[i] == '#') {
        spec.alternate = true;
        ++i;
    }
    // A leading zero is a flag and not part of the width: "08" sets zero_pad and a width of 8.
    if (i < text.size() && text[i] == '0') {
        spec.zero_pad = true;
        ++i;
    }
    if (i < text.size() && text[i] >= '1' && text[i] <= '9') spec.width = parse_number(text, i);
    if (i < text.size() && text[i] == '.') {
        ++i;
        spec.precision = parse_number(text, i);
    }
    if (i < text.size()) spec.type = text[i++];
    if (i != text.size()) throw format_error("format: invalid format specification '" + std::string(text) + "'");
    return spec;
}

void detail::pad(std::string& out, std::string_view text, const format_spec& spec, char default_align) {
    std::size_t width = text_width(text);
    if (spec.width < 0 || width >= static_cast<std::size_t>(spec.width)) {
        out.append(text);
        return;
    }
    // With '^' an odd column goes to the right: "ab" in width 5 misses 3, so 1 fill comes before
    // and 2 after.
    std::size_t missing = static_cast<std::size_t>(spec.width) - width;
    char align = spec.align ? spec.align : default_align;
    std::size_t before = align == '>' ? missing : align == '^' ? missing / 2 : 0;
    std::size_t after = missing - before;
    for (std::size_t k = 0; k < before; ++k) out.append(spec.fill_bytes);
    out.append(text);
    for (std::size_t k = 0; k < after; ++k) out.append(spec.fill_bytes);
}

namespace {

// Writes sign, prefix and digits; zero padding goes between the prefix and the digits.
void write_number(std::string& out, std::string_view sign, std::string_view prefix, std::string_view digits,
                  const format_spec& spec) {
    // An explicit alignment switches zero padding off. Otherwise the zeros go after sign and
    // prefix: -255 with "#08x" uses 5 characters of 8 and becomes "-0x000ff". The comparison with
    // used below keeps the unsigned subtraction from wrapping when the number is already wide
    // enough.
    if (spec.zero_pad && !spec.align && spec.width > 0) {
        std::size_t used = sign.size() + prefix.size() + digits.size();
        out.append(sign);
        out.append(prefix);
        if (used < static_cast<std::size_t>(spec.width)) out.append(static_cast<std::size_t>(spec.width) - used, '0');
        out.append(digits);
        return;
    }
    std::string whole;
    whole.reserve(sign.size() + prefix.size() + digits.size());
    whole.append(sign);
    whole.append(prefix);
    whole.append(digits);
    detail::pad(out, whole, spec, '>');
}

std::string_view sign_text(bool negative, char sign) {
    if (negative) return "-";
    if (sign == '+') return "+";
    if (sign == ' ') return " ";
    return "";
}

}  // namespace

void detail::format_unsigned(std::string& out, unsigned long long value, const format_spec& spec, bool negative) {
    int base = 10;
    std::string_view prefix;
    bool upper = false;
    switch (spec.type) {
        case 0:
        case 'd': break;
        case 'x': base = 16; prefix = "0x"; break;
        case 'X': base = 16; prefix = "0X"; upper = true; break;
        case 'o': base = 8; prefix = "0"; break;
        case 'b': base = 2; prefix = "0b"; break;
        case 'B': base = 2; prefix = "0B"; break;
        case 'c': {
            if (value > 0x7F) throw format_error("format: character out of range");
            char c = static_cast<char>(value);
            pad(out, std::string_view(&c, 1), spec, '<');
            return;
        }
        default: throw format_error(std::string("format: invalid type '") + spec.type + "' for an integer");
    }
    // Base 2 is the longest case, 64 digits for a 64-bit value, so to_chars has room enough and
    // its error code isn't tested.
    std::array<char, 72> buffer{};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, base);
    if (upper) {
        for (char* p = buffer.data(); p != result.ptr; ++p) {
            if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
        }
    }
    // Octal zero is already written as "0", so the prefix would only double it.
    if (!spec.alternate || (base == 8 && value == 0)) prefix = {};
    write_number(out, sign_text(negative, spec.sign), prefix,
                 std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())), spec);
}

void detail::format_signed(std::string& out, long long value, const format_spec& spec) {
    if (spec.type == 'c') {
        if (value < 0) throw format_error("format: character out of range");
        format_unsigned(out, static_cast<unsigned long long>(value), spec);
        return;
    }
    // Negating the lowest long long would overflow, so the subtraction is done unsigned, where
    // wrapping is defined: -5 converts to 2^64 - 5, and 0 minus that is 5.
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    format_unsigned(out, magnitude, spec, value < 0);
}

void detail::format_double(std::string& out, double value, const format_spec& spec) {
    // signbit also sees negative zero, which a comparison with 0 would miss: -0.0 gives "-0". The
    // digits are made from the magnitude, so that write_number can put zeros between sign and
    // digits.
    bool negative = std::signbit(value);
    double magnitude = std::fabs(value);
    std::array<char, 400> buffer{};
    char* end = buffer.data();
    char* limit = buffer.data() + buffer.size();
    bool upper = spec.type == 'F' || spec.type == 'E' || spec.type == 'G' || spec.type == 'A';
    if (std::isnan(value) || std::isinf(value)) {
        std::string_view text = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        format_spec no_zero = spec;
        // Keeps "05" from giving "00inf"; the fill is used instead, with two spaces before "inf".
        no_zero.zero_pad = false;
        write_number(out, sign_text(negative, spec.sign), "", text, no_zero);
        return;
    }
    std::to_chars_result result{};
    switch (spec.type) {
        case 0:
            result = spec.precision < 0
                         ? std::to_chars(end, limit, magnitude)
                         : std::to_chars(end, limit, magnitude, std::chars_format::general, spec.precision);
            break;
        case 'f':
        case 'F':
            result = std::to_chars(end, limit, magnitude, std::chars_format::fixed,
                                   spec.precision < 0 ? 6 : spec.precision);
            break;
        case 'e':
        case 'E':
            result = std::to_chars(end, limit, magnitude, std::chars_format::scientific,
                                   spec.precision < 0 ? 6 : spec.precision);
            break;
        case 'g':
        case 'G':
            result = std::to_chars(end, limit, magnitude, std::chars_format::general,
                                   spec.precision < 0 ? 6 : spec.precision);
            break;
        case 'a':
        case 'A':
            result = spec.precision < 0
                         ? std::to_chars(end, limit, magnitude, std::chars_format::hex)
                         : std::to_chars(end, limit, magnitude, std::chars_format::hex, spec.precision);
            break;
        default: throw format_error(std::string("format: invalid type '") + spec.type + "' for a floating-point value");
    }
    // A double can have 309 digits before the point. Fixed notation with the default 6 decimals
    // fits the 400 bytes, but a large value with a large precision may not.
    if (result.ec != std::errc()) throw format_error("format: floating-point value too long");
    if (upper) {
        for (char* p = buffer.data(); p != result.ptr; ++p) {
            if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
        }
    }
    write_number(out, sign_text(negative, spec.sign), "",
                 std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())), spec);
}

void detail::format_string(std::string& out, std::string_view value, const format_spec& spec) {
    if (spec.type != 0 && spec.type != 's') {
        throw format_error(std::string("format: invalid type '") + spec.type + "' for a string");
    }
    if (spec.precision >= 0) {
        // Precision cuts to that many code points.
        std::size_t i = 0;
        // i advances by whole sequences, so a character is never split: with precision 2, "h" and
        // a two-byte letter move i to 1 and then 3. A sequence cut off at the end can carry i past
        // the size, hence the min below.
        for (int n = 0; n < spec.precision && i < value.size(); ++n) {
            i += utf8_length(static_cast<unsigned char>(value[i]));
        }
        value = value.substr(0, std::min(i, value.size()));
    }
    pad(out, value, spec, '<');
}

void detail::format_pointer(std::string& out, const void* value, const format_spec& spec) {
    // The copy keeps width, fill and alignment but forces prefixed hexadecimal, so a null pointer
    // is written as "0x0".
    format_spec hex = spec;
    hex.type = 'x';
    hex.alternate = true;
    format_unsigned(out, reinterpret_cast<std::uintptr_t>(value), hex);
}

// fraction counts units of the last decimal: 5 with 3 fraction_digits is written as ".005". The
// time_point formatter floors to whole seconds, so fraction isn't negative for times before 1970
// either.
void detail::format_time(std::string& out, std::int64_t seconds, std::int64_t fraction, int fraction_digits,
                         const format_spec& spec) {
    std::string_view chrono = spec.chrono.empty() ? std::string_view("%F %T") : spec.chrono;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string text;
    auto two = [&](int v) {
        text.push_back(static_cast<char>('0' + v / 10 % 10));
        text.push_back(static_cast<char>('0' + v % 10));
    };
    auto seconds_with_fraction = [&] {
        two(tm.tm_sec);
        if (fraction_digits > 0) {
            text.push_back('.');
            std::string digits = std::to_string(fraction);
            if (digits.size() < static_cast<std::size_t>(fraction_digits)) {
                text.append(static_cast<std::size_t>(fraction_digits) - digits.size(), '0');
            }
            text.append(digits);
        }
    };
    auto date = [&] {
        // The sign is written apart from the digits so that the padding to four falls between
        // them: year -5 gives "-0005".
        long long year = tm.tm_year + 1900LL;
        std::string y = std::to_string(year < 0 ? -year : year);
        if (year < 0) text.push_back('-');
        if (y.size() < 4) text.append(4 - y.size(), '0');
        text.append(y);
        text.push_back('-');
        two(tm.tm_mon + 1);
        text.push_back('-');
        two(tm.tm_mday);
    };
    for (std::size_t i = 0; i < chrono.size(); ++i) {
        char c = chrono[i];
        if (c != '%') {
            text.push_back(c);
            continue;
        }
        if (++i == chrono.size()) throw format_error("format: '%' at the end of a time specification");
        switch (chrono[i]) {
            case 'F': date(); break;
            case 'T':
                two(tm.tm_hour);
                text.push_back(':');
                two(tm.tm_min);
                text.push_back(':');
                seconds_with_fraction();
                break;
            case 'Y': {
                std::string y = std::to_string(tm.tm_year + 1900);
                if (y.size() < 4) text.append(4 - y.size(), '0');
                text.append(y);
                break;
            }
            case 'm': two(tm.tm_mon + 1); break;
            case 'd': two(tm.tm_mday); break;
            case 'H': two(tm.tm_hour); break;
            case 'M': two(tm.tm_min); break;
            case 'S': seconds_with_fraction(); break;
            case 'R':
                two(tm.tm_hour);
                text.push_back(':');
                two(tm.tm_min);
                break;
            case 'Z': text.append("UTC"); break;
            case 'z': text.append("+0000"); break;
            case 'n': text.push_back('\n'); break;
            case 't': text.push_back('\t'); break;
            case '%': text.push_back('%'); break;
            default: throw format_error(std::string("format: unsupported time conversion '%") + chrono[i] + "'");
        }
    }
    // Reached only when the whole specification was understood, so a bad one appends nothing to
    // out.
    out.append(text);
}

void vformat_to(std::string& out, std::string_view pattern, const format_arg* args, std::size_t count,
                std::vector<text_span>* arguments) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '}') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '}') {
                out.push_back('}');
                ++i;
                continue;
            }
            throw format_error("format: unmatched '}' in the pattern");
        }
        if (c != '{') {
            // Copy the run of plain text in one go.
            std::size_t stop = pattern.find_first_of("{}", i);
            if (stop == std::string_view::npos) stop = pattern.size();
            out.append(pattern.substr(i, stop - i));
            // stop lies beyond i, because the character at i is no brace, so this can't wrap. The
            // loop's own ++i then lands on the brace or the end.
            i = stop - 1;
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
            out.push_back('{');
            ++i;
            continue;
        }
        std::size_t close = pattern.find('}', i + 1);
        if (close == std::string_view::npos) throw format_error("format: unmatched '{' in the pattern");
        std::string_view field = pattern.substr(i + 1, close - i - 1);
        std::string_view spec_text;
        // Splitting at the first colon leaves later ones in the specification: "{:%H:%M}" has an
        // empty index and the specification "%H:%M".
        if (auto colon = field.find(':'); colon != std::string_view::npos) {
            spec_text = field.substr(colon + 1);
            field = field.substr(0, colon);
        }
        // next advances for every field, even one with an explicit index that replaces it: in "{1}
        // {}" the second field takes argument 1 again.
        std::size_t index = next++;
        if (!field.empty()) {
            std::size_t k = 0;
            index = static_cast<std::size_t>(parse_number(field, k));
            if (k != field.size()) throw format_error("format: invalid argument index");
        }
        if (index >= count) throw format_error("format: argument index out of range");
        format_spec spec = parse_spec(spec_text);
        const std::size_t begin = out.size();
        args[index].write(out, args[index].value, spec);
        if (arguments != nullptr) {
            const format_arg& arg = args[index];
            if (!arg.verbatim) {
                // An argument that wrote nothing gets no span, so the spans recorded here are
                // never empty.
                if (out.size() > begin) arguments->push_back({begin, out.size(), arg.lines});
            } else if (arg.inner != nullptr) {
                // Padding moves the text: its spans are then taken as one, the whole field.
                const bool padded = out.size() - begin != static_cast<const marked*>(arg.value)->text.size();
                // The inner offsets count from the start of the marked text, so they hold only if
                // that text was written unchanged. A different size, from padding or from a
                // precision that cut it, leads to one span for the field, which has lines if any
                // inner span does.
                if (padded) {
                    const bool lines = std::any_of(arg.inner->begin(), arg.inner->end(),
                                                   [](const text_span& span) { return span.lines; });
                    arguments->push_back({begin, out.size(), lines});
                } else {
                    // Shifts each span to where the text now stands: with begin 10, an inner span
                    // from 2 to 5 becomes 12 to 15.
                    for (const text_span& span : *arg.inner)
                        arguments->push_back({begin + span.begin, begin + span.end, span.lines});
                }
            }
        }
        i = close;
    }
}

std::string vformat(std::string_view pattern, const format_arg* args, std::size_t count,
                    std::vector<text_span>* arguments) {
    std::string out;
    out.reserve(pattern.size() + 16 * count);
    vformat_to(out, pattern, args, count, arguments);
    return out;
}

}  // namespace ze::core::text
