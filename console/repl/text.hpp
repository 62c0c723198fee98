#pragma once
// Text laid out in terminal columns: display widths of UTF-8 text with its escape
// sequences left out, escape removal, word wrapping, and the small string helpers the
// session library uses. Everything here is pure and may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ze::console::repl {

namespace text {

// Columns one code point takes: 0, 1 or 2, as the C library's wcwidth has it in C.UTF-8
// where that is defined; control characters take 0.
int codepoint_width(std::uint32_t codepoint);

// Columns a code point may take at the terminal that draws it widest: terminals follow
// different versions of Unicode and settings (ambiguous characters wide, joined emoji
// drawn one by one), and a character that one of them doesn't know may be drawn as a box.
// Every character that is no ASCII takes 2, but those that take no column here, which
// take 1, and the combining accents, variation selectors and the zero-width joiner,
// which take none anywhere (the people of a family emoji take 2 each).
int widest_width(std::uint32_t codepoint);

// Text from outside (printable: no control character) laid out as rows that a terminal
// `columns` wide shows as they are: every row two blanks in, so that none of it starts a
// row, and ending by the width, characters counted at their widest; every row ends with a
// line feed. A width of 0 breaks no row.
std::string set_off(std::string_view text, std::uint64_t columns);

// The text, or when it is wider than `limit` columns counted at their widest, its start
// and its end with "…" between them, together no wider than that.
std::string elided(std::string_view text, std::uint64_t limit);

// Columns the text takes on a terminal, escape sequences left out: a character that
// follows a zero-width joiner shares the cell before it, except an ASCII one. Invalid
// UTF-8 is measured leniently byte by byte and never read past its end.
std::uint64_t width(std::string_view text);

// Where one line of text lands on a terminal `columns` wide, from the start of a row: the
// terminal wraps at the margin, and a character too wide for what is left of a row goes
// whole to the next row, leaving the last cell blank. Escape sequences take no room.
struct line_layout {
    std::uint64_t end_row = 0;        // the row of the last character
    std::uint64_t end_column = 0;     // the column after it: `columns` when that row is full
    std::uint64_t cursor_row = 0;     // where the cursor shows when it stands `cursor` columns
    std::uint64_t cursor_column = 0;  // into the text: on the character there, or past the end
};
line_layout lay_out(std::string_view line, std::uint64_t columns, std::uint64_t cursor);

// Where the character at (or before) a byte offset ends (begins). A character is what a
// reader takes for one: an extended grapheme cluster, so a letter with its accents, a
// Hangul syllable of jamo, emoji joined by zero-width joiners, a flag of two regional
// indicators. Bytes that are no UTF-8 make a character of their own, as long as one
// replacement character stands for them; a control character, drawn as that replacement
// character, is taken as one too.
std::size_t next_character(std::string_view text, std::size_t offset);
std::size_t previous_character(std::string_view text, std::size_t offset);

// The text as it may be drawn: every control character (C0, DEL, C1) and every run of
// bytes that are no UTF-8 becomes U+FFFD, so that nothing of it steers the terminal.
std::string visible(std::string_view text);

// The text without any terminal escape sequence (CSI, OSC, two-byte escapes).
std::string strip(std::string_view text);

// The text with line breaks put at spaces so that its lines fit width columns; a word
// wider than that stands alone on its line. A width of 0 returns the text unchanged.
std::string wrap(std::string_view text, std::uint64_t width);

// The pieces between separators; empty pieces are kept.
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// The text followed by fill bytes up to width columns.
std::string pad(std::string_view text, std::uint64_t width, char fill);
// The text without space, tab, line feed, vertical tab, form feed and carriage return at its ends.
std::string trim(std::string_view text);
// ASCII upper-case letters lowered; every other byte kept.
std::string lower(std::string_view text);

namespace detail {
// Columns of the text with its bytes all taken as text: escape sequences are measured,
// not removed (a prompt's typed line is shown as it is).
std::uint64_t columns(std::string_view text);
}  // namespace detail

}  // namespace text

namespace detail {
// The text without its colour and style (SGR) sequences; every other byte kept.
std::string strip_sgr(std::string_view text);
}  // namespace detail

namespace style {
// opening + text + closing, whatever the colour setting.
std::string wrap(const char* opening, const char* closing, std::string_view text);
}  // namespace style

}  // namespace ze::console::repl
