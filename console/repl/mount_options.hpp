#pragma once
// Mounting a command tree of the command-line framework in a session: every command and
// group becomes a session command under its name and all its alias spellings, with its
// arguments, options, help and completion, run by a caller's executor or in process.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/cli/command.hpp"
#include "console/cli/group.hpp"
#include "console/cli/option_base.hpp"
#include "console/repl/action_callback.hpp"
#include "console/repl/command_builder.hpp"
#include "console/repl/command_wrapper.hpp"

namespace ze::console::repl {

class repl;

struct mount_options {
    // Runs the words of a mounted command line (the command's primary spelling, then the
    // words typed after it) and completes the action callback. Empty: run in process.
    std::function<void(command_instance&, const std::vector<std::string>& words, action_callback)> execute;
    // Names of top-level nodes the caller skips (mounting itself never reads it).
    std::function<bool(std::string_view)> excluded;
    // Whether the value of the argument or option of that name is a file-system path.
    std::function<bool(std::string_view)> takes_path;
};

namespace detail {

// Each level: a node's name, then its aliases.
using mount_path = std::vector<std::vector<std::string>>;

void mount_command(repl& target, const cli::command& command, mount_path path, const mount_options& options);
void mount_group(repl& target, const cli::group& group, mount_path path, const mount_options& options);
command_builder& mount_route(repl& target, const cli::command& command, const mount_path& path,
                             const mount_options& options);
command_builder& mount_route(repl& target, const cli::group& group, const mount_path& path,
                             const mount_options& options);
// Every spelling of the node at the end of the path, the primary (names only) first.
std::vector<std::string> spellings(const mount_path& path);
option completion_option(const cli::option_base& framework_option, const mount_options& options);
// The builder's action form of a callback that completes through the action callback.
action_function adapt_action(std::function<void(command_instance&, value& arguments, action_callback)> f);

}  // namespace detail

}  // namespace ze::console::repl
