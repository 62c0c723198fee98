#pragma once
// Binding a command line to a command: the parsed words become the command's arguments
// object ("options" plus one member per expected argument), or a rejection text that
// begins with a line feed and two spaces. Commands in argv mode get their words raw.
#include <string>
#include <vector>

#include "console/repl/command_builder.hpp"
#include "console/repl/line_parser.hpp"
#include "console/repl/value.hpp"

namespace ze::console::repl {

namespace utilities {

// The arguments of the command for the text after its name; extra (when a defined object)
// is merged in last. normalize runs the line through detail::normalize_pairs first.
value build_command_args(std::string line, const command_builder& builder, const value* extra, bool normalize);
// The same for words already cut.
value build_command_args(const std::vector<std::string>& words, const command_builder& builder, const value* extra);

}  // namespace utilities

namespace detail {

// The parser's configuration for the command: its flags that were typed as words of their own.
line_parser::options types_of(const command_builder& builder, const std::vector<std::string>& words);

// Binds the parsed object (with its "_" array) to the command's arguments and options.
value args_of(const value& parsed, const command_builder& builder, const value* extra);

}  // namespace detail

}  // namespace ze::console::repl
