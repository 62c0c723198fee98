#include "core/serialization/detail/json_text.hpp"

#include <array>

#include "core/text/utf8.hpp"

namespace ze::core::serialization::detail {

namespace {

void append_code_escape(std::string& out, unsigned code) {
    static constexpr char hex[] = "0123456789abcdef";
    const char u[6] = {'\\', 'u', hex[(code >> 12) & 15], hex[(code >> 8) & 15], hex[(code >> 4) & 15], hex[code & 15]};
    out.append(u, sizeof u);
}

// The bytes a literal can't hold as they are: controls, quote, backslash and all that
// isn't ASCII (looked at as UTF-8). One look-up a byte over the long plain stretches of
// paths and command lines.
constexpr auto plain_bytes = [] {
    std::array<bool, 256> plain{};
    for (unsigned c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
}();

}  // namespace

void append_quoted(std::string& out, std::string_view text, control_letters letters, bool replace_invalid) {
    const bool backspace_formfeed = letters == control_letters::with_backspace_formfeed;
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (plain_bytes[c]) continue;
        if (c >= 0x80) {
            const core::text::utf8_sequence sequence = core::text::utf8_at(text.substr(i));
            if (sequence.what == core::text::utf8_sequence::kind::character) {
                const std::string_view character = text.substr(i, sequence.length);
                if (core::text::is_c1_control(character)) {
                    // U+0080 to U+009F: C2 and the code point's own value.
                    out.append(text.data() + run, i - run);
                    append_code_escape(out, static_cast<unsigned char>(text[i + 1]));
                    run = i + 2;
                    ++i;
                } else if (core::text::is_layout_control(character) ||
                           core::text::is_invisible(core::text::code_point_of(character))) {
                    // Shown as its escape, so that what a reader sees is what the text holds;
                    // above U+FFFF as a surrogate pair.
                    out.append(text.data() + run, i - run);
                    const char32_t code = core::text::code_point_of(character);
                    if (code > 0xFFFF) {
                        append_code_escape(out, 0xD800u + ((code - 0x10000u) >> 10));
                        append_code_escape(out, 0xDC00u + ((code - 0x10000u) & 0x3FFu));
                    } else {
                        append_code_escape(out, code);
                    }
                    run = i + sequence.length;
                    i += sequence.length - 1;
                } else {
                    i += sequence.length - 1;
                }
            } else if (replace_invalid) {
                out.append(text.data() + run, i - run);
                out.append(core::text::replacement_character);
                run = i + sequence.length;
                i += sequence.length - 1;
            }
            continue;
        }
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\b':
                if (backspace_formfeed) out += "\\b";
                else append_code_escape(out, c);
                break;
            case '\f':
                if (backspace_formfeed) out += "\\f";
                else append_code_escape(out, c);
                break;
            default: append_code_escape(out, c);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

}  // namespace ze::core::serialization::detail
