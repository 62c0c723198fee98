#pragma once
// The strict reader of command lines: shell-like splitting with errors for unclosed
// quotes, and words read against the command's definition (declared options only, values
// by the option's kind, no surplus positional words). Nothing is converted to numbers.
#include <string>
#include <string_view>
#include <vector>

#include "console/repl/command_builder.hpp"
#include "console/repl/value.hpp"

namespace ze::console::repl::strict {

struct split_result {
    std::vector<std::string> words;  // the words finished before any error
    std::string error;               // empty when the whole line was read
};

split_result split(std::string_view line);

// The arguments object of the command for the words, or a rejection text.
value parse(const std::vector<std::string>& words, const command_builder& builder);

namespace detail {
// Stores v under key in the options object, accumulating repeated values into an array.
void add(value_reference options, const std::string& key, value v);
// "\n  Invalid option: '<name>'. Showing Help:"
value invalid_option(const std::string& name);
// The key an option's value is stored under: its long name without "--no-" or "--",
// else its short name without the "-".
std::string key_of(const option& o);
}  // namespace detail

}  // namespace ze::console::repl::strict
