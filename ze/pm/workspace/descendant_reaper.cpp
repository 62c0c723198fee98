#include "ze/pm/workspace/descendant_reaper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "core/process/process_status.hpp"

namespace ze::pm {
namespace {

// The reaper is a copy of a threaded program: only system calls from here on, nothing
// that allocates or takes a lock another thread may have held.

// Kills every process whose parent is `parent`; how many.
int kill_children_of(pid_t parent) {
    int killed = 0;
    core::process::process_status::each([&](const core::process::process_status& status) {
        if (status.parent == parent && ::kill(status.id, SIGKILL) == 0) ++killed;
    });
    return killed;
}

[[noreturn]] void reap(pid_t program) {
    // Nothing of the caller's stays open here: not its output, which the program's end
    // and its leftovers' are to close, nor anything it inherited.
    ::syscall(SYS_close_range, 0U, ~0U, 0U);
    int program_status = 0;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) ::_exit(126);  // it can't be gone unseen
        if (ended != program) continue;  // an orphan that ended meanwhile
        program_status = status;
        break;
    }
    // Every process the program started is a child of ours by now or a descendant of
    // one: the children are killed, and what they leave comes to us, until none is left.
    for (;;) {
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (ended < 0 && errno == ECHILD) break;
        if (kill_children_of(::getpid()) > 0) {
            while (::waitpid(-1, &status, 0) < 0 && errno == EINTR) {
            }
        } else {
            // One just became ours, not listed yet.
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    ::_exit(WIFSIGNALED(program_status) ? 128 + WTERMSIG(program_status) : WEXITSTATUS(program_status));
}

}  // namespace

void descendant_reaper::split_in_child() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) throw std::runtime_error("cannot reap what it leaves");
    const pid_t reaper = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) throw std::runtime_error("cannot fork");
    if (program > 0) reap(program);
    // The program ends with the reaper, which ends with us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != reaper) ::_exit(126);
}

}  // namespace ze::pm
