#include "ze/pm/journal/outside_text.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "console/repl/text.hpp"
#include "core/log/journal_entry.hpp"
#include "core/text/printable.hpp"
#include "core/text/utf8.hpp"
#include "ze/pm/journal/console_journal_serializer.hpp"
#include "ze/pm/journal/terminal_rows.hpp"

namespace ze::pm {

namespace {

// A character that a reader could take for any letter: no likeness of it is known.
constexpr char unknown = '\x01';

// What a reader sees in the Latin letters with marks of U+00C0 to U+017F: the letter
// without them ('?' where there is none, as for a ligature).
constexpr std::string_view latin_letters =
    "aaaaaa?ceeeeiiiidnoooooxouuuuypbaaaaaa?ceeeeiiiidnooooo?ouuuuypy"
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii??jjkkkllllllllllnnnnnnnnnoooooo??rrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";

struct likeness {
    char32_t code_point;
    char letter;
};

// Characters of other scripts drawn like a Latin letter, a blank or a colon, in the order
// of their code points.
constexpr likeness look_alikes[] = {
    {0x00A0, ' '}, {0x01DD, 'e'}, {0x0237, 'j'}, {0x0251, 'a'}, {0x0259, 'e'}, {0x025B, 'e'}, {0x0261, 'g'},
    {0x0262, 'g'}, {0x0269, 'i'}, {0x026A, 'i'}, {0x0274, 'n'}, {0x0280, 'r'}, {0x028F, 'y'}, {0x0299, 'b'},
    {0x029C, 'h'}, {0x029F, 'l'}, {0x02D0, ':'}, {0x02F8, ':'}, {0x037F, 'j'}, {0x0386, 'a'}, {0x0388, 'e'},
    {0x038A, 'i'}, {0x038C, 'o'}, {0x0390, 'i'}, {0x0391, 'a'}, {0x0392, 'b'}, {0x0395, 'e'}, {0x0396, 'z'},
    {0x0397, 'h'}, {0x0399, 'i'}, {0x039A, 'k'}, {0x039C, 'm'}, {0x039D, 'n'}, {0x039F, 'o'}, {0x03A1, 'p'},
    {0x03A4, 't'}, {0x03A5, 'y'}, {0x03A7, 'x'}, {0x03AC, 'a'}, {0x03AD, 'e'}, {0x03AF, 'i'}, {0x03B0, 'u'},
    {0x03B1, 'a'}, {0x03B3, 'y'}, {0x03B5, 'e'}, {0x03B7, 'n'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BC, 'u'},
    {0x03BD, 'v'}, {0x03BF, 'o'}, {0x03C1, 'p'}, {0x03C4, 't'}, {0x03C5, 'u'}, {0x03C7, 'x'}, {0x03C9, 'w'},
    {0x03CA, 'i'}, {0x03CB, 'u'}, {0x03CC, 'o'}, {0x03CD, 'u'}, {0x03CE, 'w'}, {0x03F2, 'c'}, {0x03F3, 'j'},
    {0x03F5, 'e'}, {0x03F9, 'c'}, {0x0400, 'e'}, {0x0401, 'e'}, {0x0404, 'e'}, {0x0405, 's'}, {0x0406, 'i'},
    {0x0407, 'i'}, {0x0408, 'j'}, {0x0410, 'a'}, {0x0412, 'b'}, {0x0415, 'e'}, {0x041A, 'k'}, {0x041C, 'm'},
    {0x041D, 'h'}, {0x041E, 'o'}, {0x0420, 'p'}, {0x0421, 'c'}, {0x0422, 't'}, {0x0423, 'y'}, {0x0425, 'x'},
    {0x042C, 'b'}, {0x0430, 'a'}, {0x0432, 'b'}, {0x0433, 'r'}, {0x0435, 'e'}, {0x043A, 'k'}, {0x043C, 'm'},
    {0x043D, 'h'}, {0x043E, 'o'}, {0x043F, 'n'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0442, 't'}, {0x0443, 'y'},
    {0x0445, 'x'}, {0x044C, 'b'}, {0x0450, 'e'}, {0x0451, 'e'}, {0x0454, 'e'}, {0x0455, 's'}, {0x0456, 'i'},
    {0x0457, 'i'}, {0x0458, 'j'}, {0x0460, 'w'}, {0x0461, 'w'}, {0x0474, 'v'}, {0x0475, 'v'}, {0x0490, 'r'},
    {0x0491, 'r'}, {0x04AE, 'y'}, {0x04AF, 'y'}, {0x04BA, 'h'}, {0x04BB, 'h'}, {0x04C0, 'l'}, {0x04CF, 'l'},
    {0x0500, 'd'}, {0x0501, 'd'}, {0x051A, 'q'}, {0x051B, 'q'}, {0x051C, 'w'}, {0x051D, 'w'}, {0x0555, 'o'},
    {0x0561, 'w'}, {0x0570, 'h'}, {0x0578, 'n'}, {0x057D, 'u'}, {0x0581, 'g'}, {0x0585, 'o'}, {0x0589, ':'},
    {0x05C3, ':'}, {0x0703, ':'}, {0x0704, ':'}, {0x0903, ':'}, {0x0A83, ':'}, {0x1361, ':'}, {0x1680, ' '},
    {0x16EC, ':'}, {0x1803, ':'}, {0x1809, ':'}, {0x1D00, 'a'}, {0x1D04, 'c'}, {0x1D05, 'd'}, {0x1D07, 'e'},
    {0x1D0A, 'j'}, {0x1D0B, 'k'}, {0x1D0D, 'm'}, {0x1D0F, 'o'}, {0x1D18, 'p'}, {0x1D1B, 't'}, {0x1D1C, 'u'},
    {0x1D20, 'v'}, {0x1D21, 'w'}, {0x1D22, 'z'}, {0x2000, ' '}, {0x2001, ' '}, {0x2002, ' '}, {0x2003, ' '},
    {0x2004, ' '}, {0x2005, ' '}, {0x2006, ' '}, {0x2007, ' '}, {0x2008, ' '}, {0x2009, ' '}, {0x200A, ' '},
    {0x202F, ' '}, {0x205A, ':'}, {0x205F, ' '}, {0x2102, 'c'}, {0x210A, 'g'}, {0x210B, 'h'}, {0x210C, 'h'},
    {0x210D, 'h'}, {0x210E, 'h'}, {0x2110, 'i'}, {0x2111, 'i'}, {0x2112, 'l'}, {0x2113, 'l'}, {0x2115, 'n'},
    {0x2119, 'p'}, {0x211A, 'q'}, {0x211B, 'r'}, {0x211C, 'r'}, {0x211D, 'r'}, {0x2124, 'z'}, {0x2128, 'z'},
    {0x212A, 'k'}, {0x212B, 'a'}, {0x212C, 'b'}, {0x212D, 'c'}, {0x212E, 'e'}, {0x212F, 'e'}, {0x2130, 'e'},
    {0x2131, 'f'}, {0x2133, 'm'}, {0x2134, 'o'}, {0x2139, 'i'}, {0x2145, 'd'}, {0x2146, 'd'}, {0x2147, 'e'},
    {0x2148, 'i'}, {0x2149, 'j'}, {0x2160, 'i'}, {0x2164, 'v'}, {0x2169, 'x'}, {0x216C, 'l'}, {0x216D, 'c'},
    {0x216E, 'd'}, {0x216F, 'm'}, {0x2170, 'i'}, {0x2174, 'v'}, {0x2179, 'x'}, {0x217C, 'l'}, {0x217D, 'c'},
    {0x217E, 'd'}, {0x217F, 'm'}, {0x2236, ':'}, {0x2800, ' '}, {0x3000, ' '}, {0x3164, ' '}, {0xA4FD, ':'},
    {0xA731, 's'}, {0xA789, ':'}, {0xFE13, ':'}, {0xFE30, ':'}, {0xFE55, ':'}, {0xFFA0, ' '},
};

// An ASCII character (letters lowered), or unknown, for a character that takes columns.
char as_read(char32_t code_point) {
    if (code_point < 0x80) return code_point >= 'A' && code_point <= 'Z' ? static_cast<char>(code_point + 0x20)
                                                                        : static_cast<char>(code_point);
    if (code_point >= 0xC0 && code_point < 0xC0 + latin_letters.size()) {
        const char letter = latin_letters[code_point - 0xC0];
        return letter == '?' ? unknown : letter;
    }
    // Full-width forms of ASCII.
    if (code_point >= 0xFF01 && code_point <= 0xFF5E) return as_read(code_point - 0xFEE0);
    // Letters in circles and in parentheses.
    if (code_point >= 0x249C && code_point <= 0x24B5) return static_cast<char>('a' + (code_point - 0x249C));
    if (code_point >= 0x24B6 && code_point <= 0x24E9) return static_cast<char>('a' + (code_point - 0x24B6) % 26);
    // Mathematical letters: bold, italic, script, fraktur... each alphabet A to Z, a to z.
    if (code_point >= 0x1D400 && code_point <= 0x1D6A3) return static_cast<char>('a' + (code_point - 0x1D400) % 52 % 26);
    if (code_point >= 0x1D7CE && code_point <= 0x1D7FF) return static_cast<char>('0' + (code_point - 0x1D7CE) % 10);
    const auto* found = std::lower_bound(std::begin(look_alikes), std::end(look_alikes), code_point,
                                         [](const likeness& l, char32_t c) { return l.code_point < c; });
    if (found != std::end(look_alikes) && found->code_point == code_point) return found->letter;
    return unknown;
}

// The first characters of the line as a reader takes them (those that take no column
// left out), up to `count` of them.
std::string read_start(std::string_view line, std::size_t count) {
    std::string read;
    for (std::size_t at = 0; at < line.size() && read.size() < count;) {
        const core::text::utf8_sequence sequence = core::text::utf8_at(line.substr(at));
        if (sequence.what != core::text::utf8_sequence::kind::character) {
            read.push_back('?');  // shown as a replacement character
        } else {
            const char32_t code_point = core::text::code_point_of(line.substr(at, sequence.length));
            if (code_point < 0x20 || code_point == 0x7F) read.push_back('?');
            else if (code_point < 0x80 || console::repl::text::codepoint_width(code_point) != 0) read.push_back(as_read(code_point));
        }
        at += sequence.length;
    }
    return read;
}

// Whether the start reads as the word and a colon: every letter the word's or one of no
// known likeness, and then a colon; or the word itself and then a character of no known
// likeness, which may be drawn as a colon.
bool reads_as(std::string_view start, std::string_view word) {
    if (start.size() <= word.size()) return false;
    bool exact = true;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (start[i] == word[i]) continue;
        if (start[i] != unknown) return false;
        exact = false;
    }
    const char after = start[word.size()];
    return after == ':' || (exact && after == unknown);
}

}  // namespace

bool reads_as_own_line(std::string_view line) {
    using ze::core::log::journal_level;
    // Each prefix pelk begins a line with ("error: ", "warning: ", "debug: ", and the
    // command-line framework's "Error: "), by its word.
    const std::array<std::string_view, 3> prefixes = {console_journal_serializer::prefix(journal_level::error),
                                                     console_journal_serializer::prefix(journal_level::warn),
                                                     console_journal_serializer::prefix(journal_level::debug)};
    const std::string start = read_start(line, 8);
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) {
        return reads_as(start, prefix.substr(0, prefix.find(':')));
    });
}

std::string indented_if_own(std::string line) {
    if (reads_as_own_line(line)) line.insert(0, "  ");
    return line;
}

std::string outside_line(std::string_view text) { return "  " + core::text::printable(text); }

std::string outside_row(const std::ostream& stream, std::string line) {
    if (lays_out_rows(stream)) return outside_for(stream, line);
    return indented_if_own(std::move(line));
}

std::string outside_line(const std::ostream& stream, std::string_view text) {
    if (lays_out_rows(stream)) return outside_for(stream, core::text::printable(text));
    return outside_line(text);
}

}  // namespace ze::pm
