#pragma once
// A command-line context that prints into strings, for tests that read what it printed.
#include <sstream>

#include "console/cli/context.hpp"

namespace ze::test {

struct fresh_context {
    std::ostringstream out, err;
    ze::console::cli::context ctx{ze::console::cli::io{&out, &err, {}, 0}};
};

}  // namespace ze::test
