#pragma once
// Small helpers shared by the benchmark programs.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/shell_command.hpp"

namespace ze::bench {

// The middle value (the upper one of an even count).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs a shell command and throws when it fails, so that the servers' destructors stop them.
inline void must(const std::string& command) {
    const auto result = ze::test::run_shell(command);
    if (result.status != 0) throw std::runtime_error("failed: " + command + "\n" + result.output);
}

}  // namespace ze::bench
