#pragma once
// A system out of processes, for a test: the body runs in a child process that can start
// no process or thread at all, so fork fails with EAGAIN as it does when the process table
// or the user's share of it is full. The limit binds only an unprivileged user, so a child
// of root first becomes nobody.
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace ze::test {

// The body's result as the child's exit status (0 to 124), -2 when the limit could not be
// put in place, or -1 when the child did not exit on its own.
inline int with_no_new_processes(const std::function<int()>& body) {
    constexpr int setup_failed = 125;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
            ::_exit(setup_failed);
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(setup_failed);
        // The limit must really bind (a process with CAP_SYS_RESOURCE ignores it).
        const pid_t probe = ::fork();
        if (probe == 0) ::_exit(0);
        if (probe > 0) {
            ::waitpid(probe, nullptr, 0);
            ::_exit(setup_failed);
        }
        // _exit: nothing of the test program's own exit runs in this crippled child.
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == setup_failed ? -2 : WEXITSTATUS(status);
}

}  // namespace ze::test
