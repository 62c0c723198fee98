#pragma once
// The streams and settings one run of a command line works with.
#include <ostream>
#include <stop_token>

namespace ze::console::cli {

struct io {
    std::ostream* out = nullptr;  // results, help, completion scripts; not owned
    std::ostream* err = nullptr;  // error lines; not owned
    std::stop_token stop;         // carried to the action, never acted on here
    int width = 0;                // help wrap width; 0 or less: the terminal's
};

}  // namespace ze::console::cli
