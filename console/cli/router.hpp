#pragma once
// The command tree of a whole program, rooted in a group named after the program.
#include <string>

#include "console/cli/command.hpp"
#include "console/cli/group.hpp"

namespace ze::console::cli {

class router {
public:
    explicit router(std::string program_name) : root(std::move(program_name)) {}

    void add(command cmd);
    void add(group grp);

    group root;
};

}  // namespace ze::console::cli
