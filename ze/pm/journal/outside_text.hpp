#pragma once
// Text that pelk shows but did not write (a compiler's lines, an index's descriptions
// and names) set apart from pelk's own lines: whatever it holds, no line of it can be
// taken for one that pelk wrote.
#include <ostream>
#include <string>
#include <string_view>

namespace ze::pm {

// Whether the line, as a reader sees it at a terminal, begins as pelk's own lines do
// ("error: ", "warning: ", "debug: ", "Error: "): letters are compared as they look, in
// either case, whatever their script (a Cyrillic "е" is an "e", a full-width colon a
// colon), characters that take no column are left out, and a character that looks like
// no known letter may be any. In doubt, it does.
bool reads_as_own_line(std::string_view line);

// A text from outside shown on a line of its own: in printable form
// (core/text/printable.hpp), indented by two blanks, as the lines a compiler wrote are
// when they begin like pelk's.
std::string outside_line(std::string_view text);

// The line as it is, or indented by two blanks when it reads as one of pelk's own.
std::string indented_if_own(std::string line);

// A line from outside (printable already) as it is to be written to the stream: at a
// terminal, marked so that every row of it is set off (terminal_rows.hpp), whatever it
// looks like; elsewhere indented_if_own.
std::string outside_row(const std::ostream& stream, std::string line);
// A text from outside on a line of its own for the stream: at a terminal, marked so that
// every row of it is set off; elsewhere outside_line.
std::string outside_line(const std::ostream& stream, std::string_view text);

}  // namespace ze::pm
