#include "ze/pm/workspace/task_runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/file_text.hpp"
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

    fs::create_directories(sysroot());
    struct Case {
        const char* library_path;
        std::string expected;
    } cases[] = {
        {nullptr, sysroot().string() + "/usr/lib"},
        {"", sysroot().string() + "/usr/lib"},
        {"/opt/lib", sysroot().string() + "/usr/lib:/opt/lib"},
    };
    for (const auto& c : cases) {
        scoped_environment library("LD_LIBRARY_PATH", c.library_path);
        entries expected{{"LD_LIBRARY_PATH", c.expected}, {"PATH", sysroot().string() + "/usr/bin:/usr/bin:/bin"}};
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(task_runner::environment(context()), expected);
    }

    // A link to the sysroot directory counts as the directory.
    const fs::path linked = root_ / "linked";
    fs::create_directory_symlink(sysroot(), linked);
    EXPECT_EQ(task_runner::environment({project(), linked, "", "", ""}).front().first, "LD_LIBRARY_PATH");

    scoped_environment no_path("PATH", "");
    EXPECT_EQ(task_runner::sysroot_environment("/s"),
              (entries{{"LD_LIBRARY_PATH", "/s/usr/lib"}, {"PATH", "/s/usr/bin"}}));
}

TEST_F(TaskRunner, ScriptSeesItsNameArgumentsDirectoryAndVariables) {
    fs::create_directories(sysroot() / "usr" / "bin");
    const fs::path tool = sysroot() / "usr" / "bin" / "pelk-sysroot-tool";
    std::ofstream(tool) << "#!/bin/sh\necho from-sysroot\n";
    fs::permissions(tool, fs::perms(0755));

    const std::string text =
        "{ printf '%s\\n' \"$0\" \"$#\" \"$1\" \"$2\" \"$(pwd)\" \"$PELK_PROJECT_DIR\" \"$PELK_SYSROOT\" "
        "\"$PELK_TARGET\" \"$PELK_VERSION\" \"$PELK_STAGE\"; pelk-sysroot-tool; } > result.txt";
    EXPECT_EQ(task_runner::run(text, context(), {"a", "b c"}), 0);
    EXPECT_EQ(read(project() / "result.txt"), "pelk\n2\na\nb c\n" + fs::canonical(project()).string() + "\n" +
                                                  project().string() + "\n" + sysroot().string() +
                                                  "\napp\n1.2.0\nbuild\nfrom-sysroot\n");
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

}  // namespace
