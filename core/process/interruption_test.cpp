#include "core/process/interruption.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/process/child_process.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"

namespace fs = std::filesystem;
namespace process = ze::core::process;
using process::interruption;

namespace {

// The signal caught in a scope ends a running child with what it started (a shell whose
// background job would otherwise go on), the operation's check throws, and its leftovers
// go; a child started afterwards is ended at once.
TEST(interruption, a_caught_signal_stops_the_children_and_the_work) {
    ze::test::scratch_directory dir("pelk-interruption");
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const fs::path work = dir.path() / ("work-" + std::to_string(signal));
        const fs::path marker = dir.path() / ("still-running-" + std::to_string(signal));
        ze::test::write_file(work / "part", "half");
        {
            const interruption::scope scope;
            const interruption::leftovers leftovers{{work}};
            EXPECT_NO_THROW(interruption::check());
            std::thread sender([signal] {
                ::usleep(200000);
                ::kill(::getpid(), signal);
            });
            // Unless stopped with the shell, its child touches the marker after a second.
            const auto stopped =
                process::run_captured("/bin/sh", {"sh", "-c", "(sleep 1; touch '" + marker.string() + "') & wait"});
            sender.join();
            EXPECT_EQ(stopped.status, 128 + SIGTERM);
            EXPECT_EQ(interruption::caught(), signal);
            EXPECT_THROW(interruption::check(), process::interrupted);
            EXPECT_EQ(process::run_captured("/bin/sh", {"sh", "-c", "sleep 5"}).status, 128 + SIGTERM);
        }
        EXPECT_FALSE(fs::exists(work));
    }
    ::usleep(1200000);
    for (const int signal : {SIGINT, SIGTERM}) {
        EXPECT_FALSE(fs::exists(dir.path() / ("still-running-" + std::to_string(signal)))) << signal;
    }
}

}  // namespace

// However many children run at once (a build with a large --jobs), each gets the signal.
TEST(interruption, a_caught_signal_reaches_every_child_of_a_large_build) {
    constexpr int count = 600;
    const interruption::scope scope;
    sigset_t blocked;
    sigset_t before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        // Set up as child_process does: blocked across the fork, default in the child.
        ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setpgid(0, 0);
            interruption::child_prepare();
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            for (;;) ::pause();
        }
        ::setpgid(child, child);
        interruption::child_started(child);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        children.push_back(child);
    }
    ::kill(::getpid(), SIGTERM);
    int missed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const pid_t child : children) {
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            ::usleep(1000);
        }
        if (ended == 0) {
            ++missed;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        }
        interruption::child_ended(child);
    }
    EXPECT_EQ(missed, 0);
}
