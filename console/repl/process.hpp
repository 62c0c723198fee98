#pragma once
// Runs a callback in a forked child and waits for it: the shell's way of giving a whole
// command line a process of its own while the session survives whatever the line does.
#include <signal.h>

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

// Flushes the standard output and error, both the C++ streams and the C library's buffers.
void flush_standard_streams();

// Flushes the standard streams, leaves SIGINT and SIGQUIT to the child while it runs (the
// child gets their default actions), forks, runs body in the child and ends it with the
// body's status (1 when it throws; by SIGINT when the body's status is 130 because a
// program it waited for was interrupted), and reaps it.
run_result run(const std::function<std::int32_t()>& body);

}  // namespace ze::console::repl::process
