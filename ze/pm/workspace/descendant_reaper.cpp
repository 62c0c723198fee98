#include "ze/pm/workspace/descendant_reaper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace ze::pm {
namespace {

// The reaper is a copy of a threaded program: only system calls from here on, nothing
// that allocates or takes a lock another thread may have held.

// Kills every process whose parent is `parent`, read from /proc/<id>/stat; how many.
int kill_children_of(pid_t parent) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    int killed = 0;
    alignas(8) char entries[8192];
    for (long size; (size = ::syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0;) {
        for (long offset = 0; offset < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] < '1' || name[0] > '9') continue;
            char path[64] = "/proc/";
            std::size_t at = 6;
            for (const char* c = name; *c != '\0' && at < 48; ++c) path[at++] = *c;
            for (const char* c = "/stat"; *c != '\0'; ++c) path[at++] = *c;
            path[at] = '\0';
            const int stat = ::open(path, O_RDONLY | O_CLOEXEC);
            if (stat < 0) continue;
            char text[512];
            const ssize_t got = ::read(stat, text, sizeof text - 1);
            ::close(stat);
            if (got <= 0) continue;
            // "id (name) state parent ...": the name may hold anything, and ends at the last ')'.
            const char* p = nullptr;
            for (ssize_t i = got - 1; i >= 0 && p == nullptr; --i) {
                if (text[i] == ')') p = text + i + 1;
            }
            text[got] = '\0';
            if (p == nullptr || p[0] != ' ' || p[1] == '\0' || p[2] != ' ') continue;
            p += 3;
            pid_t found_parent = 0;
            while (*p >= '0' && *p <= '9') found_parent = found_parent * 10 + (*p++ - '0');
            if (found_parent != parent) continue;
            pid_t id = 0;
            for (const char* c = name; *c >= '0' && *c <= '9'; ++c) id = id * 10 + (*c - '0');
            if (::kill(id, SIGKILL) == 0) ++killed;
        }
    }
    ::close(proc);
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
