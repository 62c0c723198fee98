#include "ze/pm/workspace/task_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/journal.hpp"

#include "tests/support/file_text.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"

namespace fs = std::filesystem;
using ze::pm::task_runner;
using entries = task_runner::environment_entries;

namespace {

using ze::test::read_file;
using ze::test::scoped_environment;
using ze::test::scratch_directory;

class TaskRunner : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(project()); }

    fs::path project() const { return root_ / "app"; }
    fs::path sysroot() const { return root_ / ".pelk" / "sysroot"; }
    task_runner::context context() const { return {project(), sysroot(), "app", "1.2.0", "build"}; }

    std::string read(const fs::path& path) const { return read_file(path); }

    scratch_directory scratch_{"pelk-task"};
    const fs::path root_ = scratch_.path();
};

TEST_F(TaskRunner, EnvironmentWithAndWithoutSysroot) {
    scoped_environment path("PATH", "/usr/bin:/bin");
    const entries tail{{"PELK_PROJECT_DIR", project().string()},
                       {"PELK_SYSROOT", sysroot().string()},
                       {"PELK_TARGET", "app"},
                       {"PELK_VERSION", "1.2.0"},
                       {"PELK_STAGE", "build"}};
    EXPECT_EQ(task_runner::environment(context()), tail);  // no sysroot yet: search paths untouched

    // The sysroot's programs come after every other directory, and its libraries are on
    // no search path: a dependency never stands in for the system's programs or libraries.
    fs::create_directories(sysroot());
    for (const char* library_path : {static_cast<const char*>(nullptr), "", "/opt/lib"}) {
        scoped_environment library("LD_LIBRARY_PATH", library_path);
        entries expected{{"PATH", "/usr/bin:/bin:" + sysroot().string() + "/usr/bin"}};
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(task_runner::environment(context()), expected);
    }

    // A link to the sysroot directory counts as the directory.
    const fs::path linked = root_ / "linked";
    fs::create_directory_symlink(sysroot(), linked);
    EXPECT_EQ(task_runner::environment({project(), linked, "", "", ""}).front().first, "PATH");

    // Without PATH the shell searches the system's default path: that stays in front.
    for (const char* unset_or_empty : {static_cast<const char*>(nullptr), ""}) {
        scoped_environment no_path("PATH", unset_or_empty);
        const entries got = task_runner::sysroot_environment("/s");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, "PATH");
        EXPECT_TRUE(got[0].second.ends_with(":/s/usr/bin")) << got[0].second;
        EXPECT_NE(got[0].second.find("/usr/bin:"), std::string::npos) << got[0].second;
    }
}

TEST_F(TaskRunner, ScriptSeesItsNameArgumentsDirectoryAndVariables) {
    fs::create_directories(sysroot() / "usr" / "bin");
    const fs::path tool = sysroot() / "usr" / "bin" / "pelk-sysroot-tool";
    std::ofstream(tool) << "#!/bin/sh\necho from-sysroot\n";
    fs::permissions(tool, fs::perms(0755));
    // One named like a system program is reached only by its path.
    const fs::path cat = sysroot() / "usr" / "bin" / "cat";
    std::ofstream(cat) << "#!/bin/sh\necho from-the-dependency\n";
    fs::permissions(cat, fs::perms(0755));

    const std::string text =
        "{ printf '%s\\n' \"$0\" \"$#\" \"$1\" \"$2\" \"$(pwd)\" \"$PELK_PROJECT_DIR\" \"$PELK_SYSROOT\" "
        "\"$PELK_TARGET\" \"$PELK_VERSION\" \"$PELK_STAGE\"; pelk-sysroot-tool; echo system | cat; "
        "\"$PELK_SYSROOT/usr/bin/cat\"; } > result.txt";
    EXPECT_EQ(task_runner::run(text, context(), {"a", "b c"}), 0);
    EXPECT_EQ(read(project() / "result.txt"), "pelk\n2\na\nb c\n" + fs::canonical(project()).string() + "\n" +
                                                  project().string() + "\n" + sysroot().string() +
                                                  "\napp\n1.2.0\nbuild\nfrom-sysroot\nsystem\nfrom-the-dependency\n");
}

TEST_F(TaskRunner, Statuses) {
    struct Case {
        const char* text;
        int status;
    } cases[] = {
        {"true", 0},
        {"exit 7", 7},
        {"false; touch ran", 1},
        {"kill -TERM $$", 143},
        {"pelk-no-such-command-in-a-task 2>/dev/null", 127},
    };
    for (const auto& c : cases) EXPECT_EQ(task_runner::run(c.text, context(), {}), c.status) << c.text;
    EXPECT_FALSE(fs::exists(project() / "ran"));  // -e stopped at the first failure

    // A project directory that doesn't exist makes env itself fail.
    auto missing = context();
    missing.project_directory = root_ / "missing";
    EXPECT_NE(task_runner::run("true", missing, {}), 0);
}

// What a task leaves running (a daemon in a session of its own, a background job) ends
// with it, and one warning names the task and says how many processes ended, and the
// first one's program; a task that leaves nothing is not mentioned.
TEST_F(TaskRunner, WhatATaskLeavesRunningEndsWithItAndOneWarningSaysSo) {
    std::mutex mutex;
    std::vector<std::string> warnings;
    ze::core::log::journal::dispatcher().clear();
    ze::core::log::journal::dispatcher().connect([&](const ze::core::log::journal_entry& entry) {
        const std::lock_guard lock(mutex);
        if (entry.level == ze::core::log::journal_level::warn) warnings.push_back(entry.message);
    });
    // Each is waited for until it runs its program, so that its name is the program's.
    const std::string text =
        "setsid sleep 300 < /dev/null > /dev/null 2>&1 & echo $! > pids; "
        "nohup sleep 301 < /dev/null > /dev/null 2>&1 & echo $! >> pids; "
        "for p in $(cat pids); do until [ \"$(cat /proc/$p/comm)\" = sleep ]; do :; done; done";
    EXPECT_EQ(task_runner::run(text, context(), {}, "serve"), 0);
    std::vector<pid_t> left;
    std::ifstream listed(project() / "pids");
    for (pid_t pid = 0; listed >> pid;) left.push_back(pid);
    ASSERT_EQ(left.size(), 2u);
    for (const pid_t pid : left) EXPECT_TRUE(ze::test::process_ended(pid)) << pid;
    EXPECT_EQ(task_runner::run("sleep 0 & wait", context(), {}, "quiet"), 0);
    ze::core::log::journal::dispatcher().clear();
    EXPECT_EQ(warnings, std::vector<std::string>{"serve of " + project().string() +
                                                 " left 2 processes running, which pelk ended: sleep and 1 more"});
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace
