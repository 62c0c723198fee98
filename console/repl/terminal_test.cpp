/*
 * Drives the terminal class from outside: first with a pipe in place of standard input, then
 * through a key printer running in a tmux pane. The pipe tests record what the reader thread hands
 * to its callbacks, under a mutex or in atomics, and poll for it with a deadline. In these tests
 * the terminal is declared after the pipe and the variables its callbacks use, so it is destroyed
 * first. The tmux tests judge raw mode by what stty prints, and its return by comparing settings
 * saved before and after the program ran.
 */
#include "console/repl/terminal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "console/repl/test_programs/tmux_pane.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::console::repl::impl::posix {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::tmux_pane;

// Standard input swapped for the read end of a pipe for the test's length.
class piped_stdin {
public:
    // Descriptor 0 becomes the pipe's only read end, since the first copy is closed, and write_end
    // its only write end: closing that one is what makes the reader see the end of input.
    piped_stdin() {
        saved_ = ::dup(0);
        int ends[2];
        if (::pipe(ends) != 0) throw std::runtime_error("pipe");
        ::dup2(ends[0], 0);
        ::close(ends[0]);
        write_end = ends[1];
    }
    // Putting the saved descriptor back with dup2 also works where the test has closed descriptor
    // 0 itself.
    ~piped_stdin() {
        if (write_end >= 0) ::close(write_end);
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    int write_end = -1;

private:
    int saved_ = -1;
};

TEST(Terminal, ReadsAPipeAndReportsItsEndOnce) {
    piped_stdin input;
    std::mutex mutex;
    std::string received;
    int ends = 0;
    terminal t;
    t.start([&](std::string_view bytes) { std::lock_guard lock(mutex); received.append(bytes); },
            [](std::uint64_t, std::uint64_t) {}, [&] { std::lock_guard lock(mutex); ++ends; });
    ASSERT_EQ(::write(input.write_end, "abc", 3), 3);
    EXPECT_TRUE(eventually([&] { std::lock_guard lock(mutex); return received == "abc"; }));
    ::close(input.write_end);
    // Marks it closed, or the destructor would close the same number again, which may by then
    // belong to another file.
    input.write_end = -1;
    EXPECT_TRUE(eventually([&] { std::lock_guard lock(mutex); return ends == 1; }));
    EXPECT_TRUE(t.ended);
    t.suspend();
    t.resume();  // input ended: no new reader
    // A reader started by resume would be joinable with stop_requested cleared by read; a finished
    // thread that is merely still joinable passes only because suspend left the flag set.
    EXPECT_FALSE(t.reader.joinable() && !t.stop_requested);
    t.stop();
    EXPECT_EQ(ends, 1);
}

// While the reader of the bytes waits for more of them, a silence of the time it asks is
// reported as a read of no bytes, once; bytes that come first put the silence off, and
// without a wait none is reported.
TEST(Terminal, ReportsTheSilenceAReaderWaitsFor) {
    piped_stdin input;
    using clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::string received;
    int silences = 0;
    clock::time_point last_bytes{}, silent_at{};
    int wait = 200;
    terminal t;
    t.start(
        [&](std::string_view bytes) {
            std::lock_guard lock(mutex);
            if (bytes.empty()) {
                ++silences;
                silent_at = clock::now();
            } else {
                received.append(bytes);
                last_bytes = clock::now();
            }
        },
        [](std::uint64_t, std::uint64_t) {}, [] {},
        [&] {
            // After "a" and ESC this asks for 200 ms. Once the silence is counted it gives -1, so
            // the same ESC asks for no second one.
            std::lock_guard lock(mutex);
            // Waits only while the last byte is an ESC, as a key decoder would.
            return !received.empty() && received.back() == '\x1b' && silences == 0 ? wait : -1;
        });
    ASSERT_EQ(::write(input.write_end, "a\x1b", 2), 2);
    ASSERT_TRUE(eventually([&] { std::lock_guard lock(mutex); return silences == 1; }));
    {
        std::lock_guard lock(mutex);
        // Both times are taken inside the callback, so the gap doesn't include the delay with
        // which the test thread notices it.
        EXPECT_GE(silent_at - last_bytes, std::chrono::milliseconds(wait));
        wait = 60000;
    }
    // Nothing waits now: bytes without an ESC at the end are never followed by a silence.
    ASSERT_EQ(::write(input.write_end, "b", 1), 1);
    ASSERT_TRUE(eventually([&] { std::lock_guard lock(mutex); return received == "a\x1b" "b"; }));
    // Longer than both the 200 ms wait and the half-second poll, so a silence due to either would
    // have been counted by now.
    std::this_thread::sleep_for(700ms);
    t.stop();
    EXPECT_EQ(silences, 1);
}

// A descriptor 0 closed under a waiting reader ends it (its poll looks again every half
// second) instead of leaving the session waiting for keys, or spinning.
TEST(Terminal, AClosedStandardInputEndsTheReader) {
    piped_stdin input;
    std::atomic<int> ends{0};
    terminal t;
    t.start([](std::string_view) {}, [](std::uint64_t, std::uint64_t) {}, [&] { ++ends; });
    // Gives the reader time to settle into its wait before the descriptor goes and the processor
    // time is sampled.
    std::this_thread::sleep_for(50ms);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    ::close(0);
    EXPECT_TRUE(eventually([&] { return ends.load() == 1; }, 10000ms));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // User and system time of the whole process in milliseconds: 1 s and 250000 µs make 1250.
    const auto cpu_ms = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
    };
    // A reader spinning through the half second until the next look would use nearly 500 ms.
    EXPECT_LT(cpu_ms(after) - cpu_ms(before), 300);
    t.stop();
    EXPECT_EQ(ends.load(), 1);
}

// Both terminals share one counter: it must still be 0 after the first, so the 1 seen later comes
// from the second, whose callback throws.
TEST(Terminal, AStoppedReaderDoesNotReportAnEndAndACallbacksExceptionDoes) {
    piped_stdin input;
    std::atomic<int> ends{0};
    {
        terminal t;
        t.start([](std::string_view) {}, [](std::uint64_t, std::uint64_t) {}, [&] { ++ends; });
        std::this_thread::sleep_for(20ms);
        t.stop();
        EXPECT_EQ(ends.load(), 0);
        EXPECT_FALSE(t.ended);
    }
    terminal t;
    t.start([](std::string_view) { throw std::runtime_error("callback failed"); }, [](std::uint64_t, std::uint64_t) {},
            [&] { ++ends; });
    ASSERT_EQ(::write(input.write_end, "x", 1), 1);
    EXPECT_TRUE(eventually([&] { return ends.load() == 1; }));
    t.stop();
}

// Without descriptors for its wake pipe the terminal says so instead of running no reader.
TEST(Terminal, StartReportsAMissingWakePipe) {
    // The lowered limit and the used-up descriptors stay in a child process, away from the other
    // tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit few{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &few);
        // Takes every descriptor left under the limit, so that the pipe made by start has to fail.
        while (::dup(2) >= 0) {
        }
        terminal t;
        // The exit code carries the result: 0 for the exception with no reader, 2 for the
        // exception with a reader left, 1 for no exception. _exit skips the exit handlers and
        // buffered output copied from the parent.
        try {
            t.start([](std::string_view) {}, [](std::uint64_t, std::uint64_t) {}, [] {});
        } catch (const std::runtime_error&) {
            ::_exit(t.reader.joinable() ? 2 : 0);
        }
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Terminal, SizeWithoutATerminalIsTheDefault) {
    // size() asks standard output and then standard input, so a terminal on either would give its
    // own size instead of 80 by 24.
    if (::isatty(0) || ::isatty(1)) GTEST_SKIP() << "run at a terminal";
    EXPECT_EQ(terminal::size(), (std::pair<std::uint64_t, std::uint64_t>{80, 24}));
    terminal::raw_mode(true);  // no terminal: nothing happens
    terminal::raw_mode(false);
}

// ---- in a real terminal ----

bool raw(const std::string& stty) {
    // stty puts a minus before a flag that is off. The blanks around -echo keep -echonl, usually
    // off in ordinary mode too, from matching.
    return stty.find("-icanon") != std::string::npos && stty.find(" -echo ") != std::string::npos &&
           stty.find("-isig") != std::string::npos;
}

class TerminalInTmux : public testing::Test {
protected:
    void SetUp() override {
        PELK_REQUIRE_PEER(test::have_program("tmux"), "tmux");
        echo_ = std::string(PELK_BINARY_DIR) + "/console/repl/test_programs/repl_key_echo";
        PELK_REQUIRE(std::filesystem::exists(echo_), "repl_key_echo built");
    }
    // The key printer under sh, with the terminal's settings before and after it in files.
    std::string under_sh() const {
        // Semicolons let the second stty run even when a signal killed the program; the sleep
        // keeps the pane open, and no core file is left by ABRT. Only double quotes are used, as
        // tmux_pane wraps the command in single ones.
        const auto d = dir_.path().string();
        return "sh -c \"ulimit -c 0; stty -a > " + d + "/before; " + echo_ + " " + d + "/pid; stty -a > " + d +
               "/after; sleep 60\"";
    }
    std::string pid() const {
        std::string text = test::read_file(dir_.path() / "pid");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    bool restored() const { return test::terminal_restored(dir_.path()); }
    std::string echo_;
    test::scratch_directory dir_{"repl-tmux"};
};

TEST_F(TerminalInTmux, DecodesTheKeysTmuxSends) {
    tmux_pane pane(under_sh());
    ASSERT_TRUE(pane.shows("ready"));
    EXPECT_TRUE(raw(pane.stty()));
    pane.keys("Up Down Left Right Home End DC BSpace C-a M-b BTab F1 Tab Enter");
    // Thirteen keys, thirteen lines; starting the match at "ready" shows that nothing else was
    // printed between them.
    const std::string expected =
        "up\ndown\nleft\nright\nhome\nend\ndelete\nbackspace\na+ctrl\nb+meta\ntab+shift\ntab\nreturn";
    EXPECT_TRUE(pane.shows("ready\n" + expected + "\n")) << pane.screen();

    pane.tmux("resize-window -t 0 -x 60 -y 15");
    ASSERT_TRUE(pane.shows("resize 60x15")) << pane.screen();
    // Leaves time for a repeated report; the first and last match being the same then means there
    // was just one.
    std::this_thread::sleep_for(200ms);
    const std::string shown = pane.screen();
    EXPECT_EQ(shown.find("resize"), shown.rfind("resize")) << shown;

    pane.keys("q");
    EXPECT_TRUE(restored());
}

TEST_F(TerminalInTmux, SignalsThatEndTheProgramGiveTheTerminalBack) {
    for (const char* signal : {"TERM", "HUP", "ABRT", "USR1", "USR2", "ALRM", "PIPE", "XCPU", "VTALRM"}) {
        // Without this, restored() could accept the file left by the previous signal's round.
        std::filesystem::remove(dir_.path() / "after");
        tmux_pane pane(under_sh());
        ASSERT_TRUE(pane.shows("ready"));
        ASSERT_TRUE(raw(pane.stty()));
        // The program writes its pid file before it prints "ready", so the id read here is this
        // round's.
        test::run_shell(std::string("kill -") + signal + " " + pid());
        EXPECT_TRUE(restored()) << signal;
    }
}

TEST_F(TerminalInTmux, StoppedAndContinuedUnderAJobControlShellItIsRawAgain) {
    // Job control needs an interactive shell; without startup files its prompt begins with
    // "bash-".
    tmux_pane pane("bash --norc --noprofile -i");
    ASSERT_TRUE(pane.shows("bash-")) << pane.screen();
    pane.keys("'" + echo_ + " " + (dir_.path() / "pid").string() + "' Enter");
    ASSERT_TRUE(pane.shows("ready"));
    test::run_shell("kill -TSTP " + pid());
    ASSERT_TRUE(pane.shows("Stopped")) << pane.screen();
    pane.keys("fg Enter");
    // The shell handles fg in its own time, so the settings are polled rather than read once.
    EXPECT_TRUE(eventually([&] { return raw(pane.stty()); })) << pane.stty();
    pane.keys("x");
    // Raw mode echoes nothing, so an x on a line of its own was read and printed by the program.
    EXPECT_TRUE(pane.shows("\nx\n")) << pane.screen();
    pane.keys("q");
}

}  // namespace
}  // namespace ze::console::repl::impl::posix
