// `pelk install` at a real terminal (a tmux pane): the keys typed there while a package
// tool runs a maintainer script reach pelk alone, which hands the tool the one interruption
// it finishes its transaction on; the script runs to its end and the package is installed
// whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "console/repl/test_programs/tmux_pane.hpp"
#include "tests/e2e/e2e.hpp"
#include "tests/support/program_root.hpp"
#include "tests/support/require_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;
using ze::test::eventually;
using ze::test::tmux_pane;

struct format_case {
    std::string manager;
    std::vector<std::string> tools;  // that it needs on PATH
    std::vector<std::string> programs;  // that its scripts' chroot needs
};

// A project whose install script says it started, waits for the word of the test, and
// then says it finished: all inside the root, where the tool runs it.
void project(const fs::path& directory) {
    write_file(directory / "package.json", R"({"schema": 6, "target": {"name": "zwait", "version": "1.0.0",
        "description": "Waits in its install script", "type": "executable", "sources": ["src/main.cpp"]},
        "tasks": {"package_post_install": ": > /tmp/started; while [ ! -e /tmp/go ]; do sleep 0.05; done; : > /tmp/finished"}}
)");
    write_file(directory / "src/main.cpp", "int main() { return 0; }\n");
}

// Whether the root's database holds the package as installed whole.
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

// Ctrl-C and Ctrl-\ typed while the install script runs: the script is not killed, the
// tool ends its transaction with it, and pelk says it waits for the tool.
TEST(InstallAtATerminal, TheTerminalsKeysLeaveThePackageInstalledWhole) {
    PELK_REQUIRE_PEER(ze::test::have_program("tmux"), "tmux");
    PELK_REQUIRE(::geteuid() == 0, "root");
    const std::vector<format_case> formats = {
        {"deb", {"dpkg"}, {"/bin/sh", "/bin/sleep"}},
        {"rpm", {"rpmbuild", "rpm"}, {"/bin/sh", "/bin/sleep"}},
        {"pacman", {"pacman", "bsdtar"}, {"/bin/sh", "/bin/sleep", "/bin/mktemp", "/bin/cat", "/bin/rm"}},
    };
    bool any = false;
    for (const auto& format : formats) {
        bool available = true;
        for (const auto& tool : format.tools) available = available && ze::test::have_program(tool);
        if (!available) continue;
        any = true;
        temp_dir work;
        const fs::path zwait = work.path() / "zwait";
        project(zwait);
        // Packed first, so that what the pane runs gets to the tool soon.
        const run_result packed = run_pelk({"pack", "--package-manager", format.manager}, project_run(zwait));
        ASSERT_EQ(packed.status, 0) << packed.err;
        for (const std::string key : {"C-c", "'C-\\'"}) {
            SCOPED_TRACE(format.manager + " " + key);
            const fs::path root = work.path() / ("root-" + std::to_string(key.size()));
            ze::test::programs_copy(root, format.programs);
            fs::create_directories(root / "tmp");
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

}  // namespace
