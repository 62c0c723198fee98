#pragma once
// What a compiler, archiver or linker wrote, fit to be shown in a journal entry. Its
// lines quote sources and name files that a fetched dependency chose, so they are outside
// text like any other: shown, never obeyed, and never taken for pelk's own lines.
#include <string>
#include <string_view>
#include <vector>

namespace ze::pm {

// The output line by line in printable form (core/text/printable.hpp), its "file:line:"
// structure kept:
// - the colour sequences a compiler adds when asked to (SGR and erase-in-line) are
//   dropped; every other control byte is shown as "?";
// - a line feed inside one of the names the tool was given (its command line's words, and
//   the path after an option's letters such as -I or --sysroot=) is part of that name and
//   shown as "?", so a file named "a\nerror: x" stays on the tool's line;
// - a line that would read as one of pelk's own (reads_as_own_line) is indented by two
//   blanks.
std::string printable_tool_output(std::string_view output, const std::vector<std::string>& given);

// What a tool that failed wrote to its standard output and error, as
// printable_tool_output shows them; when it wrote nothing at all, how it ended instead:
// its exit status, or the signal that ended it (a status of 128 and the signal's number,
// as the runner gives it; the out-of-memory killer's SIGKILL leaves nothing else to go on).
std::string failed_tool_output(std::string_view out, std::string_view err, const std::vector<std::string>& given,
                               int status);

}  // namespace ze::pm
