#pragma once
// A named set of commands and sub-groups, selected by the first word of a command line.
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "console/cli/command.hpp"
#include "console/cli/io.hpp"

namespace ze::console::cli {

class group {
public:
    explicit group(std::string name) : name(std::move(name)) {}
    group(group&&) = default;
    group(const group&) = delete;
    group& operator=(const group&) = delete;
    ~group() = default;

    void add_command(command cmd);

    // The first direct sub-group whose name or one of whose aliases is word; null for none.
    group* find_group(std::string_view word) const;
    // The same among the group's own commands.
    const command* find_command(std::string_view word) const;

    // Dispatches words (those after the group's name) to a command or sub-group, or shows
    // help, or prints a completion script. Returns the exit code.
    int run(const std::vector<std::string>& words, const std::string& prog, const cli::io& io) const;

    static void print_error(std::ostream& out, std::string_view message);

    std::string name;
    std::string description;
    std::vector<std::string> aliases;
    // One command line may run several of the group's commands in turn.
    bool chain = false;
    std::vector<std::unique_ptr<command>> commands;
    std::vector<std::unique_ptr<group>> groups;
};

}  // namespace ze::console::cli
