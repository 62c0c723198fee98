#include "core/text/printable.hpp"

#include <algorithm>

#include "core/text/utf8.hpp"

namespace ze::core::text {

namespace {

void append_printable(std::string& out, std::string_view text) {
    std::size_t i = 0;
    // The character shown last is one of another script or an emoji, which a joiner or a
    // variation selector may follow; after ASCII, at the start or after "?" they would
    // only hide themselves inside a word that reads as another one.
    bool after_joinable = false;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c < 0x20 || c == 0x7F ? '?' : text[i]);
            after_joinable = false;
            ++i;
            continue;
        }
        const utf8_sequence sequence = utf8_at(text.substr(i));
        if (sequence.what != utf8_sequence::kind::character) {
            // Each stray byte on its own.
            out.push_back('?');
            after_joinable = false;
            ++i;
            continue;
        }
        const std::string_view character = text.substr(i, sequence.length);
        const char32_t code_point = code_point_of(character);
        const bool shown = !is_c1_control(character) && !is_layout_control(character) &&
                           (!is_invisible(code_point) || (after_joinable && is_joining_invisible(code_point)));
        if (shown) out.append(character);
        else out.push_back('?');
        after_joinable = shown;
        i += sequence.length;
    }
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_printable(out, text);
    return out;
}

std::string printable_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        append_printable(out, text.substr(at, end - at));
        if (end < text.size()) out.push_back('\n');
        at = end + 1;
    }
    return out;
}

std::string printable(std::string_view text, const std::vector<text_span>& spans) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const text_span& span : spans) {
        if (span.begin < at || span.end < span.begin || span.end > text.size()) continue;
        out.append(text.substr(at, span.begin - at));
        const std::string_view value = text.substr(span.begin, span.end - span.begin);
        if (span.lines) out += printable_lines(value);
        else append_printable(out, value);
        at = span.end;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace ze::core::text
