#include "console/repl/process.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace ze::console::repl::process {

namespace {

void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

run_result run(const std::function<std::int32_t()>& body) {
    flush_all();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous_int {};
    struct sigaction previous_quit {};
    ::sigaction(SIGINT, &ignore, &previous_int);
    ::sigaction(SIGQUIT, &ignore, &previous_quit);
    const auto restore = [&] {
        ::sigaction(SIGINT, &previous_int, nullptr);
        ::sigaction(SIGQUIT, &previous_quit, nullptr);
    };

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
        flush_all();
        ::_exit(status & 0xFF);
    }
    if (child < 0) {
        restore();
        return {1, 0, false, 0};
    }
    int wait_status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(child, &wait_status, 0);
    } while (reaped < 0 && errno == EINTR);
    const int wait_error = reaped < 0 ? errno : 0;
    restore();
    if (reaped < 0) return {1, 0, true, wait_error};
    if (WIFSIGNALED(wait_status)) return {128 + WTERMSIG(wait_status), WTERMSIG(wait_status), true, 0};
    return {WEXITSTATUS(wait_status), 0, true, 0};
}

}  // namespace ze::console::repl::process
