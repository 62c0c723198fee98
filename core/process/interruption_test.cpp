#include "core/process/interruption.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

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
