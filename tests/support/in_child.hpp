#pragma once
// A test's body run in a child process of its own: for what the test's process must not
// do itself (drop its privileges, set a limit) or what it must measure apart (the peak
// memory of one operation).
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>

namespace ze::test {

// The body's result as the child's exit status (0 to 255); -1 when the child did not
// exit on its own, and 255 when the body threw.
inline int in_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        int status = 255;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace ze::test
