#include "core/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/process/interruption.hpp"

namespace ze::core::process {
namespace detail {

int wait_for(pid_t pid, int* wait_status) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("cannot wait for child process");
    }
    if (wait_status != nullptr) *wait_status = raw;
    if ((raw & 0x7f) != 0) return 128 + (raw & 0x7f);
    return (raw >> 8) & 0xff;
}

void exec_child(const std::string& program, char* const* argv, char* const* environment,
                const std::function<void()>& setup) {
    if (setup) {
        try {
            setup();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: %s\n", program.c_str(), error.what());
            ::_exit(126);
        } catch (...) {
            ::_exit(126);
        }
    }
    if (environment != nullptr) {
        ::execve(program.c_str(), argv, environment);
    } else {
        ::execv(program.c_str(), argv);
    }
    std::perror(program.c_str());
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
    put_back(state);
}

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

// In the child: puts `fd` at `target`. Ends that already sit at 0, 1 or 2 are moved
// up first so that placing one stream can't clobber another one's pipe (the
// parent may run with a standard descriptor closed, so pipe() can return one).
int lift(int fd) {
    if (fd < 0 || fd > 2) return fd;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Starts the program with the given ends as its standard input, output and error (each
// left as the parent's when negative; an end is renumbered when it had to move), in the
// directory when one is given. Returns the child's id, or -1 with `failure` holding why
// it could not start (0 when the system refused the process itself).
pid_t spawn(const std::string& program, char* const* argv, char* const* environment, int& in, int& out, int& error,
            const std::filesystem::path& directory, int& failure) {
    // An end at 0, 1 or 2 is moved up first, so that placing one stream can't clobber another.
    for (int* end : {&in, &out, &error}) {
        if (*end < 0 || *end > 2) continue;
        const int moved = ::fcntl(*end, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            failure = errno;
            return -1;
        }
        ::close(*end);
        *end = moved;
    }
    posix_spawn_file_actions_t actions;
    if ((failure = ::posix_spawn_file_actions_init(&actions)) != 0) return -1;
    const int targets[3] = {0, 1, 2};
    const int ends[3] = {in, out, error};
    for (int i = 0; i < 3 && failure == 0; ++i) {
        if (ends[i] >= 0) failure = ::posix_spawn_file_actions_adddup2(&actions, ends[i], targets[i]);
    }
    if (failure == 0 && !directory.empty()) failure = ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t child = -1;
    if (failure == 0) failure = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environment);
    ::posix_spawn_file_actions_destroy(&actions);
    if (failure == 0) return child;
    if (failure == EAGAIN || failure == ENOMEM) failure = 0;
    return -1;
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

}  // namespace

int run_io(const std::string& program, std::vector<std::string> argv, const input_source& input,
           const output_sink& out, const output_sink& err, const options& how) {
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
    if ((input && ::pipe2(in_pipe.data(), O_CLOEXEC) != 0) || (out && ::pipe2(out_pipe.data(), O_CLOEXEC) != 0) ||
        (err && ::pipe2(err_pipe.data(), O_CLOEXEC) != 0)) {
        close_all();
        throw std::runtime_error("cannot create pipe");
    }

    // In an interruptible scope the child leads a process group of its own, which an
    // interruption reaches as a whole (set on both sides of the fork, so neither races).
    const bool grouped = interruption::active();
    sigset_t stopping, unblocked;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    if (grouped) ::pthread_sigmask(SIG_BLOCK, &stopping, &unblocked);
    std::fflush(nullptr);
    pid_t child = -1;
    if (!how.child_setup && !grouped) {
        // Nothing to do in the child before the exec (no set-up, no process group of its
        // own): posix_spawn starts it without copying this process's page tables (which a
        // compile per job pays for, and the parent's threads again in copy-on-write faults).
        int failure = 0;
        child = spawn(program, arguments.data(), how.environment ? environment.data() : environ, in_pipe[0],
                      out_pipe[1], err_pipe[1], how.working_directory, failure);
        if (child < 0) {
            close_all();
            if (failure == 0) throw std::runtime_error("cannot fork");
            // Said as a child that can't exec says it, on the stream it would have used.
            std::string message = how.working_directory.empty() || ::access(how.working_directory.c_str(), X_OK) == 0
                                      ? program
                                      : "cannot change directory to '" + how.working_directory.string() + "'";
            message += std::string(": ") + std::strerror(failure) + "\n";
            if (err) {
                err(std::as_bytes(std::span(message.data(), message.size())));
            } else {
                [[maybe_unused]] const ssize_t ignored = ::write(2, message.data(), message.size());
            }
            return 126;
        }
    } else {
        child = ::fork();
        if (child < 0) {
            if (grouped) ::pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
            close_all();
            throw std::runtime_error("cannot fork");
        }
    }
    if (child == 0) {
        foreground_child::restore_in_child();
        if (grouped) {
            ::setpgid(0, 0);
            interruption::child_prepare();
            ::pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
        }
        const int child_in = lift(in_pipe[0]);
        const int child_out = lift(out_pipe[1]);
        const int child_err = lift(err_pipe[1]);
        if ((in_pipe[0] >= 0 && (child_in < 0 || ::dup2(child_in, 0) < 0)) ||
            (out_pipe[1] >= 0 && (child_out < 0 || ::dup2(child_out, 1) < 0)) ||
            (err_pipe[1] >= 0 && (child_err < 0 || ::dup2(child_err, 2) < 0))) {
            ::_exit(126);
        }
        if (!how.working_directory.empty() && ::chdir(how.working_directory.c_str()) != 0) {
            std::perror(("cannot change directory to '" + how.working_directory.string() + "'").c_str());
            ::_exit(126);
        }
        detail::exec_child(program, arguments.data(), how.environment ? environment.data() : nullptr,
                           how.child_setup);
    }

    close_end(in_pipe[0]);
    close_end(out_pipe[1]);
    close_end(err_pipe[1]);
    struct registration {
        pid_t child;
        bool grouped;
        ~registration() {
            if (grouped) interruption::child_ended(child);
        }
    } registered{child, grouped};
    if (grouped) {
        ::setpgid(child, child);
        interruption::child_started(child);
        ::pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
    }

    std::exception_ptr stored;
    int status = 0;
    {
        sigpipe_guard guard;
        if (in_pipe[1] >= 0) ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);

        std::array<std::byte, transfer_size> buffer{};
        std::vector<std::byte> pending;
        std::size_t offset = 0;

        while (in_pipe[1] >= 0 || out_pipe[0] >= 0 || err_pipe[0] >= 0) {
            pollfd entries[3] = {
                {in_pipe[1], POLLOUT, 0},
                {out_pipe[0], POLLIN, 0},
                {err_pipe[0], POLLIN, 0},
            };
            if (::poll(entries, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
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
        std::fill(buffer.begin(), buffer.end(), std::byte{0});
        status = detail::wait_for(child);
    }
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

}  // namespace ze::core::process
