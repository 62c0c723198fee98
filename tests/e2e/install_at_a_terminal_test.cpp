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
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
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

struct install_at_a_shell;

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

    // For each format at hand, a few installs at an interactive shell, each given to `then`
    // once under way; skips the test when there is no tool.
    static void each_install_at_a_shell(const std::string& name,
                                        const std::function<void(install_at_a_shell&)>& then);

private:
    static inline std::unique_ptr<temp_dir> work_;
};

// An install of the project into a root of its own, typed at an interactive shell that
// leads its terminal's session (a tmux pane's) and runs pelk as its job, pelk's
// environment carrying a mark; under way in the install script.
struct install_at_a_shell {
    const format_case& format;
    fs::path project;
    fs::path root;
    std::string mark;
    tmux_pane pane{"exec bash --norc --noprofile -i", 200, 40};
    pid_t shell = 0;
    pid_t pelk = 0;

    // Started, or a failure added (pelk is then 0).
    install_at_a_shell(const format_case& kind, fs::path packed, fs::path fresh_root, std::string pelk_mark)
        : format(kind), project(std::move(packed)), root(std::move(fresh_root)), mark(std::move(pelk_mark)) {
        shell = std::stoi(pane.tmux("display -p -t 0 '#{pane_pid}'"));
        // The job writes its process id, then becomes pelk.
        const fs::path script = root / "install.sh";
        write_file(script, "echo $$ > \"" + (root / "pelk.pid").string() + "\"\ncd \"" + project.string() +
                               "\" && exec env PELK_E2E_MARK=" + mark + " PELK_INDEX=off " + pelk_path() +
                               " install --root \"" + root.string() + "\" --package-manager " + format.manager + "\n");
        pane.text("bash " + script.string());
        pane.keys("Enter");
        if (!eventually([&] { return fs::exists(root / "tmp/started"); }, std::chrono::seconds(120))) {
            ADD_FAILURE() << "the install script did not start\n" << pane.screen();
            return;
        }
        pelk = std::stoi(read_file(root / "pelk.pid"));
    }

    // Lets the script go on; once whatever pelk started has ended (pelk, its guardian, the
    // tool and its script), the script has finished and the package is installed whole.
    void ends_whole(const std::string& screen) const {
        write_file(root / "tmp/go", "");
        EXPECT_TRUE(eventually([&] { return ze::test::processes_carrying("PELK_E2E_MARK=" + mark).empty(); },
                               std::chrono::seconds(120)))
            << screen;
        EXPECT_TRUE(fs::exists(root / "tmp/finished")) << screen;
        EXPECT_TRUE(installed_whole(format.manager, root)) << screen;
    }
};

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
    each_install_at_a_shell("closed", [](install_at_a_shell& install) {
        const std::string screen = install.pane.screen();
        install.pane.tmux("kill-session");
        // Both hang-ups have come once the shell is gone (the kernel's comes as it ends), and
        // have been taken once none is pending: only then is the script let go.
        EXPECT_TRUE(eventually([&] { return ze::test::process_ended(install.shell); }, std::chrono::seconds(60)));
        EXPECT_TRUE(eventually([&] { return !signal_pending(install.pelk, SIGHUP); }, std::chrono::seconds(60)));
        install.ends_whole(screen);
    });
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
    std::set<std::string> lock_asked;
    each_install_at_a_shell("stopped", [&lock_asked](install_at_a_shell& install) {
        const format_case& format = install.format;
        const pid_t tool = process_running(install.mark, format.tool);
        ASSERT_NE(tool, 0);
        install.pane.keys("C-z");
        EXPECT_TRUE(eventually([&] { return ze::test::process_state(install.pelk) == 'T'; })) << install.pane.screen();
        EXPECT_TRUE(eventually([&] { return ze::test::process_state(tool) == 'T'; })) << install.pane.screen();
        ::kill(install.pelk, SIGKILL);
        EXPECT_TRUE(eventually([&] { return ze::test::process_ended(install.pelk); })) << install.pane.screen();
        // Once for each tool that fails on its lock (rpm waits for it). Bounded: should the
        // tool be gone, the install would wait in its script.
        if (format.manager != "rpm" && lock_asked.insert(format.manager).second) {
            const run_result again = run({"timeout", "120", pelk_path(), "install", "--root", install.root.string(),
                                          "--package-manager", format.manager},
                                         project_run(install.project));
            EXPECT_NE(again.status, 0) << again.err;
            EXPECT_NE(again.err.find(format.tool + " (process " + std::to_string(tool) +
                                     "), which pelk started, still runs and holds the lock of the package "
                                     "database. Let it end, then try again"),
                      std::string::npos)
                << again.err;
            EXPECT_EQ(again.err.find("remov"), std::string::npos) << again.err;
        }
        install.ends_whole(install.pane.screen());
    });
}

void InstallAtATerminal::each_install_at_a_shell(const std::string& name,
                                                 const std::function<void(install_at_a_shell&)>& then) {
    PELK_REQUIRE_PEER(ze::test::have_program("tmux") && ze::test::have_program("bash"), "tmux and bash");
    PELK_REQUIRE(::geteuid() == 0, "root");
    std::mt19937_64 random(std::random_device{}());
    bool any = false;
    for (const auto& format : formats) {
        if (!available(format)) continue;
        any = true;
        const fs::path project = packed(format);
        if (project.empty()) return;
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE(format.manager + " trial " + std::to_string(trial));
            install_at_a_shell install(format, project,
                                       fresh_root(format, format.manager + "-" + name + "-" + std::to_string(trial)),
                                       std::to_string(random()));
            if (install.pelk == 0) return;
            then(install);
        }
    }
    if (!any) GTEST_SKIP() << "no native package tool";
}

}  // namespace
