#pragma once
// A full disk, for a test: the body runs in a child process whose files can't grow past
// a number of bytes (a write beyond fails with EFBIG, as one on a full disk fails).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace ze::test {

// The body's result as the child's exit status (0 to 255), or -1 when the child did not
// exit on its own.
inline int with_file_size_limit(rlim_t bytes, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace ze::test
