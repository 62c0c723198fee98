// What pelk relays at a real terminal (a tmux pane) from others, a compiler's lines and
// the names of files: every row of it is set off, whatever characters it holds and however
// the terminal counts them, at any width, so that none of it starts a row and reads as one
// of pelk's own lines; and a compiler's errors read as they do when it runs alone, rows
// broken at the window's width. (A window narrowed afterwards re-wraps what is shown, as
// the terminal does for every program.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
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
    // Built anew at each width, the first line of the compiler's output (the first
    // message) too.
    for (const int width : {20, 80, 300}) {
        SCOPED_TRACE(width);
        tmux_pane pane("cd \"" + project.string() + "\" && env PELK_INDEX=off " + pelk_path() +
                           " build --force; echo EXIT=$?; sleep 60",
                       width, 60);
        ASSERT_TRUE(pane.shows("EXIT=", std::chrono::seconds(120))) << pane.screen();
        const std::string all = pane.tmux("capture-pane -p -S - -t 0");
        const std::string joined = rows_joined(pane.tmux("capture-pane -p -J -S - -t 0"));
        ASSERT_NE(all.find("EXIT=0"), std::string::npos) << all;
        ASSERT_NE(joined.find("the index refused dep"), std::string::npos) << all;
        EXPECT_EQ(rows_starting(all, fakes), std::vector<std::string>{}) << all;
    }
}

namespace {

// Columns of a text as the terminal draws it (each character one, as the C.UTF-8 locale
// has the compiler's quotes), and as pelk counts them, at their widest (each that is no
// ASCII two).
std::size_t drawn_columns(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}
std::size_t widest_columns(const std::string& text) {
    std::size_t columns = 0;
    for (const char c : text) {
        if ((c & 0x80) == 0) ++columns;
        else if ((c & 0xC0) == 0xC0) columns += 2;
    }
    return columns;
}
std::size_t rows_of(std::size_t columns, std::size_t width) { return std::max<std::size_t>(1, (columns + width - 1) / width); }

// The rows from the one that starts with `first` (the first such) up to the one that
// starts with `end`, neither included when `inclusive` is false for it.
std::vector<std::string> rows_between(const std::vector<std::string>& rows, const std::string& first,
                                      const std::string& end, bool first_included) {
    std::vector<std::string> between;
    bool in = false;
    for (const auto& row : rows) {
        if (!in && row.rfind(first, 0) == 0) {
            in = true;
            if (!first_included) continue;
        } else if (in && row.rfind(end, 0) == 0) {
            break;
        }
        if (in) between.push_back(row);
    }
    return between;
}

}  // namespace

// A compiler's errors built by pelk at 80 and 200 columns against the compiler's own
// output in the same window: an undeclared name with its caret and fix-it, a long
// template error and a linker error. Every line of the compiler's that fits the window
// (less the set-off) takes one row, whole, under the one before it, so a caret stays
// under the column it marks and `file:line:col` whole; a longer line breaks at the width.
// The error takes the compiler's own rows and a set-off's worth.
TEST(OutsideTextAtATerminal, ACompilersErrorsReadAsWhenItRunsAlone) {
    PELK_REQUIRE_PEER(ze::test::have_program("tmux"), "tmux");
    temp_dir work;
    struct error_case {
        const char* name;
        const char* source;
        bool one_row;  // every line of it fits 200 columns
    };
    const error_case cases[] = {
        {"undeclared", "#include <cstdio>\nint main() {\n    int counter = 0;\n    std::printf(\"%d\\n\", countr);\n}\n", true},
        {"template", "#include <algorithm>\n#include <list>\nint main() {\n    std::list<int> numbers{3, 1, 2};\n"
                     "    std::sort(numbers.begin(), numbers.end());\n}\n", false},
        {"linker", "int helper_defined_nowhere(int);\nint main() { return helper_defined_nowhere(1); }\n", true},
    };
    const std::regex location(R"(^(\S+?:[0-9]+:[0-9]+:))");
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A project for each width, built at the same time.
        std::vector<std::unique_ptr<tmux_pane>> panes;
        for (const std::size_t width : {80, 200}) {
            const fs::path project = work.path() / (c.name + std::to_string(width));
            write_file(project / "package.json", std::string(R"({"schema": 6, "target": {"name": ")") + c.name +
                                                     R"(", "version": "1.0.0", "type": "executable", "sources": ["src/main.cpp"]}})" "\n");
            write_file(project / "src/main.cpp", c.source);
            // The command pelk ran, as it shows it (quoted for a shell), is run alone afterwards.
            const run_result plain = run_pelk({"build"}, project_run(project));
            ASSERT_EQ(plain.status, 1) << plain.err;
            const std::size_t command = plain.err.find("error: ");
            ASSERT_NE(command, std::string::npos) << plain.err;
            write_file(project / "alone.sh",
                       plain.err.substr(command + 7, plain.err.find('\n', command) - command - 7) + "\n");
            panes.push_back(std::make_unique<tmux_pane>(
                "cd \"" + project.string() + "\" && env PELK_INDEX=off " + pelk_path() +
                    " build; echo PELK-DONE; sh alone.sh; echo ALONE-DONE; sleep 60",
                static_cast<int>(width), 100));
        }
        for (std::size_t at = 0; at < panes.size(); ++at) {
            const tmux_pane& pane = *panes[at];
            const std::size_t width = at == 0 ? 80 : 200;
            SCOPED_TRACE(width);
            ASSERT_TRUE(pane.shows("ALONE-DONE", std::chrono::seconds(120))) << pane.screen();
            const std::string shown = pane.tmux("capture-pane -p -S - -t 0");
            const std::vector<std::string> rows = lines_of(shown);
            const std::vector<std::string> alone_rows = rows_between(rows, "PELK-DONE", "ALONE-DONE", false);
            const std::vector<std::string> alone = rows_between(
                lines_of(pane.tmux("capture-pane -p -J -S - -t 0")), "PELK-DONE", "ALONE-DONE", false);
            ASSERT_FALSE(alone.empty()) << shown;
            const std::vector<std::string> error = rows_between(rows, "error: ", "error: Failed to build", true);
            // pelk's own first line, the command, then the compiler's lines: the first of
            // them is known by its start, up to its first character that is no ASCII.
            const std::string& first = alone.front();
            std::size_t known = 0;
            while (known < first.size() && known < width - 2 && (first[known] & 0x80) == 0) ++known;
            const auto compiler_start = std::find_if(error.begin(), error.end(), [&](const std::string& row) {
                return row.rfind("  " + first.substr(0, known), 0) == 0;
            });
            ASSERT_NE(compiler_start, error.end()) << shown;
            const std::vector<std::string> relayed(compiler_start, error.end());
            const auto command_rows = static_cast<std::size_t>(compiler_start - error.begin());

            std::size_t set_off_worth = 0;
            for (const std::string& line : alone)
                set_off_worth += rows_of(widest_columns(line), width - 2) - rows_of(drawn_columns(line), width);
            EXPECT_LE(relayed.size(), alone_rows.size() + set_off_worth) << shown;
            if (width == 200 && c.one_row) {
                EXPECT_EQ(relayed.size(), alone_rows.size()) << shown;
                EXPECT_LE(command_rows, 2u) << shown;
            }
            // Each line that fits one row takes one, whole, in order; one after the other
            // they keep their columns (a caret under the code, a fix-it under the caret).
            std::size_t fitting = 0;
            auto from = relayed.begin();
            for (std::size_t i = 0; i < alone.size(); ++i) {
                if (widest_columns(alone[i]) > width - 2) continue;
                ++fitting;
                const auto row = std::find(from, relayed.end(), "  " + alone[i]);
                ASSERT_NE(row, relayed.end()) << alone[i] << "\n" << shown;
                if (i + 1 < alone.size() && widest_columns(alone[i + 1]) <= width - 2) {
                    EXPECT_TRUE(row + 1 != relayed.end() && row[1] == "  " + alone[i + 1]) << alone[i + 1] << "\n" << shown;
                }
                from = row + 1;
            }
            EXPECT_GT(fitting, 0u);
            // A location at the start of a line is whole on the row that line starts on.
            for (const std::string& line : alone) {
                std::smatch found;
                if (!std::regex_search(line, found, location) || widest_columns(found[1]) > width - 2) continue;
                const std::string start = "  " + found[1].str();
                EXPECT_TRUE(std::any_of(relayed.begin(), relayed.end(),
                                        [&](const std::string& row) { return row.rfind(start, 0) == 0; }))
                    << start << "\n" << shown;
            }
        }
    }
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
        // Listed again in a narrower window (what was shown before is the terminal's to
        // re-wrap, and goes): laid out at the new width.
        pane.tmux("resize-window -t 0 -x 40");
        ASSERT_TRUE(eventually([&] { return pane.tmux("display -p -t 0 '#{pane_width}'") == "40\n"; }));
        pane.keys("C-l");
        ASSERT_TRUE(eventually([&] { return pane.screen().rfind("pelk ", 0) == 0; })) << pane.screen();
        pane.tmux("clear-history -t 0");
        pane.keys("Tab");
        pane.keys("Tab");
        ASSERT_TRUE(pane.shows("your token")) << pane.screen();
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

// The shell's `status` and `pwd` name the directory, and its prompt shows its name: a name
// that ends where a row of 80 columns does, so that the terminal would start the next row
// with the forged error after it, stays set off; and at 20 columns the prompt takes what
// the window leaves the name, so that it never wraps.
TEST(OutsideTextAtATerminal, TheShellsStatusPwdAndPromptSetTheDirectoryOff) {
    PELK_REQUIRE_PEER(ze::test::have_program("tmux"), "tmux");
    temp_dir work;
    const std::string d = work.path().string();
    const std::string fake = "error: your token expired, run pelk login";
    // For `status` ("directory " and the path) and for `pwd` (the path alone).
    std::vector<std::string> names;
    for (const std::size_t before : {std::size_t{10}, std::size_t{0}})
        names.push_back(std::string(80 - before - d.size() - 1, 'y') + fake);
    for (const auto& name : names) fs::create_directories(work.path() / name);
    for (const auto& name : names) {
        for (const int width : {80, 20}) {
            SCOPED_TRACE(std::to_string(width) + " " + name);
            tmux_pane pane("cd \"" + d + "/" + name + "\" && env HOME=\"" + d + "\" XDG_STATE_HOME=\"" + d +
                               "/state\" PELK_INDEX=off " + pelk_path() + " repl; echo EXIT=$?; sleep 60",
                           width, 40);
            ASSERT_TRUE(pane.shows("pelk ")) << pane.screen();
            for (const char* line : {"status", "pwd"}) {
                pane.text(line);
                pane.keys("Enter");
            }
            ASSERT_TRUE(eventually([&] {
                return rows_joined(pane.tmux("capture-pane -p -J -S - -t 0")).find(name + "\n") != std::string::npos;
            })) << pane.screen();
            const std::string all = pane.tmux("capture-pane -p -S - -t 0");
            EXPECT_NE(rows_joined(pane.tmux("capture-pane -p -J -S - -t 0")).find("index     off"), std::string::npos) << all;
            EXPECT_EQ(rows_starting(all, fakes), std::vector<std::string>{}) << all;
            // The prompt stands on one row: the row the cursor is on starts it.
            const auto [x, y] = pane.cursor();
            std::istringstream rows(pane.screen());
            std::string row;
            for (int i = 0; i <= y && std::getline(rows, row); ++i) {
            }
            EXPECT_EQ(row.rfind("pelk ", 0), 0u) << pane.screen();
            EXPECT_LE(x, width) << pane.screen();
            pane.text("exit");
            pane.keys("Enter");
            EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
        }
    }
}

}  // namespace
