#include "console/repl/process.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

namespace ze::console::repl::process {

ignored_interrupts::ignored_interrupts() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &int_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
}

ignored_interrupts::~ignored_interrupts() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
}

void flush_standard_streams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

run_result run(const std::function<std::int32_t()>& body) {
    flush_standard_streams();
    std::optional<ignored_interrupts> quiet(std::in_place);
    const pid_t child = ::fork();
    if (child == 0) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        ::sigaction(SIGINT, &standard, nullptr);
        ::sigaction(SIGQUIT, &standard, nullptr);
        std::int32_t status = 1;
        try {
            if (body) status = body();
        } catch (...) {
            status = 1;
        }
        flush_standard_streams();
        ::_exit(status & 0xFF);
    }
    if (child < 0) return {1, 0, false, 0};
    int wait_status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(child, &wait_status, 0);
    } while (reaped < 0 && errno == EINTR);
    const int wait_error = reaped < 0 ? errno : 0;
    quiet.reset();
    if (reaped < 0) return {1, 0, true, wait_error};
    if (WIFSIGNALED(wait_status)) return {128 + WTERMSIG(wait_status), WTERMSIG(wait_status), true, 0};
    return {WEXITSTATUS(wait_status), 0, true, 0};
}

}  // namespace ze::console::repl::process
