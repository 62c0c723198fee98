#pragma once
// Help screens of commands and groups: a usage line, the wrapped description and
// two-column sections of arguments, options or commands.
#include <string>
#include <string_view>
#include <vector>

#include "console/cli/argument_base.hpp"
#include "console/cli/command.hpp"
#include "console/cli/group.hpp"
#include "console/cli/option_base.hpp"

namespace ze::console::cli {

// width 0 or less means the terminal's width. Every line ends in "\n".
std::string render_help(const command& cmd, const std::string& prog, int width);
std::string render_help(const group& grp, const std::string& prog, int width);

namespace detail {

// COLUMNS when it holds a positive number, else the window width of standard output,
// else 80.
int terminal_width();

// Greedy word wrap at the larger of width and 10; never returns an empty list.
std::vector<std::string> wrap_text(std::string_view text, int width);

// Fewer columns than this beside a name, and its text goes under it instead, indented
// by stacked_indent: a narrow window shows help as one column, never as a staircase.
inline constexpr int narrowest_beside = 20;
inline constexpr int stacked_indent = 6;
// Whether a text placed at the column in a window `width` wide goes under its name.
bool stacked(int column, int width);

// Appends "  ", left and right wrapped at column; left_length is left's length without
// escape sequences. Where the window leaves the right text too little room (stacked),
// it goes on the lines under left, wrapped to the width.
void append_two_column_row(std::string& out, const std::string& left, const std::string& right, int column, int width,
                           int left_length);

// " NAME [OPTIONAL] REST..." for the usage line.
std::string usage_arguments_fragment(const command& cmd);
// "-j, --jobs INTEGER"
std::string option_flag_display(const option_base& opt);
// " [choices: ...] [default: ...] [env: ...] [required]", each part where it applies.
std::string option_help_suffix(const option_base& opt);
std::string argument_help_suffix(const argument_base& arg);

}  // namespace detail
}  // namespace ze::console::cli
