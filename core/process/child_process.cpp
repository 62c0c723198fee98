#include "core/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/process/interruption.hpp"

// The child of a launch shares our memory until its program runs (as posix_spawn's
// does): it must not touch what the sanitizers keep for the thread it was cloned from.
#define PELK_IN_SHARED_CHILD __attribute__((no_sanitize("address", "undefined")))

namespace ze::core::process {
namespace detail {

int wait_for(pid_t pid, int* wait_status) {
    // Meanwhile, what is left to us as an orphan is reaped as it ends.
    interruption::wait_reaping(pid);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("cannot wait for child process");
    }
    if (wait_status != nullptr) *wait_status = raw;
    return exit_status(raw);
}

int exit_status(int wait_status) {
    if ((wait_status & 0x7f) != 0) return 128 + (wait_status & 0x7f);
    return (wait_status >> 8) & 0xff;
}

void exec_child(const char* program, char* const* argv, char* const* environment,
                const std::function<void()>& setup) {
    if (setup) {
        try {
            setup();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: %s\n", program, error.what());
            ::_exit(126);
        } catch (...) {
            ::_exit(126);
        }
    }
    if (environment != nullptr) {
        ::execve(program, argv, environment);
    } else {
        ::execv(program, argv);
    }
    std::perror(program);
    ::_exit(126);
}

std::vector<char*> argv_of(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

void close_both(pipe_pair& pair) {
    for (int& end : pair) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

}  // namespace detail

namespace {

struct foreground_state {
    // A plain pthread mutex: a forked child sets it anew, whoever held it at the fork.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int guards = 0;
    // The signals' actions before the first guard, and whether the guards changed them.
    struct sigaction interrupt {};
    struct sigaction quit {};
    bool interrupt_ignored = false;
    bool quit_ignored = false;
    std::atomic<bool> interrupted{false};
    // Whether a guard is up, for a signal handler, which takes no lock.
    std::atomic<bool> up{false};
};

// Made when the program is loaded and trivially destroyed: a guard may outlive static
// destruction on another thread, and a forked child of a threaded process must reach it
// without allocating.
constinit foreground_state foreground_instance;

foreground_state& foreground() { return foreground_instance; }

class foreground_lock {
public:
    explicit foreground_lock(foreground_state& state) : state_(state) { ::pthread_mutex_lock(&state_.mutex); }
    ~foreground_lock() { ::pthread_mutex_unlock(&state_.mutex); }
    foreground_lock(const foreground_lock&) = delete;
    foreground_lock& operator=(const foreground_lock&) = delete;

private:
    foreground_state& state_;
};

// Sets the signal to be ignored, keeping the action it had.
void ignore(int signal, struct sigaction& previous) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    ::sigaction(signal, &ignored, &previous);
}

// Puts back the actions the first guard changed.
void put_back(const foreground_state& state) {
    if (state.interrupt_ignored) ::sigaction(SIGINT, &state.interrupt, nullptr);
    if (state.quit_ignored) ::sigaction(SIGQUIT, &state.quit, nullptr);
}

}  // namespace

foreground_child::foreground_child() {
    foreground_state& state = foreground();
    const foreground_lock lock(state);
    if (state.guards++ > 0) return;
    state.up = true;
    // An interruption scope catches SIGINT to end its operation cleanly: that does not end
    // us before the child either, and its clean-up must still see the signal.
    state.interrupt_ignored = !interruption::active();
    if (state.interrupt_ignored) ignore(SIGINT, state.interrupt);
    state.quit_ignored = true;
    ignore(SIGQUIT, state.quit);
}

foreground_child::~foreground_child() {
    foreground_state& state = foreground();
    const foreground_lock lock(state);
    if (--state.guards > 0) return;
    state.up = false;
    put_back(state);
}

void foreground_child::restore_in_child() {
    // Only this thread exists after the fork, and the parent's guards never end here; a
    // lock another thread held at the fork is dropped by writing a fresh one (no call that
    // could allocate or lock: the child of a threaded process may not).
    foreground_state& state = foreground();
    const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    state.mutex = fresh;
    if (state.guards == 0) return;
    state.guards = 0;
    state.up = false;
    put_back(state);
}

bool foreground_child::up() { return foreground().up.load(); }

bool foreground_child::child_interrupted() { return foreground().interrupted.load(); }

void foreground_child::note(int wait_status) {
    if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGINT) foreground().interrupted.store(true);
}

namespace {

constexpr std::size_t transfer_size = 65536;

void close_end(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Whether the child has ended, leaving it to be reaped.
bool ended_unreaped(pid_t child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// Takes the SIGPIPEs that our own writes raised off the queue and restores the mask.
class sigpipe_guard {
public:
    sigpipe_guard() {
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &block, &previous_);
    }
    ~sigpipe_guard() {
        if (!was_pending_) {
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, SIGPIPE);
            const timespec zero{0, 0};
            while (true) {
                const int taken = ::sigtimedwait(&only, nullptr, &zero);
                if (taken == SIGPIPE) continue;
                if (taken < 0 && errno == EINTR) continue;
                break;
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    sigpipe_guard(const sigpipe_guard&) = delete;
    sigpipe_guard& operator=(const sigpipe_guard&) = delete;

private:
    bool was_pending_ = false;
    sigset_t previous_{};
};

// The read side of an output that outlives us: a file in memory that the child writes,
// read once the child has ended. A pipe breaks when we die, and so does a writer that
// does not expect it (rpm gives its scriptlets SIGPIPE's default action back; dpkg gives
// up on a failed write), in the midst of a transaction.
class output_file {
public:
    output_file() = default;
    ~output_file() { close_end(fd_); }
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Puts the child's end into `child_end`; false when the system refuses a file.
    bool open(int& child_end) {
        child_end = ::memfd_create("pelk-output", MFD_CLOEXEC);
        if (child_end < 0) return false;
        // Read at offsets only: the child's copy shares the position it writes at.
        fd_ = ::fcntl(child_end, F_DUPFD_CLOEXEC, 3);
        return fd_ >= 0;
    }

    // Hands what the child wrote to the sink, a buffer at a time; the sink's first
    // exception is kept, and ends the handing.
    void replay(std::span<std::byte> buffer, const output_sink& sink, std::exception_ptr& stored) {
        for (off_t at = 0; fd_ >= 0 && !stored;) {
            const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            at += got;
            try {
                sink(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)));
            } catch (...) {
                stored = std::current_exception();
            }
        }
        close_end(fd_);
    }

private:
    int fd_ = -1;
};

}  // namespace

int run_io(const std::string& program, std::vector<std::string> argv, const input_source& input,
           const output_sink& out, const output_sink& err, const options& how) {
    interruption::check();
    std::vector<char*> arguments = detail::argv_of(argv);
    std::vector<std::string> environment_copy;
    std::vector<char*> environment;
    if (how.environment) {
        environment_copy = *how.environment;
        environment = detail::argv_of(environment_copy);
    }

    detail::pipe_pair in_pipe{-1, -1};
    detail::pipe_pair out_pipe{-1, -1};
    detail::pipe_pair err_pipe{-1, -1};
    auto close_all = [&] {
        detail::close_both(in_pipe);
        detail::close_both(out_pipe);
        detail::close_both(err_pipe);
    };
    // A transaction's output is kept in files, which outlive us as the transaction does.
    output_file out_file;
    output_file err_file;
    const auto output_end = [&how](const output_sink& sink, detail::pipe_pair& pair, output_file& file) {
        if (!sink) return true;
        if (how.transaction) return file.open(pair[1]);
        return ::pipe2(pair.data(), O_CLOEXEC) == 0;
    };
    if ((input && ::pipe2(in_pipe.data(), O_CLOEXEC) != 0) || !output_end(out, out_pipe, out_file) ||
        !output_end(err, err_pipe, err_file)) {
        close_all();
        throw std::runtime_error("cannot create pipe");
    }

    // The guard is made before the start, so that the window up to the wait is covered too.
    std::optional<foreground_child> in_foreground;
    if (how.foreground) in_foreground.emplace();
    // Opened for the child only: its copy is closed with the other ends below.
    if (!input && how.input_from_null) {
        in_pipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in_pipe[0] < 0) {
            close_all();
            throw std::runtime_error("cannot open /dev/null");
        }
    }
    child_launch request;
    request.program = program.c_str();
    request.standard_descriptors_only = how.standard_descriptors_only;
    request.argv = arguments.data();
    request.environment = how.environment ? environment.data() : nullptr;
    request.directory = how.working_directory.c_str();
    request.in = in_pipe[0];
    request.out = out_pipe[1];
    request.err = err_pipe[1];
    if (how.child_setup) request.setup = &how.child_setup;
    request.transaction = how.transaction;
    request.ends_itself_with_us = how.ends_itself_with_us;
    // A package tool's transaction leads a session of its own, away from the terminal:
    // Ctrl-C and Ctrl-\ reach us alone, and the tool gets the one SIGINT it is safe
    // against, never its maintainer scripts (it reads /dev/null, and asks nothing).
    request.terminal = how.foreground || how.terminal;
    const launched child = launch(request);
    // The child's ends may have been renumbered to keep clear of 0, 1 and 2.
    in_pipe[0] = request.in;
    out_pipe[1] = request.out;
    err_pipe[1] = request.err;
    if (child.id < 0) {
        close_all();
        if (child.error == 0) throw std::runtime_error("cannot fork");
        // Said as a child that can't exec says it, on the stream it would have used.
        std::string message = child.in_directory
                                  ? "cannot change directory to '" + how.working_directory.string() + "'"
                                  : program;
        message += std::string(": ") + std::strerror(child.error) + "\n";
        if (err) {
            err(std::as_bytes(std::span(message.data(), message.size())));
        } else {
            [[maybe_unused]] const ssize_t ignored = ::write(2, message.data(), message.size());
        }
        return 126;
    }

    close_end(in_pipe[0]);
    close_end(out_pipe[1]);
    close_end(err_pipe[1]);

    std::exception_ptr stored;
    int status = 0;
    {
        sigpipe_guard guard;
        if (in_pipe[1] >= 0) ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);

        std::array<std::byte, transfer_size> buffer{};
        std::vector<std::byte> pending;
        std::size_t offset = 0;

        // An interruption wakes us: what the child left behind may hold its output open
        // after it ended (a sandbox's inner process, killed with it in set-up, does), and
        // then we stop reading once it has ended.
        const int woken = interruption::active() ? interruption::wake_descriptor() : -1;
        // Readable once the child has ended: when what it leaves is to end with it, and for
        // a transaction, whose output has no pipe to end with it, to be told of an
        // interruption while it runs.
        const int child_handle = how.leftovers_end || how.transaction
                                     ? static_cast<int>(::syscall(SYS_pidfd_open, child.id, 0))
                                     : -1;
        bool child_ended = false;
        bool told_interrupted = false;
        // In a scope, the wait is cut into spells, between which ended orphans are reaped.
        const int spell = interruption::active() ? interruption::orphans_every_ms : -1;
        while (in_pipe[1] >= 0 || out_pipe[0] >= 0 || err_pipe[0] >= 0 ||
               (how.transaction && child_handle >= 0 && !child_ended)) {
            const bool interrupted = interruption::stopping();
            if (interrupted && ended_unreaped(child.id)) break;
            if (interrupted && !told_interrupted && how.interrupted_while_running) {
                told_interrupted = true;
                try {
                    how.interrupted_while_running();
                } catch (...) {
                    if (!stored) stored = std::current_exception();
                }
            }
            const bool leftovers_ended = child_ended && how.leftovers_end;
            pollfd entries[5] = {
                {in_pipe[1], POLLOUT, 0},
                {out_pipe[0], POLLIN, 0},
                {err_pipe[0], POLLIN, 0},
                {interrupted ? -1 : woken, POLLIN, 0},
                {child_ended ? -1 : child_handle, POLLIN, 0},
            };
            // Once the leftovers were ended, their output ends at once; a holder out of our
            // reach does not keep us.
            const int ready = ::poll(entries, 5, interrupted ? 50 : leftovers_ended ? 200 : spell);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (ready == 0 && leftovers_ended) break;
            if (spell >= 0) interruption::orphans_look();
            if (entries[4].revents != 0) {
                child_ended = true;
                if (how.leftovers_end) {
                    if (child.leads_group) ::kill(-child.id, SIGKILL);
                    interruption::end_orphans();
                }
            }

            if (in_pipe[1] >= 0 && (entries[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) {
                try {
                    if (offset >= pending.size()) {
                        const std::size_t given = std::min(input(std::span<std::byte>(buffer)), buffer.size());
                        pending.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(given));
                        offset = 0;
                        if (given == 0) close_end(in_pipe[1]);
                    }
                } catch (...) {
                    stored = std::current_exception();
                    pending.clear();
                    offset = 0;
                    close_end(in_pipe[1]);
                }
                if (in_pipe[1] >= 0 && offset < pending.size()) {
                    const ssize_t written = ::write(in_pipe[1], pending.data() + offset, pending.size() - offset);
                    if (written > 0) {
                        offset += static_cast<std::size_t>(written);
                    } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
                        close_end(in_pipe[1]);
                    }
                }
            }

            auto drain = [&](int& fd, short revents, const output_sink& sink) {
                if (fd < 0 || (revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) return;
                const ssize_t got = ::read(fd, buffer.data(), buffer.size());
                if (got == 0 || (got < 0 && errno != EINTR)) {
                    close_end(fd);
                    return;
                }
                if (got < 0 || stored) return;
                try {
                    sink(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)));
                } catch (...) {
                    stored = std::current_exception();
                }
            };
            drain(out_pipe[0], entries[1].revents, out);
            drain(err_pipe[0], entries[2].revents, err);
        }
        // After a failed poll, ends still open are closed so a child blocked on a
        // full pipe (or waiting for input) can finish and be reaped.
        close_all();
        if (child_handle >= 0) ::close(child_handle);
        int wait_status = 0;
        status = reap(child, &wait_status);
        if (how.foreground) foreground_child::note(wait_status);
        out_file.replay(buffer, out, stored);
        err_file.replay(buffer, err, stored);
        std::fill(buffer.begin(), buffer.end(), std::byte{0});
    }
    // A child that an interruption ended has not failed: the operation stops here.
    interruption::check();
    if (stored) std::rethrow_exception(stored);
    return status;
}

captured_result run_captured(const std::string& program, std::vector<std::string> argv, const options& how) {
    captured_result result;
    auto append_to = [](std::string& text) {
        return [&text](std::span<const std::byte> bytes) {
            text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        };
    };
    result.status = run_io(program, std::move(argv), {}, append_to(result.out), append_to(result.err), how);
    return result;
}


namespace {

// One message per report, never split nor merged: a child's pid when its group begins
// with what to do to it, its negation when the group's leader has been reaped.
struct message {
    std::int32_t group = 0;
    std::int32_t ending = 0;
};

// The groups the guardian knows of, in its own copy of this memory. The same id can be
// listed twice for a moment (a leader reaped, its id reused, the new leader reporting
// before we do the old one's end): each end removes one entry. More groups at once than
// this is no build; those beyond it keep their leader's parent-death signal alone.
constexpr int capacity = 16384;
message guarded_groups[capacity];

[[noreturn]] void guard(int channel) {
    // A session of our own: whatever is sent to the program's group or comes from its
    // terminal is not for us. Signals as the kernel defines them, none blocked.
    ::setsid();
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Keep nothing of the program's open: a pipe end held here would keep a reader
    // waiting for its end, a lock held here would outlive the program.
    if (channel < 3) channel = ::fcntl(channel, F_DUPFD, 3);
    if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
        for (int standard = 0; standard < 3; ++standard) {
            if (null != standard) ::dup2(null, standard);
        }
    }
    if (channel != 3) {
        ::dup2(channel, 3);
        channel = 3;
    }
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
        for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    }

    int count = 0;
    for (;;) {
        message got{};
        const ssize_t size = ::recv(channel, &got, sizeof got, 0);
        if (size < 0 && errno == EINTR) continue;
        if (size != static_cast<ssize_t>(sizeof got)) break;  // the end of the channel: the program is gone
        if (got.group > 0) {
            if (count < capacity) guarded_groups[count++] = got;
        } else {
            for (int i = 0; i < count; ++i) {
                if (guarded_groups[i].group == -got.group) {
                    guarded_groups[i] = guarded_groups[--count];
                    break;
                }
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        const pid_t group = guarded_groups[i].group;
        switch (static_cast<child_guardian::ending>(guarded_groups[i].ending)) {
        // The tool alone: its maintainer scripts, in its group, would die of it.
        case child_guardian::ending::interrupt: ::kill(group, SIGINT); break;
        case child_guardian::ending::none: break;
        default: ::kill(-group, SIGKILL); continue;
        }
        // Stopped with us (Ctrl-Z), it could neither finish nor notice that we are gone.
        ::kill(-group, SIGCONT);
    }
    ::_exit(0);
}

// One guardian per process: a forked copy of us (the interactive shell runs each command
// in one) starts its own, since it can't tell when the original's channel ends. Forked
// while another thread was starting one, it finds `starting` held by another process.
struct guardian_state {
    std::atomic<pid_t> owner{0};     // the process whose guardian `channel` leads to
    std::atomic<pid_t> starting{0};  // the process starting one now
    int channel = -1;
    pid_t id = 0;
    // On a normal exit we close our end ourselves and wait for the guardian to end what
    // is still listed and go: nothing of ours outlives us then, not even for a moment.
    // The wait is bounded, as a child forked without exec may still hold a copy of the
    // channel and keep the guardian watching.
    ~guardian_state() {
        if (owner.load() != ::getpid() || channel < 0 || id <= 0) return;
        ::close(channel);
        channel = -1;
        const int handle = static_cast<int>(::syscall(SYS_pidfd_open, id, 0));
        if (handle < 0) return;
        pollfd gone{handle, POLLIN, 0};
        while (::poll(&gone, 1, 1000) < 0 && errno == EINTR) {
        }
        ::close(handle);
        ::waitpid(id, nullptr, WNOHANG);
    }
};

guardian_state& state() {
    static guardian_state instance;
    return instance;
}

void start(guardian_state& s) {
    // A copy of the channel of the process we were forked from is not ours to keep open.
    if (s.channel >= 0) ::close(s.channel);
    s.channel = -1;
    s.id = 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    // No handler of ours may run in the guardian before it has set its own.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        guard(ends[1]);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(ends[1]);
    if (child < 0) {
        ::close(ends[0]);
        return;
    }
    s.channel = ends[0];
    s.id = child;
}

}  // namespace

int child_guardian::channel() {
    guardian_state& s = state();
    const pid_t self = ::getpid();
    for (;;) {
        if (s.owner.load() == self) return s.channel;
        pid_t holder = s.starting.load();
        if (holder == self) {
            // Another thread of ours is starting it.
            std::this_thread::yield();
            continue;
        }
        if (!s.starting.compare_exchange_strong(holder, self)) continue;
        start(s);
        s.owner.store(self);
        return s.channel;
    }
}

void child_guardian::group_ended(pid_t group) {
    guardian_state& s = state();
    if (s.owner.load() != ::getpid() || s.channel < 0) return;
    const message ended{-static_cast<std::int32_t>(group), 0};
    while (::send(s.channel, &ended, sizeof ended, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

pid_t child_guardian::id() {
    const guardian_state& s = state();
    return s.owner.load() == ::getpid() ? s.id : 0;
}

void child_guardian::group_started_in_child(int channel, ending how) {
    const message started{static_cast<std::int32_t>(::syscall(SYS_getpid)), static_cast<std::int32_t>(how)};
    while (::syscall(SYS_sendto, channel, &started, sizeof started, MSG_NOSIGNAL, nullptr, 0) < 0 && errno == EINTR) {
    }
}

namespace {

// The signals as the program started: which were ignored, and the main thread's mask.
// Taken while the program is loaded, before anything of ours changes them (every
// program pays this at start: one read where it can).
struct start_signals {
    std::uint64_t ignored = 0;  // bit n - 1 for signal n
    std::uint64_t mask = 0;     // in the kernel's layout
    start_signals() {
        std::optional<detail::signal_dispositions> read = detail::signal_dispositions_read();
        const detail::signal_dispositions now = read ? *read : detail::signal_dispositions_asked();
        ignored = now.ignored;
        mask = now.blocked;
    }
};
const start_signals at_start;

// rt_sigaction's own argument: SIG_DFL and SIG_IGN need no restorer.
struct kernel_action {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

[[noreturn]] PELK_IN_SHARED_CHILD void leave(int status) {
    ::syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

// Steps 1 to 3 of the header, in the child. Its mask stays as the parent's launch made it
// (everything blocked) until just before the program runs.
PELK_IN_SHARED_CHILD void prepare(pid_t parent, bool own_group, int death_signal, bool transaction) {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        kernel_action action{};
        action.handler = (at_start.ignored >> (signal - 1) & 1) != 0 ? SIG_IGN : SIG_DFL;
        // A transaction outlives us, and with us the reader of its output: its writes
        // then fail, instead of ending it midway. It outlives the terminal too, as under
        // nohup: a hang-up sent to it by name (a login manager ending the session) is
        // ignored by it and by the maintainer scripts it runs.
        if (transaction && (signal == SIGPIPE || signal == SIGHUP)) action.handler = SIG_IGN;
        ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
    }
    // A transaction leads a session of its own, with no terminal: neither the terminal's
    // hang-up nor the SIGHUP and SIGCONT the kernel sends a stopped group that our death
    // leaves orphaned in our session reach it or its scripts.
    if (own_group && transaction) {
        ::syscall(SYS_setsid);
    } else if (own_group) {
        ::syscall(SYS_setpgid, 0, 0);
    }
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, death_signal, 0, 0, 0);
    // The parent may have died before the line above: nobody would signal us then.
    if (::syscall(SYS_getppid) != parent) leave(127);
}

PELK_IN_SHARED_CHILD child_guardian::ending guardian_ending(const child_launch& how) {
    if (how.transaction) return child_guardian::ending::interrupt;
    if (how.ends_itself_with_us) return child_guardian::ending::none;
    return child_guardian::ending::kill;
}

// Marks every descriptor above 2 close-on-exec; a kernel without close_range gets the
// marks one by one. System calls only.
PELK_IN_SHARED_CHILD void standard_descriptors_only() {
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
    for (int fd = 3; fd < 65536; ++fd) ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
}

PELK_IN_SHARED_CHILD void unblock_as_at_start() {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &at_start.mask, nullptr, sizeof at_start.mask);
}

struct plan {
    child_launch* how;
    pid_t parent;
    bool own_group;
    int guardian;
    // Written by the child when it can't run the program.
    int error;
    bool in_directory;
};

// A transaction is never killed for our death: it finishes its transaction on SIGINT,
// and on one only (pacman ends it at once on a second), which the guardian sends to the
// group of one that leads its own.
PELK_IN_SHARED_CHILD int parent_death_signal(const plan& p) {
    if (!p.how->transaction) return SIGKILL;
    return p.own_group && p.guardian >= 0 ? 0 : SIGINT;
}

// The child of the shared-memory start: system calls only, and nothing but `plan` written.
PELK_IN_SHARED_CHILD int start_program(void* argument) {
    plan& p = *static_cast<plan*>(argument);
    prepare(p.parent, p.own_group, parent_death_signal(p), p.how->transaction);
    const int ends[3] = {p.how->in, p.how->out, p.how->err};
    for (int standard = 0; standard < 3; ++standard) {
        if (ends[standard] >= 0 && ::syscall(SYS_dup2, ends[standard], standard) < 0) {
            p.error = errno;
            leave(127);
        }
    }
    if (p.how->directory != nullptr && *p.how->directory != '\0' && ::syscall(SYS_chdir, p.how->directory) != 0) {
        p.error = errno;
        p.in_directory = true;
        leave(127);
    }
    if (p.own_group && p.guardian >= 0) child_guardian::group_started_in_child(p.guardian, guardian_ending(*p.how));
    if (p.how->standard_descriptors_only) standard_descriptors_only();
    unblock_as_at_start();
    ::syscall(SYS_execve, p.how->program, p.how->argv, p.how->environment != nullptr ? p.how->environment : environ);
    p.error = errno;
    leave(127);
}

// The child of a start with a set-up callback, which may run any code: a real fork.
[[noreturn]] void start_forked(plan& p) {
    prepare(p.parent, p.own_group, parent_death_signal(p), p.how->transaction);
    const int ends[3] = {p.how->in, p.how->out, p.how->err};
    for (int standard = 0; standard < 3; ++standard) {
        if (ends[standard] >= 0 && ::dup2(ends[standard], standard) < 0) ::_exit(126);
    }
    if (p.how->directory != nullptr && *p.how->directory != '\0' && ::chdir(p.how->directory) != 0) {
        const int error = errno;
        std::fprintf(stderr, "cannot change directory to '%s': %s\n", p.how->directory, std::strerror(error));
        ::_exit(126);
    }
    if (p.own_group && p.guardian >= 0) child_guardian::group_started_in_child(p.guardian, guardian_ending(*p.how));
    if (p.how->standard_descriptors_only) standard_descriptors_only();
    unblock_as_at_start();
    detail::exec_child(p.how->program, p.how->argv, p.how->environment, *p.how->setup);
}

// Moves an end that sits at 0, 1 or 2 up, so that placing one stream can't clobber
// another's (we may run with a standard descriptor closed, so pipe() can return one).
bool lift(int& end) {
    if (end < 0 || end > 2) return true;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    ::close(end);
    end = moved;
    return true;
}

bool children_lead_groups() {
    // Asked each time: job control moves us in and out of the foreground. Without a
    // controlling terminal the open fails at once.
    const int terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) return true;
    const pid_t foreground = ::tcgetpgrp(terminal);
    ::close(terminal);
    return foreground <= 0 || foreground != ::getpgrp();
}

constexpr std::size_t stack_size = 64 * 1024;

}  // namespace

launched launch(child_launch& how) {
    launched result;
    for (int* end : {&how.in, &how.out, &how.err}) {
        if (!lift(*end)) {
            result.error = errno;
            return result;
        }
    }
    plan p{&how, ::getpid(), !how.terminal || children_lead_groups(), -1, 0, false};
    if (p.own_group) p.guardian = child_guardian::channel();

    void* stack = nullptr;
    if (how.setup == nullptr) {
        stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED) return result;
    }
    // Blocked until the child is registered below: no handler of ours runs in the child
    // while it shares our memory, and an interruption that comes meanwhile finds the
    // child registered when it is delivered.
    std::fflush(nullptr);
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    interruption::launching(1);
    pid_t child = -1;
    if (stack != nullptr) {
        // Like vfork: we go on once the child has run its program or given up.
        child = ::clone(start_program, static_cast<char*>(stack) + stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, &p);
    } else {
        child = ::fork();
        if (child == 0) start_forked(p);
    }
    if (child > 0 && p.error == 0) {
        // Set on both sides of the fork, so that neither a signal nor the exec races it.
        // A session only the child can make; a forked child makes it before anything
        // else, and we wait for that (a child cloned with CLONE_VFORK has made it already).
        if (p.own_group && !how.transaction) ::setpgid(child, child);
        if (p.own_group && how.transaction && stack == nullptr) {
            for (int spin = 0; spin < 100000; ++spin) {
                const pid_t session = ::getsid(child);
                if (session == child || session < 0) break;
                ::sched_yield();
            }
        }
        interruption::child_started(child, p.own_group, how.transaction);
    }
    interruption::launching(-1);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (stack != nullptr) ::munmap(stack, stack_size);
    if (child < 0) return result;
    if (p.error != 0) {
        int ignored = 0;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
        if (p.own_group) child_guardian::group_ended(child);
        result.error = p.error;
        result.in_directory = p.in_directory;
        return result;
    }
    result.id = child;
    result.leads_group = p.own_group;
    return result;
}

int reap(const launched& child, int* wait_status) {
    struct registration {
        const launched& child;
        ~registration() {
            interruption::child_ended(child.id, child.leads_group);
            if (child.leads_group) child_guardian::group_ended(child.id);
        }
    } registered{child};
    return detail::wait_for(child.id, wait_status);
}

namespace detail {

namespace {

// The hexadecimal mask on the line "NAME:" of a /proc status text, or nothing.
std::optional<std::uint64_t> status_mask(std::string_view text, std::string_view name) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(name) || line.substr(name.size()).substr(0, 1) != ":") continue;
        line.remove_prefix(name.size() + 1);
        while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
        if (line.empty() || line.size() > 16) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : line) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = value << 4 | static_cast<std::uint64_t>(digit);
        }
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<signal_dispositions> signal_dispositions_read() {
    const int file = ::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    char text[8192];
    std::size_t size = 0;
    while (size < sizeof text) {
        const ssize_t got = ::read(file, text + size, sizeof text - size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size += static_cast<std::size_t>(got);
    }
    ::close(file);
    const std::string_view view(text, size);
    const std::optional<std::uint64_t> ignored = status_mask(view, "SigIgn");
    const std::optional<std::uint64_t> blocked = status_mask(view, "SigBlk");
    if (!ignored || !blocked) return std::nullopt;
    return signal_dispositions{*ignored, *blocked};
}

signal_dispositions signal_dispositions_asked() {
    signal_dispositions now;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            now.ignored |= std::uint64_t{1} << (signal - 1);
        }
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&blocked, signal) == 1) now.blocked |= std::uint64_t{1} << (signal - 1);
    }
    return now;
}

}  // namespace detail
}  // namespace ze::core::process
