#include "core/process/interruption.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process/child_process.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"

namespace fs = std::filesystem;
namespace process = ze::core::process;
using process::interruption;

namespace {

using ze::test::process_ended;
using ze::test::processes_carrying;

void raise_later(int signal, std::chrono::milliseconds after) {
    std::thread([signal, after] {
        std::this_thread::sleep_for(after);
        ::kill(::getpid(), signal);
    }).detach();
}

// The signal caught in a scope ends a running child with what it started (a shell whose
// background job would otherwise go on), the operation stops at the child's end (it has
// not failed: it was stopped), nothing new starts, and the leftovers go.
TEST(interruption, a_caught_signal_stops_the_children_and_the_work) {
    ze::test::scratch_directory dir("pelk-interruption");
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const fs::path work = dir.path() / ("work-" + std::to_string(signal));
        const fs::path marker = dir.path() / ("still-running-" + std::to_string(signal));
        const fs::path started = dir.path() / ("started-" + std::to_string(signal));
        ze::test::write_file(work / "part", "half");
        {
            const interruption::scope scope;
            const interruption::leftovers leftovers{{work}};
            EXPECT_NO_THROW(interruption::check());
            raise_later(signal, std::chrono::milliseconds(200));
            // Unless stopped with the shell, its child touches the marker after a second.
            try {
                process::run_captured("/bin/sh", {"sh", "-c", "(sleep 1; touch '" + marker.string() + "') & wait"});
                ADD_FAILURE() << "the shell was not stopped";
            } catch (const process::interrupted& stop) {
                EXPECT_EQ(stop.signal, signal);
            }
            EXPECT_EQ(interruption::caught(), signal);
            EXPECT_THROW(process::run_captured("/bin/touch", {"touch", started.string()}), process::interrupted);
        }
        EXPECT_FALSE(fs::exists(work));
        EXPECT_FALSE(fs::exists(started));
    }
    ::usleep(1200000);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_FALSE(fs::exists(dir.path() / ("still-running-" + std::to_string(signal)))) << signal;
    }
}

// A child that ignores SIGTERM is killed once the grace is over; one that left the group
// (a process of a sandbox that set up a session of its own) and was orphaned is found
// among ours and ended as well, when the scope ends.
TEST(interruption, what_outlasts_the_grace_or_leaves_the_group_is_ended_too) {
    const std::string mark = "PELK_INTERRUPTION_TEST=" + std::to_string(::getpid());
    const std::string run_marked = "exec env " + mark + " ";
    pid_t escaped = 0;
    {
        const interruption::scope scope;
        // Prints the id of a sleep in a session of its own, and leaves it behind.
        const auto left = process::run_captured("/bin/sh", {"sh", "-c", run_marked + "setsid -f sh -c 'echo $$; exec sleep 60 > /dev/null 2>&1'"});
        ASSERT_EQ(left.status, 0) << left.err;
        escaped = std::stoi(left.out);
        EXPECT_FALSE(process_ended(escaped));
        raise_later(SIGTERM, std::chrono::milliseconds(200));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_THROW(process::run_captured("/bin/sh", {"sh", "-c", run_marked + "sh -c \"trap '' TERM; sleep 60\""}),
                     process::interrupted);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    }
    EXPECT_TRUE(process_ended(escaped));
    EXPECT_EQ(processes_carrying(mark), std::vector<std::string>{});
}

// An operation that never reaches a check (waiting for a lock another program holds)
// still ends: once the grace is over twice, the program ends with 128 + the signal,
// having said its last words for that signal, once.
TEST(interruption, the_program_ends_even_where_nothing_checks) {
    ze::test::scratch_directory dir("pelk-interruption");
    const fs::path lock = dir.path() / "lock";
    ze::test::write_file(lock, "");
    const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const fs::path said = dir.path() / ("said-" + std::to_string(signal));
        const pid_t waiting = ::fork();
        if (waiting == 0) {
            const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(err, 2);
            interruption::last_words([](int caught) { return "stopped by " + std::to_string(caught) + "\n"; });
            const interruption::scope scope;
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            ::flock(fd, LOCK_EX);
            ::_exit(0);
        }
        ASSERT_GT(waiting, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(waiting, signal);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(waiting, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) << status;
        EXPECT_EQ(ze::test::read_file(said), "stopped by " + std::to_string(signal) + "\n");
        ::kill(waiting, SIGKILL);
        ::waitpid(waiting, nullptr, 0);
    }
    ::close(held);
}

// However many children run at once (a build with a large --jobs), each is ended.
TEST(interruption, a_caught_signal_reaches_every_child_of_a_large_build) {
    constexpr int count = 600;
    const interruption::scope scope;
    std::vector<std::string> words{"sleep", "60"};
    std::vector<char*> argv = process::detail::argv_of(words);
    std::vector<process::launched> children;
    for (int i = 0; i < count; ++i) {
        process::child_launch request;
        request.program = "/bin/sleep";
        request.argv = argv.data();
        const process::launched child = process::launch(request);
        ASSERT_GT(child.id, 0);
        children.push_back(child);
    }
    ::kill(::getpid(), SIGTERM);
    int missed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const process::launched& child : children) {
        // Seen ended without being reaped, so that reap ends its registration.
        const auto gone = [&child] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(child.id), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == child.id;
        };
        while (!gone() && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
        if (!gone()) {
            ++missed;
            ::kill(child.id, SIGKILL);
        }
        int status = 0;
        process::reap(child, &status);
        // SIGTERM; on a machine too busy to end them all within the grace, SIGKILL after it.
        EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGKILL)) << status;
    }
    EXPECT_EQ(missed, 0);
}


// Waits until the file exists (true) or 20 s have passed (false).
bool appears(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A package database tool finishes its transaction on SIGINT (and dies mid-way on
// SIGTERM): whichever signal came, it gets SIGINT, and more than the grace of the rest.
TEST(interruption, a_transaction_gets_sigint_and_the_time_to_finish_it) {
    ze::test::scratch_directory dir("pelk-interruption");
    const fs::path ready = dir.path() / "ready", got = dir.path() / "got", finished = dir.path() / "finished";
    {
        const interruption::scope scope;
        std::thread signaller([&] {
            if (appears(ready)) ::kill(::getpid(), SIGTERM);
        });
        process::options how;
        how.transaction = true;
        const std::string script = "trap 'echo INT > " + got.string() + "; sleep 1.3; touch " + finished.string() +
                                   "; exit 0' INT; trap 'echo TERM > " + got.string() + "; exit 1' TERM; touch " +
                                   ready.string() + "; while :; do sleep 0.02; done";
        EXPECT_THROW(process::run_captured("/bin/sh", {"sh", "-c", script}, how), process::interrupted);
        signaller.join();
    }
    EXPECT_EQ(ze::test::read_file(got), "INT\n");
    EXPECT_TRUE(fs::exists(finished));
}

// A package tool holds SIGINT off while its maintainer script runs, but the script, in
// the tool's group, has the signal's default action: whichever signal came, the tool alone
// is interrupted, and the script finishes its work; on a hang-up, which is no interruption
// of the user's, the tool gets nothing and runs on. We say once why we go on waiting.
TEST(interruption, a_transactions_script_finishes_whichever_signal_came) {
    ze::test::scratch_directory dir("pelk-interruption");
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(signal));
        const fs::path work = dir.path() / std::to_string(signal);
        fs::create_directories(work);
        const std::string ready = (work / "ready").string(), go = (work / "go").string();
        const std::string done = (work / "done").string(), got = (work / "got").string();
        std::atomic<int> told{0};
        {
            const interruption::scope scope;
            // The script is let go once the tool has been interrupted: told so, we were.
            std::thread signaller([&] {
                if (appears(ready)) ::kill(::getpid(), signal);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (told.load() == 0 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                ze::test::write_file(go, "");
            });
            process::options how;
            how.transaction = true;
            how.interrupted_while_running = [&told] { ++told; };
            // Caught by the tool, SIGINT has its default action again in the script.
            const std::string script =
                "touch " + ready + "; until [ -e " + go + " ]; do sleep 0.01; done; touch " + done;
            const std::string tool = "trap 'echo INT > " + got + "' INT; sh -c '" + script + "'";
            EXPECT_THROW(process::run_captured("/bin/sh", {"sh", "-c", tool}, how), process::interrupted);
            signaller.join();
        }
        EXPECT_TRUE(fs::exists(done));
        EXPECT_EQ(ze::test::read_file(got), signal == SIGHUP ? "" : "INT\n");
        EXPECT_EQ(told.load(), 1);
    }
}

// Interrupted, a transaction is waited for however long it takes: it goes on after its
// SIGINT. A further signal is the user asking again, and kills it.
TEST(interruption, a_transaction_is_killed_only_when_asked_again) {
    ze::test::scratch_directory dir("pelk-interruption");
    const std::string ready = (dir.path() / "ready").string(), got = (dir.path() / "got").string();
    const std::string ended = (dir.path() / "ended").string();
    std::atomic<int> told{0};
    {
        const interruption::scope scope;
        std::thread signaller([&] {
            if (!appears(ready)) return;
            ::kill(::getpid(), SIGTERM);
            ze::test::read_file_once_it_holds(got, "INT\n", 0, std::chrono::seconds(20));
            ::kill(::getpid(), SIGTERM);
        });
        process::options how;
        how.transaction = true;
        how.interrupted_while_running = [&told] { ++told; };
        // It takes a while, and ends by itself unless killed.
        const std::string tool = "trap 'echo INT >> " + got + "' INT; touch " + ready +
                                 "; i=0; while [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done; touch " + ended;
        EXPECT_THROW(process::run_captured("/bin/sh", {"sh", "-c", tool}, how), process::interrupted);
        signaller.join();
    }
    EXPECT_EQ(ze::test::read_file(got), "INT\n");
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_EQ(told.load(), 1);
}

// Whether the signal, sent to the whole process, is still waiting for a thread to take it.
bool pending_for_the_process(int signal) {
    const std::string status = ze::test::read_file("/proc/self/status");
    const auto at = status.find("\nShdPnd:");
    if (at == std::string::npos) return false;
    return (std::stoull(status.substr(at + 8), nullptr, 16) >> (signal - 1) & 1) != 0;
}

// A hang-up is no interruption of the user's: a closed terminal sends several (the shell
// passes its own on, the kernel sends another as the shell ends), with or without an
// interruption of the user's before or after. The transaction gets its SIGINT for the
// user's first interruption alone, and is killed for the user's second.
TEST(interruption, a_hang_up_never_kills_a_transaction) {
    struct sequence {
        std::vector<int> signals;
        bool interrupted;
        bool killed;
    };
    const sequence sequences[] = {
        {{SIGHUP, SIGHUP, SIGHUP}, false, false},
        {{SIGINT, SIGHUP, SIGHUP}, true, false},
        {{SIGHUP, SIGHUP, SIGTERM}, true, false},
        {{SIGHUP, SIGTERM, SIGHUP, SIGTERM}, true, true},
        {{SIGINT, SIGHUP, SIGQUIT}, true, true},
        {{SIGTERM, SIGTERM}, true, true},
    };
    ze::test::scratch_directory dir("pelk-interruption");
    int round = 0;
    for (const sequence& c : sequences) {
        std::string trace;
        for (const int signal : c.signals) trace += std::string(::sigabbrev_np(signal)) + " ";
        SCOPED_TRACE(trace);
        const fs::path work = dir.path() / std::to_string(round++);
        fs::create_directories(work);
        const std::string ready = (work / "ready").string(), got = (work / "got").string();
        const std::string go = (work / "go").string(), ended = (work / "ended").string();
        std::atomic<int> told{0};
        {
            const interruption::scope scope;
            std::thread signaller([&] {
                if (!appears(ready)) return;
                bool given = false;
                for (std::size_t i = 0; i < c.signals.size(); ++i) {
                    ::kill(::getpid(), c.signals[i]);
                    // Each is taken before the next is sent, which would merge with one of its
                    // kind still pending; the user's first once the tool has its SIGINT.
                    if (c.signals[i] != SIGHUP && !given) {
                        given = true;
                        ze::test::read_file_once_it_holds(got, "INT\n", 0, std::chrono::seconds(20));
                    }
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                    while (pending_for_the_process(c.signals[i]) && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                // Killed, it is gone already; otherwise it ends once let go.
                if (!c.killed) ze::test::write_file(go, "");
            });
            process::options how;
            how.transaction = true;
            how.interrupted_while_running = [&told] { ++told; };
            // Should it never be let go nor killed, it ends by itself after a while.
            const std::string tool = "trap 'echo INT >> " + got + "' INT; touch " + ready +
                                     "; i=0; until [ -e " + go + " ] || [ $i -ge 3000 ]; do sleep 0.01; " +
                                     "i=$((i + 1)); done; touch " + ended;
            EXPECT_THROW(process::run_captured("/bin/sh", {"sh", "-c", tool}, how), process::interrupted);
            signaller.join();
        }
        EXPECT_EQ(ze::test::read_file(got), c.interrupted ? "INT\n" : "");
        EXPECT_EQ(fs::exists(ended), !c.killed);
        EXPECT_EQ(told.load(), 1);
    }
}

// While a child runs, what its children left to us as orphans is reaped as it ends, not
// kept as a zombie until the scope closes: with the output captured or inherited.
TEST(interruption, orphans_left_to_us_are_reaped_while_the_child_runs) {
    ze::test::scratch_directory dir("pelk-interruption");
    for (const bool captured : {true, false}) {
        SCOPED_TRACE(captured ? "captured" : "inherited");
        const fs::path orphans = dir.path() / ("orphans-" + std::to_string(captured));
        const fs::path release = dir.path() / ("release-" + std::to_string(captured));
        std::vector<pid_t> left;
        bool all_reaped = false;
        const interruption::scope scope;
        std::thread watcher([&] {
            if (appears(orphans.string() + ".done")) {
                std::ifstream list(orphans);
                for (pid_t id = 0; list >> id;) left.push_back(id);
                const auto gone = [&] {
                    for (const pid_t id : left) {
                        if (fs::exists("/proc/" + std::to_string(id))) return false;
                    }
                    return true;
                };
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!(all_reaped = gone()) && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            ze::test::write_file(release, "");
        });
        const std::string orphan = "(sh -c 'echo $$ >> " + orphans.string() + "' &); ";
        const std::string script = orphan + orphan + orphan + "until [ \"$(wc -l < " + orphans.string() +
                                   " 2>/dev/null)\" = 3 ]; do sleep 0.01; done; touch " + orphans.string() +
                                   ".done; while [ ! -e " + release.string() + " ]; do sleep 0.02; done";
        if (captured) {
            EXPECT_EQ(process::run_captured("/bin/sh", {"sh", "-c", script}).status, 0);
        } else {
            EXPECT_EQ(process::run_io("/bin/sh", {"sh", "-c", script}, {}, {}, {}), 0);
        }
        watcher.join();
        EXPECT_EQ(left.size(), 3u);
        EXPECT_TRUE(all_reaped);
    }
}

// A child that leaves a daemon holding its output: with leftovers_end, the run ends with
// the child, with what it wrote and its status, and the daemon ends with it.
TEST(interruption, what_a_child_leaves_running_can_end_with_it) {
    ze::test::scratch_directory dir("pelk-interruption");
    const fs::path daemon = dir.path() / "daemon";
    const interruption::scope scope;
    process::options how;
    how.leftovers_end = true;
    const auto before = std::chrono::steady_clock::now();
    const auto result = process::run_captured(
        "/bin/sh",
        {"sh", "-c",
         "echo said; setsid -f sh -c 'echo $$ > " + daemon.string() + ".part; mv " + daemon.string() + ".part " +
             daemon.string() + "; exec sleep 60'; while [ ! -e " + daemon.string() + " ]; do sleep 0.01; done; exit 3"},
        how);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "said\n");
    const pid_t left = std::stoi(ze::test::read_file(daemon));
    EXPECT_TRUE(process_ended(left));
    ::kill(left, SIGKILL);
}

}  // namespace

namespace {

void other_handler(int) {}

// The handler a signal has now: SIG_DFL, SIG_IGN, or a function's address.
void* disposition(int signal) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    return (now.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(now.sa_sigaction)
                                             : reinterpret_cast<void*>(now.sa_handler);
}

}  // namespace

// What the scope takes over and what it leaves as whoever started us (or something else
// in the program) set it, and that everything is as before once it closes.
TEST(interruption, a_scope_keeps_ignored_and_handled_signals_and_puts_every_one_back) {
    struct case_ {
        int signal;
        void (*before)(int);
        bool taken;
    } cases[] = {
        {SIGINT, SIG_IGN, false},        // a background job's SIGINT stays ignored
        {SIGHUP, SIG_IGN, false},        // nohup's SIGHUP too
        {SIGTERM, SIG_DFL, true},
        {SIGQUIT, SIG_DFL, true},
        {SIGUSR1, SIG_IGN, false},
        {SIGUSR2, other_handler, false},  // one that something else handles stays its
        {SIGALRM, other_handler, true},   // the grace's own
        {SIGRTMIN + 1, SIG_DFL, true},
    };
    for (const auto& each : cases) ::signal(each.signal, each.before);
    {
        const interruption::scope scope;
        const void* ours = disposition(SIGTERM);
        EXPECT_NE(ours, reinterpret_cast<void*>(SIG_DFL));
        for (const auto& each : cases) {
            EXPECT_EQ(disposition(each.signal), each.taken ? ours : reinterpret_cast<void*>(each.before))
                << ::strsignal(each.signal);
        }
        // No signal is left held by the scope.
        sigset_t held;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &held);
        EXPECT_EQ(sigismember(&held, SIGTERM), 0);
    }
    for (const auto& each : cases) {
        EXPECT_EQ(disposition(each.signal), reinterpret_cast<void*>(each.before)) << ::strsignal(each.signal);
        ::signal(each.signal, SIG_DFL);
    }
}
