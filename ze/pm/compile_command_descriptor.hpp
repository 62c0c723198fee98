#pragma once
// One recorded compiler invocation; kept in memory only, never in descriptor JSON.
#include <string>
#include <vector>

namespace ze::pm {

struct compile_command_descriptor {
    std::string directory;               // working directory
    std::string command;                 // the arguments joined into one shell-quoted line
    std::string file;                    // the source compiled
    std::string output;                  // the file produced
    std::string out;                     // captured standard output
    std::string err;                     // captured standard error, or the failure text
    std::vector<std::string> arguments;  // program first

    bool operator==(const compile_command_descriptor&) const = default;
};

}  // namespace ze::pm
