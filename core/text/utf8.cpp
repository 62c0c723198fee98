/*
 * Splits UTF-8 text into sequences and classifies what they hold, keeping no state between calls.
 * utf8_at measures and validates the sequence at the front; a caller cuts that many bytes off and
 * hands a well-formed one to code_point_of. The resulting number is what is_invisible looks up.
 * The decoder does no validation of its own, so that order matters.
 */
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
        // Left over are continuation bytes (0x80 to 0xBF), 0xC0 and 0xC1, which could only begin
        // overlong forms, and 0xF5 upwards, beyond U+10FFFF.
        return {utf8_sequence::kind::invalid, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // The end is tested before the byte is read. The length returned here and below is i, the
        // bytes accepted so far: E6 97 then "x" gives 2, leaving the "x" out.
        if (i >= text.size()) return {utf8_sequence::kind::truncated, i};
        const unsigned char b = byte(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {utf8_sequence::kind::invalid, i};
    }
    return {utf8_sequence::kind::character, length};
}

char32_t code_point_of(std::string_view character) {
    if (character.empty()) return 0;
    const auto lead = static_cast<unsigned char>(character[0]);
    if (lead < 0x80 || character.size() == 1) return lead;
    // The mask strips the length marker from the lead: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    char32_t code_point = lead & (0xFFu >> (character.size() + 1));
    for (std::size_t i = 1; i < character.size(); ++i) {
        code_point = (code_point << 6) | (static_cast<unsigned char>(character[i]) & 0x3Fu);
    }
    return code_point;
}

bool is_invisible(char32_t c) {
    if (c < 0xAD) return false;
    // Cf and the rest of Default_Ignorable_Code_Point, in order.
    struct range {
        char32_t first;
        char32_t last;
    };
    static constexpr range ranges[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const range& r : ranges) {
        // Stopping early relies on the table being ascending without overlaps; a range added out
        // of order could be missed.
        if (c < r.first) return false;
        if (c <= r.last) return true;
    }
    return false;
}

}  // namespace ze::core::text
