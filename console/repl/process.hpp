#pragma once
// Runs a callback in a forked child and waits for it: the shell's way of giving a whole
// command line a process of its own while the session survives whatever the line does.
#include <cstdint>
#include <functional>

namespace ze::console::repl::process {

struct run_result {
    std::int32_t status = 0;
    std::int32_t signal = 0;  // 0 unless the child was killed by a signal
    bool started = true;      // false when no child could be created
    // The errno of a wait that failed for good: the child's status is unknown, status is 1.
    int wait_error = 0;
};

// Flushes the standard streams, ignores SIGINT and SIGQUIT while the child runs (the
// child gets their default actions), forks, runs body in the child and ends it with the
// body's status (1 when it throws), and reaps it.
run_result run(const std::function<std::int32_t()>& body);

}  // namespace ze::console::repl::process
