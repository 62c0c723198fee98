#include "ze/pm/workspace/descendant_reaper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// What wakes the reaper when its parent is gone; which one does not matter, since the
// parent's end is read from getppid, not from the signal.
constexpr int parent_gone_signal = SIGHUP;

// What the reaper ended, in its own copy of this memory: the report, and the ids counted
// in it, since one killed a moment ago may still be listed running. Beyond the list's
// room, an id counts each time it is met.
descendant_reaper::report ended_report;
constexpr int counted_room = 4096;
pid_t counted[counted_room];
int counted_size = 0;

void count_ended(const core::process::process_status& status) {
    for (int i = 0; i < counted_size; ++i) {
        if (counted[i] == status.id) return;
    }
    if (counted_size < counted_room) counted[counted_size++] = status.id;
    if (ended_report.ended++ == 0) ended_report.first = status.name;
}

// Kills every process whose parent is `parent`; how many.
int kill_children_of(pid_t parent) {
    int killed = 0;
    core::process::process_status::each([&](const core::process::process_status& status) {
        if (status.parent != parent || ::kill(status.id, SIGKILL) != 0) return;
        ++killed;
        if (!status.ended()) count_ended(status);
    });
    return killed;
}

// Every process the program started is a child of ours by now or a descendant of one:
// the children are killed, and what they leave comes to us, until none is left.
void end_descendants() {
    for (;;) {
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (ended < 0 && errno == ECHILD) return;
        if (kill_children_of(::getpid()) > 0) {
            while (::waitpid(-1, &status, 0) < 0 && errno == EINTR) {
            }
        } else {
            // One just became ours, not listed yet.
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

// Ends as the program did: its exit code, or the signal that ended it (so that a caller
// waiting for us tells a program ended by Ctrl-C from one that failed).
[[noreturn]] void end_as(int program_status) {
    if (!WIFSIGNALED(program_status)) ::_exit(WEXITSTATUS(program_status));
    const int signal = WTERMSIG(program_status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signal, &standard, nullptr);
    ::kill(::getpid(), signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // A signal that does not end a process by default (SIGCHLD, SIGCONT...).
    ::_exit(128 + signal);
}

// Writes the report where the caller reads it, when it gave a place.
void report_write(int report_to) {
    if (report_to < 0) return;
    while (::write(report_to, &ended_report, sizeof ended_report) < 0 && errno == EINTR) {
    }
}

bool not_before(const timespec& time, const timespec& deadline) {
    return time.tv_sec > deadline.tv_sec || (time.tv_sec == deadline.tv_sec && time.tv_nsec >= deadline.tv_nsec);
}

// What is left until the deadline; nothing once it has passed.
bool time_left(const timespec& deadline, timespec& left) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (not_before(now, deadline)) return false;
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1'000'000'000;
        --left.tv_sec;
    }
    return true;
}

// The limit has passed: the program ends first, then everything it started, and the
// reaper says so by its status.
[[noreturn]] void end_at_limit(pid_t program, int report_to) {
    ::kill(program, SIGKILL);
    int status = 0;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    end_descendants();
    report_write(report_to);
    ::_exit(descendant_reaper::timed_out);
}

// deadline: on the monotonic clock; a zero time for none.
[[noreturn]] void reap(pid_t program, pid_t parent, int report_to, const timespec& deadline) {
    const bool limited = deadline.tv_sec != 0 || deadline.tv_nsec != 0;
    // Nothing of the caller's stays open here: not its output, which the program's end
    // and its leftovers' are to close, nor anything it inherited; only where the report
    // goes.
    if (report_to < 0) {
        ::syscall(SYS_close_range, 0U, ~0U, 0U);
    } else {
        if (report_to > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(report_to - 1), 0U);
        ::syscall(SYS_close_range, static_cast<unsigned>(report_to + 1), ~0U, 0U);
    }
    // Every signal is held, so none ends us before the program: what is sent to its
    // group is its own to act on. The program's ends and the parent's are waited for.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    sigset_t awaited;
    sigemptyset(&awaited);
    sigaddset(&awaited, SIGCHLD);
    sigaddset(&awaited, parent_gone_signal);
    ::prctl(PR_SET_PDEATHSIG, parent_gone_signal, 0, 0, 0);
    for (;;) {
        // The parent is gone (the signal may have come before it was asked for): what
        // the program started ends now, the program first.
        if (::getppid() != parent) {
            end_descendants();
            ::_exit(128 + SIGKILL);
        }
        for (;;) {
            int status = 0;
            const pid_t ended = ::waitpid(-1, &status, WNOHANG);
            if (ended == program) {
                end_descendants();
                report_write(report_to);
                end_as(status);
            }
            if (ended < 0 && errno == EINTR) continue;
            if (ended < 0) ::_exit(126);  // it can't be gone unseen
            if (ended == 0) break;
            // An orphan that ended meanwhile: reaped, and the next one looked for.
        }
        siginfo_t info{};
        if (limited) {
            timespec left{};
            if (!time_left(deadline, left)) end_at_limit(program, report_to);
            // Woken by a signal or by the deadline, which the loop's next turn finds passed
            // once it has found no end of the program.
            ::sigtimedwait(&awaited, &info, &left);
            continue;
        }
        while (::sigwaitinfo(&awaited, &info) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

void descendant_reaper::split_in_child(int report_to, std::int64_t limit_milliseconds) {
    // Counted from here, before the program is even started.
    timespec deadline{};
    if (limit_milliseconds > 0) {
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(limit_milliseconds / 1000);
        deadline.tv_nsec += static_cast<long>(limit_milliseconds % 1000) * 1'000'000;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) throw std::runtime_error("cannot reap what it leaves");
    const pid_t parent = ::getppid();
    const pid_t reaper = ::getpid();
    // Held from before the split, so that no signal to the group ends the reaper before
    // it holds them itself.
    sigset_t all, before;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &before);
    // An ignored SIGCHLD, which a parent's exec hands down, would have the kernel reap our
    // children unseen and never tell us: the reaper takes the default, the program what
    // it was given.
    struct sigaction standard {}, given {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGCHLD, &standard, &given);
    const pid_t program = ::fork();
    if (program < 0) {
        ::sigaction(SIGCHLD, &given, nullptr);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        throw std::runtime_error("cannot fork");
    }
    if (program > 0) reap(program, parent, report_to, deadline);
    ::sigaction(SIGCHLD, &given, nullptr);
    // The program ends with the reaper, which ends what it started once we are gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != reaper) ::_exit(126);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

descendant_reaper::report descendant_reaper::read(int report_from) {
    report got;
    if (report_from < 0) return got;
    ssize_t size = 0;
    while ((size = ::read(report_from, &got, sizeof got)) < 0 && errno == EINTR) {
    }
    if (size != static_cast<ssize_t>(sizeof got) || got.ended < 0) return {};
    got.first.back() = '\0';
    return got;
}

}  // namespace ze::pm
