#pragma once
// From a typed line to the command that runs it: the line is cut at its pipe bars, and
// the longest run of leading words that names a command (by name, then by alias) wins;
// lines that name nothing go to the first catch-all command.
#include <memory>
#include <string>
#include <vector>

#include "console/repl/command_builder.hpp"

namespace ze::console::repl::utilities {

struct matched_command {
    std::shared_ptr<command_builder> command;  // none when nothing matched
    std::string args;                          // the words after the matched name
};

struct parsed_command {
    std::string command;                     // the first pipe part, trimmed
    std::shared_ptr<command_builder> match;  // the definition matched for it
    std::string match_args;
    std::vector<std::string> pipes;  // the further pipe parts, trimmed
};

using command_list = std::vector<std::shared_ptr<command_builder>>;

matched_command match_command(const std::string& line, const command_list& commands);

// Cuts the line at its pipe bars, matches the first part, and applies the matched
// command's parse hook once (whatever the hook throws propagates).
parsed_command parse_command(const std::string& line, const command_list& commands);

}  // namespace ze::console::repl::utilities
