#pragma once
// The command-line parser: words after a command's name into a context.
#include <memory>
#include <string>
#include <vector>

#include "console/cli/argument_base.hpp"
#include "console/cli/context.hpp"
#include "console/cli/option_base.hpp"

namespace ze::console::cli::detail {

// Stores option defaults, the values of the words, argument defaults, surplus words
// (when allow_extra) and environment values into ctx, in that order. Throws usage_error
// with a one-line message for the first problem; what was stored before stays.
void parse_arguments(const std::vector<std::string>& words, const std::vector<std::unique_ptr<option_base>>& options,
                     const std::vector<std::unique_ptr<argument_base>>& arguments, context& ctx, bool allow_extra);

}  // namespace ze::console::cli::detail
