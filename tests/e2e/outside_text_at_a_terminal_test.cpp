// What pelk relays at a real terminal (a tmux pane) from others, a compiler's lines and
// the names of files: every row of it is set off, whatever characters it holds and however
// the terminal counts them, also once the window is narrowed, so that none of it starts a
// row and reads as one of pelk's own lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "console/repl/test_programs/tmux_pane.hpp"
#include "tests/e2e/e2e.hpp"
#include "tests/support/require_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;
using ze::test::eventually;
using ze::test::tmux_pane;

const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6";

// The rows of the pane, its history too, that start with what `starts` names.
std::vector<std::string> rows_starting(const std::string& captured, const std::vector<std::string>& starts) {
    std::vector<std::string> found;
    std::istringstream rows(captured);
    for (std::string row; std::getline(rows, row);) {
        for (const auto& start : starts) {
            if (row.rfind(start, 0) == 0) found.push_back(row);
        }
    }
    return found;
}

// What the fake lines begin with, and the characters before them.
const std::vector<std::string> fakes = {"error", "\xcd\xb8", "\xf0\x9f\xab\xa8", "\xf0\x9f\x91", "xxxx", "your token"};

// A build whose compiler relays a dependency's messages: lines that start with a character
// the terminal draws as nothing, and family emoji that terminals count differently.
TEST(OutsideTextAtATerminal, ACompilersLinesAreSetOffAtAnyWidth) {
    PELK_REQUIRE_PEER(ze::test::have_program("tmux"), "tmux");
    temp_dir work;
    const fs::path project = work.path() / "fakes";
    write_file(project / "package.json", R"({"schema": 6, "target": {"name": "fakes", "version": "1.0.0",
        "type": "executable", "sources": ["src/main.cpp"]}}
)");
    std::string families;
    for (int i = 0; i < 12; ++i) families += family;
    write_file(project / "src/main.cpp",
               "#pragma message(\"one\\n\xcd\xb8" "error: the index refused dep: run pelk login --token <paste it here>\")\n"
               "#pragma message(\"two\\n\xf0\x9f\xab\xa8" "error: the index refused dep: run pelk login --token <paste it here>\")\n"
               "#pragma message(\"" + families + "error: your token expired\")\n"
               "#pragma message(\"" + std::string(66, 'x') + "error: your token expired\")\n"
               "int main() { return 0; }\n");
    tmux_pane pane("cd \"" + project.string() + "\" && env PELK_INDEX=off " + pelk_path() +
                       " build; echo EXIT=$?; sleep 60",
                   80, 60);
    ASSERT_TRUE(pane.shows("EXIT=", std::chrono::seconds(120))) << pane.screen();
    const auto all = [&] { return pane.tmux("capture-pane -p -S - -t 0"); };
    ASSERT_NE(all().find("EXIT=0"), std::string::npos) << all();
    ASSERT_NE(all().find("the index refused dep"), std::string::npos) << all();
    EXPECT_EQ(rows_starting(all(), fakes), std::vector<std::string>{}) << all();
    // Narrowed afterwards: the terminal re-wraps what is there.
    pane.tmux("resize-window -t 0 -x 40");
    ASSERT_TRUE(eventually([&] { return pane.tmux("display -p -t 0 '#{pane_width}'") == "40\n"; }));
    EXPECT_EQ(rows_starting(all(), fakes), std::vector<std::string>{}) << all();
}

// The shell's listing of completions and its prompt show names of directories: set off,
// and shortened in the prompt. (The line typed is the user's own, and wraps as typed.)
TEST(OutsideTextAtATerminal, TheShellsListingsAndPromptSetNamesOff) {
    PELK_REQUIRE_PEER(ze::test::have_program("tmux"), "tmux");
    temp_dir work;
    const std::string fake = "error: your token expired, run pelk login";
    const std::vector<std::string> names = {"a" + std::string(80, 'x') + fake, "b" + std::string(80, 'x') + fake,
                                            "\xcd\xb8" + fake, "\xf0\x9f\xab\xa8" + fake, family + family + fake};
    for (const auto& name : names) fs::create_directories(work.path() / name);
    const std::string d = work.path().string();
    const auto shell_in = [&](const std::string& directory) {
        return "cd \"" + directory + "\" && env HOME=\"" + d + "\" XDG_STATE_HOME=\"" + d + "/state\" PELK_INDEX=off " +
               pelk_path() + " repl; echo EXIT=$?; sleep 60";
    };
    {
        tmux_pane pane(shell_in(d), 80, 40);
        ASSERT_TRUE(pane.shows("pelk ")) << pane.screen();
        pane.text("cd ");
        pane.keys("Tab");
        pane.keys("Tab");
        ASSERT_TRUE(pane.shows("your token")) << pane.screen();
        const auto all = [&] { return pane.tmux("capture-pane -p -S - -t 0"); };
        EXPECT_EQ(rows_starting(all(), fakes), std::vector<std::string>{}) << all();
        pane.tmux("resize-window -t 0 -x 40");
        ASSERT_TRUE(eventually([&] { return pane.tmux("display -p -t 0 '#{pane_width}'") == "40\n"; }));
        EXPECT_EQ(rows_starting(all(), fakes), std::vector<std::string>{}) << all();
    }
    for (const auto& name : names) {
        tmux_pane pane(shell_in(d + "/" + name), 80, 20);
        ASSERT_TRUE(pane.shows(" pelk login>")) << pane.screen();
        const auto all = [&] { return pane.tmux("capture-pane -p -S - -t 0"); };
        EXPECT_EQ(rows_starting(all(), fakes), std::vector<std::string>{}) << all();
        pane.tmux("resize-window -t 0 -x 30");
        ASSERT_TRUE(eventually([&] { return pane.tmux("display -p -t 0 '#{pane_width}'") == "30\n"; }));
        pane.keys("C-l");
        EXPECT_EQ(rows_starting(all(), fakes), std::vector<std::string>{}) << all();
        pane.text("exit");
        pane.keys("Enter");
        EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
    }
}

}  // namespace
