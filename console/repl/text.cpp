#include "console/repl/text.hpp"

#include <algorithm>
#include <cstring>

#include "console/repl/codepoint_width_table.hpp"

namespace ze::console::repl {

namespace text {

namespace {

constexpr char escape = '\x1b';

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Eight bytes that are all printable ASCII (0x20 to 0x7E) take one column each.
bool all_printable_ascii(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    if (x & highs) return false;
    const std::uint64_t below_space = (x - 0x20 * ones) & ~x & highs;
    const std::uint64_t y = x ^ (0x7F * ones);
    const std::uint64_t is_delete = (y - ones) & ~y & highs;
    return (below_space | is_delete) == 0;
}

// The width of bytes without escape sequences, decoded leniently as UTF-8.
std::uint64_t measure(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    std::uint64_t columns = 0;
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (all_printable_ascii(word)) {
                columns += 8;
                p += 8;
                continue;
            }
        }
        const unsigned char lead = *p;
        if (lead < 0x80) {
            columns += lead >= 0x20 && lead != 0x7F ? 1 : 0;
            ++p;
            continue;
        }
        std::size_t length = 0;
        if ((lead & 0xE0) == 0xC0) length = 2;
        else if ((lead & 0xF0) == 0xE0) length = 3;
        else if ((lead & 0xF8) == 0xF0) length = 4;
        if (length == 0) {  // a stray continuation byte or 0xF8 to 0xFF stands for itself
            columns += static_cast<unsigned>(codepoint_width(lead));
            ++p;
            continue;
        }
        // A sequence cut short by the end is decoded from the bytes that are there.
        const std::size_t k = std::min<std::size_t>(length, static_cast<std::size_t>(end - p));
        std::uint32_t codepoint = lead;
        if (k > 1) {
            codepoint = lead & (0xFFu >> (k + 1));
            for (std::size_t i = 1; i < k; ++i) codepoint = (codepoint << 6) | (p[i] & 0x3Fu);
        }
        columns += static_cast<unsigned>(codepoint_width(codepoint));
        p += k;
    }
    return columns;
}

}  // namespace

int codepoint_width(std::uint32_t codepoint) {
    if (codepoint < 0x7F) return codepoint >= 0x20 ? 1 : 0;
    const auto* begin = std::begin(detail::width_ranges);
    const auto* end = std::end(detail::width_ranges);
    // The first range that ends at or after the code point.
    const auto* it = std::lower_bound(begin, end, codepoint,
                                      [](const detail::width_range& r, std::uint32_t cp) { return r.last < cp; });
    return it != end && it->first <= codepoint ? static_cast<int>(it->width) : 1;
}

std::uint64_t width(std::string_view text) {
    if (std::memchr(text.data(), escape, text.size()) == nullptr) return measure(text);
    return measure(strip(text));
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

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    return out;
}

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
