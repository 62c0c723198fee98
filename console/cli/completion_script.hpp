#pragma once
// Completion scripts for bash, zsh and fish that complete the first word after the
// program's name with the names of a group's commands and sub-groups.
#include <string>
#include <string_view>

#include "console/cli/group.hpp"

namespace ze::console::cli {

// The script for shell ("bash", "zsh" or "fish"); throws usage_error for any other.
// Names and descriptions are quoted for the shell, so no text of the tree can run as
// code when the script is loaded or when it completes.
std::string generate_completion_script(const group& grp, std::string_view shell);

}  // namespace ze::console::cli
