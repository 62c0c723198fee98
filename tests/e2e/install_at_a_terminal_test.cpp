// `pelk install` at a real terminal (a tmux pane): the keys typed there while a package
// tool runs a maintainer script reach pelk alone, which hands the tool the one interruption
// it finishes its transaction on; closing the terminal, or stopping pelk with Ctrl-Z and
// killing it, leaves the tool and its script to run to their end as under nohup. In each
// case the script runs to its end, the package is installed whole and no lock is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "console/repl/test_programs/tmux_pane.hpp"
#include "tests/e2e/e2e.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/program_root.hpp"
#include "tests/support/require_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;
using ze::test::eventually;
using ze::test::tmux_pane;

struct format_case {
    std::string manager;
    std::string tool;                   // the program that changes the database
    std::vector<std::string> tools;     // that it needs on PATH
    std::vector<std::string> programs;  // that its scripts' chroot needs
};

const std::vector<format_case> formats = {
    {"deb", "dpkg", {"dpkg"}, {"/bin/sh", "/bin/sleep"}},
    {"rpm", "rpm", {"rpmbuild", "rpm"}, {"/bin/sh", "/bin/sleep"}},
    {"pacman", "pacman", {"pacman", "bsdtar"}, {"/bin/sh", "/bin/sleep", "/bin/mktemp", "/bin/cat", "/bin/rm"}},
};

bool available(const format_case& format) {
    for (const auto& tool : format.tools) {
        if (!ze::test::have_program(tool)) return false;
    }
    return true;
}

// A project whose install script says it started, waits for the word of the test, and
// then says it finished: all inside the root, where the tool runs it.
void project(const fs::path& directory) {
    write_file(directory / "package.json", R"({"schema": 6, "target": {"name": "zwait", "version": "1.0.0",
        "description": "Waits in its install script", "type": "executable", "sources": ["src/main.cpp"]},
        "tasks": {"package_post_install": ": > /tmp/started; while [ ! -e /tmp/go ]; do sleep 0.05; done; : > /tmp/finished"}}
)");
    write_file(directory / "src/main.cpp", "int main() { return 0; }\n");
}

// Whether the root's database holds the package as installed whole, and no lock.
bool installed_whole(const std::string& manager, const fs::path& root) {
    if (manager == "deb") {
        const run_result status = run({"dpkg-query", "--admindir", (root / "var/lib/dpkg").string(), "-W", "-f",
                                       "${Status}", "zwait"});
        return status.out == "install ok installed";
    }
    if (manager == "rpm") {
        const run_result query = run({"rpm", "--root", root.string(), "--dbpath", "/var/lib/rpm", "-q", "zwait"});
        return query.status == 0 && query.out == "zwait-1.0.0-1.x86_64\n";
    }
    const std::string db = (root / "var/lib/pacman").string();
    const run_result query = run({"pacman", "-Q", "--root", root.string(), "--dbpath", db, "zwait"});
    return query.status == 0 && query.out == "zwait 1.0.0-1\n" && !fs::exists(root / "var/lib/pacman/db.lck");
}

// The project, packed once in each format for every test here: an install then gets to
// the tool soon.
class InstallAtATerminal : public testing::Test {
protected:
    static void SetUpTestSuite() { work_ = std::make_unique<temp_dir>(); }
    static void TearDownTestSuite() { work_.reset(); }

    static const fs::path& work() { return work_->path(); }

    // The packed project for the format; empty (with a failure added) when it can't be packed.
    static fs::path packed(const format_case& format) {
        const fs::path zwait = work() / ("zwait-" + format.manager);
        if (fs::exists(zwait)) return zwait;
        project(zwait);
        const run_result packed = run_pelk({"pack", "--package-manager", format.manager}, project_run(zwait));
        EXPECT_EQ(packed.status, 0) << packed.err;
        return packed.status == 0 ? zwait : fs::path();
    }

    // A root of its own for each install, with what the scripts need.
    static fs::path fresh_root(const format_case& format, const std::string& name) {
        const fs::path root = work() / name;
        ze::test::programs_copy(root, format.programs);
        fs::create_directories(root / "tmp");
        return root;
    }

private:
    static inline std::unique_ptr<temp_dir> work_;
};

// A script that installs the project into the root, pelk's environment carrying the mark:
// run by a shell as its job, it writes its process id to pelk.pid in the root and becomes
// pelk. What the shell is to type to run it.
std::string install_script(const fs::path& project, const fs::path& root, const format_case& format,
                           const std::string& mark) {
    const fs::path script = root / "install.sh";
    write_file(script, "echo $$ > \"" + (root / "pelk.pid").string() + "\"\ncd \"" + project.string() +
                           "\" && exec env PELK_E2E_MARK=" + mark + " PELK_INDEX=off " + pelk_path() +
                           " install --root \"" + root.string() + "\" --package-manager " + format.manager + "\n");
    return "bash " + script.string();
}

// Once whatever pelk started has ended (pelk, its guardian, the tool and its script), the
// script has finished and the package is installed whole.
void everything_ended_whole(const format_case& format, const fs::path& root, const std::string& mark,
                            const std::string& screen) {
    EXPECT_TRUE(eventually([&] { return ze::test::processes_carrying("PELK_E2E_MARK=" + mark).empty(); },
                           std::chrono::seconds(120)))
        << screen;
    EXPECT_TRUE(fs::exists(root / "tmp/finished")) << screen;
    EXPECT_TRUE(installed_whole(format.manager, root)) << screen;
}

// Ctrl-C and Ctrl-\ typed while the install script runs: the script is not killed, the
// tool ends its transaction with it, and pelk says it waits for the tool.
TEST_F(InstallAtATerminal, TheTerminalsKeysLeaveThePackageInstalledWhole) {
    PELK_REQUIRE_PEER(ze::test::have_program("tmux"), "tmux");
    PELK_REQUIRE(::geteuid() == 0, "root");
    bool any = false;
    for (const auto& format : formats) {
        if (!available(format)) continue;
        any = true;
        const fs::path zwait = packed(format);
        ASSERT_FALSE(zwait.empty());
        for (const std::string key : {"C-c", "'C-\\'"}) {
            SCOPED_TRACE(format.manager + " " + key);
            const fs::path root = fresh_root(format, format.manager + "-key-" + std::to_string(key.size()));
            const std::string command = "cd \"" + zwait.string() + "\" && env PELK_INDEX=off " + pelk_path() +
                                        " install --root \"" + root.string() + "\" --package-manager " +
                                        format.manager + "; echo EXIT=$?; sleep 60";
            tmux_pane pane(command, 200, 40);
            ASSERT_TRUE(eventually([&] { return fs::exists(root / "tmp/started"); }, std::chrono::seconds(120)))
                << pane.screen();
            pane.keys(key);
            // pelk has the key: it waits for the tool, which holds back its interruption
            // until the script it runs has ended.
            EXPECT_TRUE(pane.shows("to finish its transaction")) << pane.screen();
            write_file(root / "tmp/go", "");
            ASSERT_TRUE(pane.shows("EXIT=", std::chrono::seconds(60))) << pane.screen();
            EXPECT_TRUE(fs::exists(root / "tmp/finished")) << pane.screen();
            EXPECT_TRUE(installed_whole(format.manager, root)) << pane.screen();
        }
    }
    if (!any) GTEST_SKIP() << "no native package tool";
}

// Whether the signal waits to be taken by the process (gone: no).
bool signal_pending(pid_t pid, int signal) {
    const std::string status = ze::test::proc_text("/proc/" + std::to_string(pid) + "/status");
    for (const std::string field : {"\nSigPnd:", "\nShdPnd:"}) {
        const auto at = status.find(field);
        if (at != std::string::npos && (std::stoull(status.substr(at + field.size()), nullptr, 16) >> (signal - 1) & 1))
            return true;
    }
    return false;
}

// The terminal closed (the tmux session killed, as closing its window or losing an ssh
// connection does) while the install script runs, pelk run by an interactive shell: pelk
// gets the shell's hang-up and then the kernel's, neither of which is the user asking again.
// The tool and its script go on; pelk waits for them, as under nohup.
TEST_F(InstallAtATerminal, ClosingTheTerminalLeavesThePackageInstalledWhole) {
    PELK_REQUIRE_PEER(ze::test::have_program("tmux") && ze::test::have_program("bash"), "tmux and bash");
    PELK_REQUIRE(::geteuid() == 0, "root");
    std::mt19937_64 random(std::random_device{}());
    bool any = false;
    for (const auto& format : formats) {
        if (!available(format)) continue;
        any = true;
        const fs::path zwait = packed(format);
        ASSERT_FALSE(zwait.empty());
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE(format.manager + " trial " + std::to_string(trial));
            const fs::path root = fresh_root(format, format.manager + "-closed-" + std::to_string(trial));
            const std::string mark = std::to_string(random());
            // The interactive shell leads the terminal's session and runs pelk as its job.
            tmux_pane pane("exec bash --norc --noprofile -i", 200, 40);
            const pid_t shell = std::stoi(pane.tmux("display -p -t 0 '#{pane_pid}'"));
            pane.text(install_script(zwait, root, format, mark));
            pane.keys("Enter");
            ASSERT_TRUE(eventually([&] { return fs::exists(root / "tmp/started"); }, std::chrono::seconds(120)))
                << pane.screen();
            const std::string screen = pane.screen();
            const pid_t pelk = std::stoi(read_file(root / "pelk.pid"));
            pane.tmux("kill-session");
            // Both hang-ups have come once the shell is gone (the kernel's comes as it ends),
            // and have been taken once none is pending: only then is the script let go.
            EXPECT_TRUE(eventually([&] { return ze::test::process_ended(shell); }, std::chrono::seconds(60)));
            EXPECT_TRUE(eventually([&] { return !signal_pending(pelk, SIGHUP); }, std::chrono::seconds(60)));
            write_file(root / "tmp/go", "");
            everything_ended_whole(format, root, mark, screen);
        }
    }
    if (!any) GTEST_SKIP() << "no native package tool";
}

// The live process carrying the mark whose command line starts with the program; 0 when none.
pid_t process_running(const std::string& mark, const std::string& program) {
    for (const std::string& line : ze::test::processes_carrying("PELK_E2E_MARK=" + mark)) {
        const std::size_t colon = line.find(": ");
        if (line.compare(colon + 2, program.size() + 1, program + " ") == 0) return std::stoi(line.substr(0, colon));
    }
    return 0;
}

// Ctrl-Z stops pelk with the tool and its script; pelk killed then (SIGKILL) leaves them
// stopped and orphaned, which the kernel's hang-up for such a group does not reach: pelk's
// guardian continues the tool with its interruption, and both run to their end. Meanwhile
// an install into the same root is told which tool holds the database's lock, not to
// remove it.
TEST_F(InstallAtATerminal, CtrlZThenKillingPelkLeavesThePackageInstalledWhole) {
    PELK_REQUIRE_PEER(ze::test::have_program("tmux") && ze::test::have_program("bash"), "tmux and bash");
    PELK_REQUIRE(::geteuid() == 0, "root");
    std::mt19937_64 random(std::random_device{}());
    bool any = false;
    for (const auto& format : formats) {
        if (!available(format)) continue;
        any = true;
        const fs::path zwait = packed(format);
        ASSERT_FALSE(zwait.empty());
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE(format.manager + " trial " + std::to_string(trial));
            const fs::path root = fresh_root(format, format.manager + "-stopped-" + std::to_string(trial));
            const std::string mark = std::to_string(random());
            tmux_pane pane("exec bash --norc --noprofile -i", 200, 40);
            pane.text(install_script(zwait, root, format, mark));
            pane.keys("Enter");
            ASSERT_TRUE(eventually([&] { return fs::exists(root / "tmp/started"); }, std::chrono::seconds(120)))
                << pane.screen();
            const pid_t pelk = std::stoi(read_file(root / "pelk.pid"));
            const pid_t tool = process_running(mark, format.tool);
            ASSERT_NE(tool, 0);
            pane.keys("C-z");
            EXPECT_TRUE(eventually([&] { return ze::test::process_state(pelk) == 'T'; })) << pane.screen();
            EXPECT_TRUE(eventually([&] { return ze::test::process_state(tool) == 'T'; })) << pane.screen();
            ::kill(pelk, SIGKILL);
            EXPECT_TRUE(eventually([&] { return ze::test::process_ended(pelk); })) << pane.screen();
            // rpm waits for its lock instead of failing. Bounded: should the tool be gone, the
            // install would wait in its script.
            if (trial == 0 && format.manager != "rpm") {
                const run_result again = run({"timeout", "120", pelk_path(), "install", "--root", root.string(),
                                              "--package-manager", format.manager},
                                             project_run(zwait));
                EXPECT_NE(again.status, 0) << again.err;
                EXPECT_NE(again.err.find(format.tool + " (process " + std::to_string(tool) +
                                         "), which pelk started, still runs and holds the lock of the package "
                                         "database. Let it end, then try again"),
                          std::string::npos)
                    << again.err;
                EXPECT_EQ(again.err.find("remov"), std::string::npos) << again.err;
            }
            write_file(root / "tmp/go", "");
            everything_ended_whole(format, root, mark, pane.screen());
        }
    }
    if (!any) GTEST_SKIP() << "no native package tool";
}

}  // namespace
