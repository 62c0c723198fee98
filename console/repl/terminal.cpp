#include "console/repl/terminal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace ze::console::repl::impl::posix {

namespace {

// Process-wide state. The signal handlers read saved, raw and the atomics only: saved
// and raw are written once, before raw_active is first set, and never again.
struct process_state {
    std::mutex mutex;
    termios saved{};
    termios raw{};
    bool have_saved = false;
    std::atomic<bool> raw_active{false};
    bool registered = false;
    bool handlers_installed = false;
    std::atomic<bool> line_input{false};
    // Bracketed paste is on: the terminal marks what is pasted, so that a pasted line feed
    // is text and runs nothing.
    std::atomic<bool> paste_brackets{false};
    int resize_read = -1;
    std::atomic<int> resize_write{-1};
    struct sigaction previous_winch {};
};

process_state& state() {
    static process_state* s = new process_state;  // never destroyed: handlers may run at exit
    return *s;
}

// The signals that end the process by default, sent or raised by a fault (and the
// real-time ones, SIGRTMIN to SIGRTMAX): their handlers give the terminal back first.
constexpr int ending_signals[] = {SIGTERM, SIGINT,  SIGQUIT, SIGHUP,    SIGABRT, SIGSEGV,   SIGBUS, SIGFPE,
                                  SIGILL,  SIGTRAP, SIGSYS,  SIGUSR1,   SIGUSR2, SIGALRM,   SIGPIPE, SIGXCPU,
                                  SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,  SIGSTKFLT};
// Which of them (and SIGTSTP, SIGCONT) carry our handler, for forked children to drop.
std::atomic<bool> ours[NSIG];
std::terminate_handler previous_terminate = nullptr;

constexpr char paste_brackets_on[] = "\x1b[?2004h";
constexpr char paste_brackets_off[] = "\x1b[?2004l";

// Only in raw mode: a terminal's own line input (a dumb terminal) takes no such modes.
// Safe in a signal handler.
void paste_brackets(bool on) {
    auto& s = state();
    if (on) {
        if (s.line_input.load() || ::isatty(1) != 1 || s.paste_brackets.exchange(true)) return;
        (void)!::write(1, paste_brackets_on, sizeof paste_brackets_on - 1);
    } else if (s.paste_brackets.exchange(false)) {
        (void)!::write(1, paste_brackets_off, sizeof paste_brackets_off - 1);
    }
}

void put_back() {
    auto& s = state();
    if (s.raw_active.load()) {
        paste_brackets(false);
        ::tcsetattr(0, TCSADRAIN, &s.saved);
    }
}

// What the signal handlers ask of the reader through the self-pipe.
constexpr char redraw_request = 0;     // call on_resize, which redraws the prompt
constexpr char interrupt_request = 3;  // hand on the Ctrl-C of a terminal in line input

void request(char byte) {
    const int fd = state().resize_write.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);
}

void request_redraw() { request(redraw_request); }

void unblock(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void set_action(int sig, void (*handler)(int), int flags = SA_RESTART) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(sig, &action, nullptr);
}

// A signal that ends the process: the terminal back, then the default action, so the
// process ends as the signal says (status 128 + N, a core where it dumps one).
void on_ending_signal(int sig) {
    const int saved_errno = errno;
    const auto& s = state();
    if (sig == SIGINT && s.line_input.load() && s.raw_active.load() && s.resize_write.load() >= 0) {
        // The terminal's own line input makes Ctrl-C a signal: it is a key all the same.
        request(interrupt_request);
        errno = saved_errno;
        return;
    }
    put_back();
    set_action(sig, SIG_DFL, 0);
    ours[sig] = false;
    unblock(sig);
    ::raise(sig);
    errno = saved_errno;
}

// SIGCONT: back from a stop (SIGSTOP included), in a terminal the job-control shell may
// have set back to its own modes: raw again, and the prompt drawn again.
void on_continue(int) {
    const int saved_errno = errno;
    auto& s = state();
    if (s.raw_active.load()) {
        ::tcsetattr(0, TCSADRAIN, &s.raw);
        paste_brackets(true);
        request_redraw();
    }
    errno = saved_errno;
}

// SIGTSTP: the terminal back, then stop. Running again (or at once, when an orphaned
// process group refuses to stop) it is raw again and the prompt is redrawn.
void on_stop(int sig) {
    const int saved_errno = errno;
    put_back();
    set_action(sig, SIG_DFL, 0);
    unblock(sig);
    ::raise(sig);
    set_action(sig, on_stop);
    on_continue(SIGCONT);
    errno = saved_errno;
}

void at_exit() { put_back(); }

[[noreturn]] void on_terminate() {
    put_back();
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

// A forked child is another program as far as the terminal goes: default actions, and
// nothing put back at its exit.
void in_forked_child() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (ours[sig].exchange(false)) set_action(sig, SIG_DFL, 0);
    }
    state().raw_active.store(false);
    state().paste_brackets.store(false);
    state().resize_write.store(-1);
}

void install_if_default(int sig, void (*handler)(int)) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO) != 0)
        return;  // ignored or handled by someone else: left alone
    set_action(sig, handler);
    ours[sig] = true;
}

// Called under the state mutex at the first entry into raw mode.
void install_handlers() {
    auto& s = state();
    if (s.handlers_installed) return;
    s.handlers_installed = true;
    for (int sig : ending_signals) install_if_default(sig, on_ending_signal);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < NSIG; ++sig) install_if_default(sig, on_ending_signal);
    install_if_default(SIGTSTP, on_stop);
    install_if_default(SIGCONT, on_continue);
    previous_terminate = std::set_terminate(on_terminate);
    ::pthread_atfork(nullptr, nullptr, in_forked_child);
}

void on_winch(int) {
    const int saved_errno = errno;
    request_redraw();
    errno = saved_errno;
}

bool window_size(int fd, std::uint64_t& columns, std::uint64_t& rows) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return false;
    columns = ws.ws_col;
    rows = ws.ws_row;
    return true;
}

void close_descriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

void terminal::raw_mode(bool on) {
    if (!::isatty(0)) return;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (on) {
        if (s.raw_active.load()) return;
        if (!s.have_saved) {
            // Only the first entry reads the attributes: a child that died in a mode of its
            // own must not make that mode the one given back at exit.
            if (::tcgetattr(0, &s.saved) != 0) return;
            s.raw = s.saved;
            if (!s.line_input.load()) {
                s.raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
                s.raw.c_oflag |= ONLCR;
                s.raw.c_cflag |= CS8;
                s.raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
                s.raw.c_cc[VMIN] = 1;
                s.raw.c_cc[VTIME] = 0;
            }
            s.have_saved = true;
        }
        if (::tcsetattr(0, TCSADRAIN, &s.raw) != 0) return;
        s.raw_active.store(true);
        install_handlers();
        if (!s.registered) s.registered = std::atexit(at_exit) == 0;
        paste_brackets(true);
    } else if (s.raw_active.load()) {
        paste_brackets(false);
        ::tcsetattr(0, TCSADRAIN, &s.saved);
        s.raw_active.store(false);
    }
}

void terminal::line_input(bool on) { state().line_input.store(on); }

std::pair<std::uint64_t, std::uint64_t> terminal::size() {
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    if (window_size(1, columns, rows) || window_size(0, columns, rows)) return {columns, rows};
    return {80, 24};
}

void terminal::watch_resize(bool on) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (on) {
        if (s.resize_read >= 0) return;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        s.resize_read = ends[0];
        s.resize_write.store(ends[1]);
        struct sigaction action {};
        action.sa_handler = on_winch;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &action, &s.previous_winch);
    } else if (s.resize_read >= 0) {
        ::sigaction(SIGWINCH, &s.previous_winch, nullptr);
        const int write_end = s.resize_write.exchange(-1);
        close_descriptor(s.resize_read);
        if (write_end >= 0) ::close(write_end);
    }
}

void terminal::start(data_callback data, resize_callback resize, end_callback end, waiting_callback wait) {
    stop();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make the terminal reader's wake pipe: ") + std::strerror(errno));
    wake_read = ends[0];
    wake_write = ends[1];
    on_data = std::move(data);
    on_resize = std::move(resize);
    on_end = std::move(end);
    waiting = std::move(wait);
    ended = false;
    watch_resize(true);
    read();
}

void terminal::read() {
    stop_requested = false;
    raw_mode(true);
    reader = std::thread([this] { loop(on_data, on_resize, on_end); });
}

void terminal::wake() const {
    if (wake_write >= 0) {
        const char byte = 0;
        (void)!::write(wake_write, &byte, 1);
    }
}

void terminal::stop() {
    if (!reader.joinable() && !suspended) return;
    stop_requested.exchange(true);
    wake();
    if (on_reader_thread()) return;
    if (reader.joinable()) reader.join();
    raw_mode(false);
    suspended = false;
    watch_resize(false);
    close_descriptor(wake_read);
    close_descriptor(wake_write);
}

void terminal::suspend() {
    if (!reader.joinable() || suspended) return;
    stop_requested.exchange(true);
    wake();
    if (on_reader_thread()) return;
    reader.join();
    raw_mode(false);
    char drained[16];
    pollfd wake_poll{wake_read, POLLIN, 0};
    while (::poll(&wake_poll, 1, 0) > 0 && (wake_poll.revents & POLLIN) != 0 &&
           ::read(wake_read, drained, sizeof drained) > 0) {
    }
    suspended = true;
}

void terminal::resume() {
    if (!suspended) return;
    suspended = false;
    if (!ended) read();
}

terminal::~terminal() { stop(); }

void terminal::loop(data_callback& data, resize_callback& resize, end_callback& end) {
    // Ends that stop did not ask for (end of input, errors, a callback's exception) are
    // reported once through on_end, so the session never waits for keys that can't come.
    auto finish_by_itself = [&] {
        ended.exchange(true);
        stop_requested.exchange(true);
        try {
            if (end) end();
        } catch (...) {
        }
    };
    using clock = std::chrono::steady_clock;
    // When the input's silence is to be reported: a sequence cut short waits for its rest.
    std::optional<clock::time_point> silence_at;
    const auto wait_again = [&] {
        const int wait = waiting ? waiting() : -1;
        if (wait < 0) silence_at.reset();
        else silence_at = clock::now() + std::chrono::milliseconds(wait);
    };
    try {
        char buffer[4096];
        while (!stop_requested.load()) {
            const int resize_fd = state().resize_read;
            pollfd fds[3] = {{0, POLLIN, 0}, {wake_read, POLLIN, 0}, {resize_fd, POLLIN, 0}};
            const nfds_t count = resize_fd >= 0 ? 3 : 2;
            // The time-out also notices a standard input closed under a waiting poll, which
            // a poll already running never reports.
            int timeout = 500;
            if (silence_at) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*silence_at - clock::now()).count();
                timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout));
            }
            const int ready = ::poll(fds, count, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return finish_by_itself();
            }
            if (stop_requested.load() || (fds[1].revents & (POLLIN | POLLNVAL | POLLERR | POLLHUP)) != 0) break;
            if (ready == 0) {
                if (silence_at && clock::now() >= *silence_at) {
                    if (data) data(std::string_view());
                    wait_again();
                }
                continue;
            }
            if (count == 3 && (fds[2].revents & POLLIN) != 0) {
                // Several signals count as one.
                bool redraw = false, interrupt = false;
                char drained[64];
                for (ssize_t got; (got = ::read(resize_fd, drained, sizeof drained)) > 0;) {
                    for (ssize_t i = 0; i < got; ++i) {
                        if (drained[i] == interrupt_request) interrupt = true;
                        else redraw = true;
                    }
                }
                if (redraw) {
                    const auto [columns, rows] = size();
                    if (resize) resize(columns, rows);
                    wait_again();  // a redraw may wait for the terminal's answer
                }
                if (interrupt && data) {
                    data(std::string_view(&interrupt_request, 1));
                    wait_again();
                }
            }
            if ((fds[0].revents & POLLNVAL) != 0) return finish_by_itself();
            if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                const ssize_t got = ::read(0, buffer, sizeof buffer);
                if (got > 0) {
                    if (data) data(std::string_view(buffer, static_cast<std::size_t>(got)));
                    wait_again();
                } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                } else {
                    return finish_by_itself();
                }
            }
        }
    } catch (...) {
        return finish_by_itself();
    }
    stop_requested.exchange(true);
}

}  // namespace ze::console::repl::impl::posix
