#include "console/repl/text.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "console/repl/codepoint_width_table.hpp"
#include "console/repl/grapheme_break_table.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"

namespace ze::console::repl {

namespace text {

namespace {

constexpr char escape = '\x1b';
// A terminal draws a character that follows a zero-width joiner into the cell before it
// (the people of a family emoji make one picture), but never an ASCII one.
constexpr std::uint32_t zero_width_joiner = 0x200D;

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The width of a code point of U+0080 or above, from the two-stage table.
inline int table_width(std::uint32_t codepoint) {
    if (codepoint >= 0x110000) return 1;
    const std::uint8_t packed = detail::width_block_data[detail::width_blocks[codepoint >> 8]][(codepoint & 0xFF) >> 2];
    return (packed >> ((codepoint & 3) * 2)) & 3;
}

constexpr std::uint64_t lane_ones = 0x0101010101010101ull;
constexpr std::uint64_t lane_highs = 0x8080808080808080ull;

// Of eight bytes, how many lead the word before the first non-ASCII byte, and how many
// of those are printable (0x20 to 0x7E): one column each.
struct ascii_prefix {
    std::size_t length;
    std::uint64_t columns;
};

ascii_prefix leading_ascii(std::uint64_t x) {
    const std::uint64_t high = x & lane_highs;
    const std::size_t length = high == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(high)) >> 3;
    const std::uint64_t low = x & ~lane_highs;
    // Per lane, with no carry into the next: the high bit says byte >= 0x20, and byte == 0x7F.
    const std::uint64_t at_least_space = (low + (0x80 - 0x20) * lane_ones) & lane_highs;
    const std::uint64_t is_delete = (low + lane_ones) & lane_highs;
    std::uint64_t printable = at_least_space & ~is_delete;
    if (length < 8) printable &= (std::uint64_t{1} << (8 * length)) - 1;
    // One bit per lane at bit 7: summed into the top byte by the multiplication.
    return {length, ((printable >> 7) * lane_ones) >> 56};
}

// The code point whose bytes start at p (before end), decoded leniently; length receives
// how many bytes it takes (at least 1).
inline std::uint32_t decode(const unsigned char* p, const unsigned char* end, std::size_t& length) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    const auto left = static_cast<std::size_t>(end - p);
    // By the lead byte's top five bits: 2, 3 or 4 for a lead byte, else 1 (a stray
    // continuation byte or 0xF8 to 0xFF, which stands for itself).
    static constexpr std::uint8_t lengths[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 4, 1};
    length = lengths[lead >> 3];
    if (left >= 4) {
        // Continuation bytes are not checked: their low six bits are taken as they are.
        const std::uint32_t b1 = p[1] & 0x3Fu, b2 = p[2] & 0x3Fu, b3 = p[3] & 0x3Fu;
        const std::uint32_t two = (lead & 0x1Fu) << 6 | b1;
        const std::uint32_t three = (lead & 0x0Fu) << 12 | b1 << 6 | b2;
        const std::uint32_t four = (lead & 0x07u) << 18 | b1 << 12 | b2 << 6 | b3;
        return length == 1 ? lead : length == 2 ? two : length == 3 ? three : four;
    }
    // Near the end a sequence cut short is decoded from the bytes that are there.
    length = std::min<std::size_t>(length, left);
    std::uint32_t codepoint = lead;
    if (length > 1) {
        codepoint = lead & (0xFFu >> (length + 1));
        for (std::size_t i = 1; i < length; ++i) codepoint = (codepoint << 6) | (p[i] & 0x3Fu);
    }
    return codepoint;
}

// The width of bytes without escape sequences, decoded leniently as UTF-8.
std::uint64_t measure(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    std::uint64_t columns = 0;
    while (p < end) {
        if (*p < 0x80 && end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            const auto prefix = leading_ascii(word);
            columns += prefix.columns;
            p += prefix.length;
            if (prefix.length == 8) continue;
        } else if (*p < 0x80) {
            columns += *p >= 0x20 && *p != 0x7F ? 1 : 0;
            ++p;
            continue;
        }
        // A run of code points from U+0080 on, p at its first byte.
        do {
            std::size_t length = 0;
            std::uint32_t codepoint = decode(p, end, length);
            p += length;
            if (codepoint == zero_width_joiner) [[unlikely]] {
                // The joiner takes no column, nor what it joins: further joiners and the
                // code point after them, when that is no ASCII.
                while (p < end && *p >= 0x80) {
                    codepoint = decode(p, end, length);
                    p += length;
                    if (codepoint != zero_width_joiner) break;
                }
                continue;
            }
            columns += static_cast<unsigned>(table_width(codepoint));
        } while (p < end && *p >= 0x80);
    }
    return columns;
}

// One unit of text at offset: a well-formed code point, or the bytes that are no UTF-8
// there (as long as one replacement character stands for them).
struct unit {
    std::size_t length;
    bool valid;
    std::uint32_t codepoint;  // when valid
};

unit unit_at(std::string_view text, std::size_t offset) {
    const core::text::utf8_sequence sequence = core::text::utf8_at(text.substr(offset));
    if (sequence.what != core::text::utf8_sequence::kind::character) return {sequence.length, false, 0};
    std::size_t length = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + offset);
    return {sequence.length, true, decode(p, p + sequence.length, length)};
}

// The start of the unit that ends at offset (offset > 0): the farthest start from which
// one unit reaches exactly there, as reading forward would have found it.
std::size_t previous_unit(std::string_view text, std::size_t offset) {
    for (std::size_t start = offset > 4 ? offset - 4 : 0; start + 1 < offset; ++start) {
        if (start + unit_at(text, start).length == offset) return start;
    }
    return offset - 1;
}

using detail::grapheme_class;

grapheme_class table_class(std::uint32_t codepoint) {
    if (codepoint >= 0x110000) return grapheme_class::other;
    const std::uint8_t packed =
        detail::grapheme_block_data[detail::grapheme_blocks[codepoint >> 8]][(codepoint & 0xFF) >> 1];
    return static_cast<grapheme_class>((packed >> ((codepoint & 1) * 4)) & 0xF);
}

// The class of a unit as the line is drawn: a control character, and bytes that are no
// UTF-8, show as U+FFFD, which takes marks like any letter.
grapheme_class class_of(const unit& u) {
    if (!u.valid || u.codepoint < 0x20 || (u.codepoint >= 0x7F && u.codepoint <= 0x9F)) return grapheme_class::other;
    return table_class(u.codepoint);
}

// What two neighbours alone say of a break between them. A joiner before a pictograph
// and a regional indicator after another need what came before as well: the joiner
// must follow a pictograph and its marks, and indicators pair from the first of a row.
enum class neighbours { part, joined, joiner_then_pictograph, indicator_pair };

neighbours neighbours_of(grapheme_class a, grapheme_class b) {
    using enum grapheme_class;
    if (a == cr && b == lf) return neighbours::joined;
    if (a == control || a == cr || a == lf || b == control || b == cr || b == lf) return neighbours::part;
    if (a == l && (b == l || b == v || b == lv || b == lvt)) return neighbours::joined;
    if ((a == lv || a == v) && (b == v || b == t)) return neighbours::joined;
    if ((a == lvt || a == t) && b == t) return neighbours::joined;
    if (b == extend || b == zwj || b == spacing_mark || a == prepend) return neighbours::joined;
    if (a == zwj && b == extended_pictographic) return neighbours::joiner_then_pictograph;
    if (a == regional_indicator && b == regional_indicator) return neighbours::indicator_pair;
    return neighbours::part;
}

// Whether a character starts at offset (0 < offset < size, on a unit's first byte).
bool starts_character(std::string_view text, std::size_t offset) {
    const std::size_t before = previous_unit(text, offset);
    switch (neighbours_of(class_of(unit_at(text, before)), class_of(unit_at(text, offset)))) {
        case neighbours::part: return true;
        case neighbours::joined: return false;
        case neighbours::joiner_then_pictograph:
            // Joined when a pictograph, and only marks after it, come before the joiner.
            for (std::size_t at = before; at > 0;) {
                at = previous_unit(text, at);
                const grapheme_class c = class_of(unit_at(text, at));
                if (c != grapheme_class::extend) return c != grapheme_class::extended_pictographic;
            }
            return true;
        case neighbours::indicator_pair: {
            // The indicator before closes a pair when an even number of them precede it.
            std::size_t row = 1;
            for (std::size_t at = before; at > 0; ++row) {
                at = previous_unit(text, at);
                if (class_of(unit_at(text, at)) != grapheme_class::regional_indicator) break;
            }
            return row % 2 == 0;
        }
    }
    return true;
}

}  // namespace

std::size_t next_character(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return text.size();
    const unit first = unit_at(text, offset);
    grapheme_class previous = class_of(first);
    // Read from a character's start: a pictograph and the marks after it, a joiner right
    // after those, and how many regional indicators stand in a row.
    bool pictograph = previous == grapheme_class::extended_pictographic;
    bool pictograph_joiner = false;
    std::size_t indicators = previous == grapheme_class::regional_indicator ? 1 : 0;
    offset += first.length;
    while (offset < text.size()) {
        const unit next = unit_at(text, offset);
        const grapheme_class c = class_of(next);
        switch (neighbours_of(previous, c)) {
            case neighbours::part: return offset;
            case neighbours::joined: break;
            case neighbours::joiner_then_pictograph:
                if (!pictograph_joiner) return offset;
                break;
            case neighbours::indicator_pair:
                if (indicators % 2 == 0) return offset;
                break;
        }
        pictograph_joiner = pictograph && c == grapheme_class::zwj;
        pictograph = c == grapheme_class::extended_pictographic || (pictograph && c == grapheme_class::extend);
        indicators = c == grapheme_class::regional_indicator ? indicators + 1 : 0;
        previous = c;
        offset += next.length;
    }
    return offset;
}

std::size_t previous_character(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    if (offset == 0) return 0;
    offset = previous_unit(text, offset);
    while (offset > 0 && !starts_character(text, offset)) offset = previous_unit(text, offset);
    return offset;
}

std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const auto c = static_cast<unsigned char>(text[offset]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
            ++offset;
            continue;
        }
        const unit u = unit_at(text, offset);
        const bool control = u.codepoint < 0x20 || (u.codepoint >= 0x7F && u.codepoint <= 0x9F);
        if (u.valid && !control) out.append(text.substr(offset, u.length));
        else out.append(core::text::replacement_character);
        offset += u.length;
    }
    return out;
}

int codepoint_width(std::uint32_t codepoint) {
    if (codepoint < 0x7F) return codepoint >= 0x20 ? 1 : 0;
    return table_width(codepoint);
}

int widest_width(std::uint32_t codepoint) {
    if (codepoint < 0x80) return codepoint_width(codepoint);
    if ((codepoint >= 0x0300 && codepoint <= 0x036F) || (codepoint >= 0xFE00 && codepoint <= 0xFE0F) ||
        codepoint == zero_width_joiner)
        return 0;
    return table_width(codepoint) == 0 ? 1 : 2;
}

std::string set_off(std::string_view text, std::uint64_t columns) {
    constexpr std::string_view indent = "  ";
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 4);
    std::uint64_t column = 0;
    for (std::size_t offset = 0; offset <= text.size();) {
        if (offset == text.size() || text[offset] == '\n') {
            if (column != 0 || offset < text.size()) out.push_back('\n');
            column = 0;
            ++offset;
            continue;
        }
        const unit u = unit_at(text, offset);
        const std::uint64_t w = u.valid ? static_cast<std::uint64_t>(widest_width(u.codepoint)) : 1;
        if (column == 0) {
            out += indent;
            column = indent.size();
        } else if (w != 0 && columns != 0 && column + w > columns && column > indent.size()) {
            out += '\n';
            out += indent;
            column = indent.size();
        }
        out.append(text.substr(offset, u.length));
        column += w;
        offset += u.length;
    }
    return out;
}

std::string elided(std::string_view text, std::uint64_t limit) {
    // The characters' offsets and widths, once.
    std::vector<std::pair<std::size_t, std::uint64_t>> characters;
    std::uint64_t total = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const unit u = unit_at(text, offset);
        const std::uint64_t w = u.valid ? static_cast<std::uint64_t>(widest_width(u.codepoint)) : 1;
        characters.emplace_back(offset, w);
        total += w;
        offset += u.length;
    }
    if (total <= limit) return std::string(text);
    constexpr std::string_view ellipsis = "\u2026";
    const std::uint64_t room = limit > 2 ? limit - 2 : 0;  // the ellipsis counted at its widest
    std::uint64_t head_width = 0;
    std::size_t head = 0;
    while (head < characters.size() && head_width + characters[head].second <= room / 2) head_width += characters[head++].second;
    std::uint64_t tail_width = 0;
    std::size_t tail = characters.size();
    while (tail > head && tail_width + characters[tail - 1].second <= room - head_width) tail_width += characters[--tail].second;
    std::string out(text.substr(0, head < characters.size() ? characters[head].first : text.size()));
    out += ellipsis;
    if (tail < characters.size()) out += text.substr(characters[tail].first);
    return out;
}

namespace detail {
std::uint64_t columns(std::string_view text) { return measure(text); }
}  // namespace detail

std::uint64_t width(std::string_view text) {
    if (std::memchr(text.data(), escape, text.size()) == nullptr) return measure(text);
    return measure(strip(text));
}

line_layout lay_out(std::string_view line, std::uint64_t columns, std::uint64_t cursor) {
    if (columns == 0) columns = 1;
    std::string stripped;
    if (std::memchr(line.data(), escape, line.size()) != nullptr) {
        stripped = strip(line);
        line = stripped;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const auto* end = p + line.size();
    line_layout out;
    std::uint64_t row = 0, column = 0, passed = 0;
    bool cursor_found = false;
    bool after_joiner = false;
    while (p < end) {
        std::size_t length = 0;
        const bool joined = after_joiner && *p >= 0x80;
        const std::uint32_t codepoint = decode(p, end, length);
        const std::uint64_t w = joined ? 0 : static_cast<std::uint64_t>(codepoint_width(codepoint));
        after_joiner = codepoint == zero_width_joiner;
        p += length;
        if (w == 0) continue;
        // A character that doesn't fit in what is left of the row starts the next one.
        const bool moves_on = column + w > columns && column > 0;
        if (!cursor_found && passed >= cursor) {
            out.cursor_row = moves_on ? row + 1 : row;
            out.cursor_column = moves_on ? 0 : column;
            cursor_found = true;
        }
        if (moves_on) {
            ++row;
            column = 0;
        }
        column += w;
        passed += w;
    }
    out.end_row = row;
    out.end_column = column;
    if (!cursor_found) {
        // After the last character: at the start of the next row when this one is full.
        out.cursor_row = column >= columns ? row + 1 : row;
        out.cursor_column = column >= columns ? 0 : column;
    }
    return out;
}

std::string strip(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t next = text.find(escape, i);
        if (next == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, next - i));
        i = next + 1;
        if (i == n) break;  // a lone ESC at the end
        const char kind = text[i++];
        if (kind == '[') {
            while (i < n) {
                const auto c = static_cast<unsigned char>(text[i++]);
                if (c >= 0x40 && c <= 0x7E) break;
            }
        } else if (kind == ']') {
            while (i < n) {
                const char c = text[i++];
                if (c == '\a') break;
                if (c == escape && i < n && text[i] == '\\') {
                    ++i;
                    break;
                }
            }
        }
        // Any other byte after ESC ends a two-byte escape, already skipped.
    }
    return out;
}

std::string wrap(std::string_view text, std::uint64_t limit) {
    if (limit == 0) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    bool first_line = true;
    auto finish = [&](const std::string& line) {
        if (!first_line) out += '\n';
        first_line = false;
        out += line;
    };
    std::size_t start = 0;
    while (true) {
        const std::size_t stop = std::min(text.find('\n', start), text.size());
        const std::string_view paragraph = text.substr(start, stop - start);
        std::string line;
        std::uint64_t line_width = 0;
        std::size_t word_start = 0;
        while (true) {
            const std::size_t word_stop = std::min(paragraph.find(' ', word_start), paragraph.size());
            const std::string_view word = paragraph.substr(word_start, word_stop - word_start);
            const std::uint64_t w = width(word);
            if (!line.empty()) {
                if (limit < line_width + w + 1) {
                    finish(line);
                    line.clear();
                    line_width = 0;
                } else {
                    line += ' ';
                    line_width += 1;
                }
            }
            line.append(word);
            line_width += w;
            if (word_stop == paragraph.size()) break;
            word_start = word_stop + 1;
        }
        finish(line);
        if (stop == text.size()) break;
        start = stop + 1;
    }
    return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t next = text.find(separator, start);
        if (next == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, next - start));
        start = next + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

std::string pad(std::string_view text, std::uint64_t columns, char fill) {
    std::string out(text);
    const std::uint64_t w = width(text);
    if (w < columns) out.append(columns - w, fill);
    return out;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && is_space(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string lower(std::string_view text) { return core::text::ascii_lower(text); }

}  // namespace text

namespace detail {

std::string strip_sgr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (text[i] == '\x1b' && i + 1 < n && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < n && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
            if (j < n && text[j] == 'm') {
                i = j + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace detail

namespace style {

std::string wrap(const char* opening, const char* closing, std::string_view text) {
    std::string out(opening);
    out.append(text);
    out.append(closing);
    return out;
}

}  // namespace style

}  // namespace ze::console::repl
