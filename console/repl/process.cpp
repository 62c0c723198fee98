#include "console/repl/process.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "core/process/child_process.hpp"

namespace ze::console::repl::process {

void flush_standard_streams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

run_result run(const std::function<std::int32_t()>& body) {
    flush_standard_streams();
    std::optional<core::process::foreground_child> quiet(std::in_place);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        core::process::foreground_child::restore_in_child();
        // The command ends with the shell, however the shell ends (SIGKILL too): SIGTERM,
        // which the command's interruption catches to end what it started in turn. This
        // thread waits for the child, so it outlives it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
        if (::getppid() != parent) ::_exit(128 + SIGTERM);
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
        // As the interrupted program did: the caller tells an interrupt from a failure.
        if (status == 128 + SIGINT && core::process::foreground_child::child_interrupted()) ::raise(SIGINT);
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
