#include "core/text/utf8.hpp"

namespace ze::core::text {

utf8_sequence utf8_at(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {utf8_sequence::kind::character, 1};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong form
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {utf8_sequence::kind::invalid, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) return {utf8_sequence::kind::truncated, i};
        const unsigned char b = byte(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {utf8_sequence::kind::invalid, i};
    }
    return {utf8_sequence::kind::character, length};
}

}  // namespace ze::core::text
