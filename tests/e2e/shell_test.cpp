// `pelk repl`: at a real terminal (a tmux pane beside bash where bash is the reference),
// and reading its lines from a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console/repl/test_programs/tmux_pane.hpp"
#include "tests/e2e/e2e.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using namespace pelk::e2e;
using namespace std::string_literals;
namespace fs = std::filesystem;
using ze::test::eventually;
using ze::test::tmux_pane;

// A project whose task "nap" says "napping" and sleeps, "seven" exits 7, "nonl" prints a
// text without a line feed, "py" is an interactive python (its marker.py names it among the
// processes) and "stubborn" ignores Ctrl-C for a while, "hello" leaves the file hello-ran,
// "peek" shows a line of its input as cat -v does; a directory with a blank in its name, two
// plain files and a hidden one.
void project(const fs::path& directory) {
    run_options here = project_run(directory);
    if (run_pelk({"generate", "package-json"}, here).status != 0) throw std::runtime_error("pelk generate failed");
    std::string manifest = read_file(directory / "package.json");
    manifest.insert(manifest.rfind('}'),
                    ",\n  \"tasks\": {\"nap\": \"echo napping; sleep 30\", \"seven\": \"exit 7\", \"nonl\": \"printf 'no newline'\", "
                    "\"py\": \"python3 -q -i $PWD/marker.py\", \"stubborn\": \"trap '' INT; echo waiting; sleep 3; echo done-waiting\", \"hello\": \"touch hello-ran\", "
                    "\"peek\": \"echo ready; head -n 1 | cat -v; echo peeked\"}\n");
    write_file(directory / "marker.py", "");
    write_file(directory / "package.json", manifest);
    fs::create_directories(directory / "my dir");
    fs::create_directories(directory / "007");
    write_file(directory / "file1", "");
    write_file(directory / "file2", "");
    write_file(directory / ".hidden", "");
}

run_options piped(const fs::path& directory, const std::string& input) {
    run_options options = project_run(directory);
    options.set["HOME"] = directory.string();
    options.set["XDG_STATE_HOME"] = (directory / "state").string();
    options.input = input;
    return options;
}

class ShellAtATerminal : public testing::Test {
protected:
    void SetUp() override {
        PELK_REQUIRE_PEER(ze::test::have_program("tmux"), "tmux");
        project(work_.path());
    }
    // pelk repl in the work directory, between two snapshots of the terminal's settings (under
    // bash, which outlives a Ctrl-C that its child survived),
    // its exit status shown after it.
    std::string command(const std::string& program = "") const {
        const std::string d = work_.path().string();
        return "cd \"" + d + "\" && env HOME=\"" + d + "\" XDG_STATE_HOME=\"" + d + "/state\" PELK_INDEX=off " +
               "bash -c \"stty -a > " + d + "/before; " + (program.empty() ? pelk_path() + " repl" : program) +
               "; echo EXIT=\\$?; stty -a > " + d + "/after; sleep 60\"";
    }
    temp_dir work_;
};

TEST_F(ShellAtATerminal, RunsCommandsAndKeepsTheirStatus) {
    tmux_pane pane(command(), 100, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk — no package index")) << pane.screen();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();

    pane.text("help");
    pane.keys("Enter");
    // The listing is longer than the pane: look in the scrollback too.
    const auto scrollback = [&] { return pane.tmux("capture-pane -p -S -200 -t 0"); };
    EXPECT_TRUE(eventually([&] {
        const std::string all = scrollback();
        return all.find("Session\n  help [command...]") != std::string::npos &&
               all.find("Commands  (`help <command>` for its options)") != std::string::npos &&
               all.find("  project              Create projects") != std::string::npos;
    })) << scrollback();

    pane.keys("C-l");
    pane.text("build /nonexistent");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("/nonexistent")) << pane.screen();
    EXPECT_TRUE(pane.shows("pelk " + dir + " [1]>")) << pane.screen();

    pane.text("run nap");
    pane.keys("Enter");
    // Ctrl-C once the task runs: before, it would end pelk's own preparation instead.
    ASSERT_TRUE(pane.shows("napping")) << pane.screen();
    pane.keys("C-c");
    EXPECT_TRUE(pane.shows("interrupted")) << pane.screen();
    EXPECT_TRUE(pane.shows("pelk " + dir + " [130]>")) << pane.screen();

    pane.text("exit 3");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("EXIT=3")) << pane.screen();
    EXPECT_TRUE(ze::test::terminal_restored(work_.path()));
}

TEST_F(ShellAtATerminal, HistoryKeepsWhatIsNotSecret) {
    tmux_pane pane(command(), 100, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();
    // How many prompts the session has shown: the next line is typed once the last one ran.
    const auto prompts = [&] {
        const std::string all = pane.tmux("capture-pane -p -S - -t 0");
        std::size_t count = 0;
        for (auto at = all.find("pelk " + dir + ">"); at != std::string::npos; at = all.find("pelk " + dir + ">", at + 1))
            ++count;
        return count;
    };
    // Secrets typed in every shape the shell reads: quoted, escaped, after "=".
    for (const std::string line : {"pwd", "pwd http://alice:S3cretPW/x@host", " status", "pwd --token abc",
                                   "pwd --index \"http://alice:S3cret PW@127.0.0.1:9\"", "pwd \"https://alice:SE CRm@host/r\"",
                                   "pwd https://alice:SE\"CR n\"@host/r", "pwd --index=http://alice:S3c\\ ret@host"}) {
        const std::size_t before = prompts();
        pane.text(line);
        pane.keys("Enter");
        ASSERT_TRUE(eventually([&] { return prompts() > before; })) << line << "\n" << pane.screen();
    }
    ASSERT_TRUE(pane.shows("index     off")) << pane.screen();
    // Up brings back what the file keeps, and nothing else.
    pane.keys("C-l");
    pane.keys("Up");
    EXPECT_TRUE(pane.shows("> pwd\n")) << pane.screen();
    pane.keys("Up");
    pane.text("X");
    EXPECT_TRUE(pane.shows("> pwdX\n")) << pane.screen();
    pane.keys("C-u");
    pane.text("exit");
    pane.keys("Enter");
    ASSERT_TRUE(pane.shows("EXIT="));
    const fs::path history = work_.path() / "state" / "pelk" / "shell_history";
    EXPECT_EQ(read_file(history), "pwd\nexit\n");
    struct stat info {};
    ASSERT_EQ(::stat(history.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A pasted text is text: its line feeds and tabs are part of the line, shown line under
// line, and nothing runs until Enter, which runs its lines one after another.
TEST_F(ShellAtATerminal, APasteRunsNothingBeforeEnter) {
    // After the shell, cat -v shows what a paste sends then.
    tmux_pane pane(command(pelk_path() + " repl; cat -v"), 100, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();
    write_file(work_.path() / "pasted", "see\tthe docs at\nrun hello\nhelp\n");
    pane.tmux("load-buffer -b pasted \"" + (work_.path() / "pasted").string() + "\"");
    pane.tmux("paste-buffer -p -b pasted -t 0");
    // The whole text stands in the line, the cursor after it, and no line of it ran.
    ASSERT_TRUE(pane.shows("pelk " + dir + "> see the docs at\nrun hello\nhelp\n")) << pane.screen();
    pane.text("!");
    EXPECT_TRUE(pane.shows("\nhelp\n!\n")) << pane.screen();
    pane.keys("BSpace");
    EXPECT_TRUE(pane.shows("\nhelp\n\n")) << pane.screen();
    EXPECT_FALSE(fs::exists(work_.path() / "hello-ran"));
    EXPECT_EQ(pane.screen().find("unknown command"), std::string::npos) << pane.screen();

    pane.keys("Enter");
    // Looked for in the scrollback too: help's text, run right after, may push the error
    // above the screen before it is looked at.
    const auto scrollback = [&] { return pane.tmux("capture-pane -p -S - -t 0"); };
    EXPECT_TRUE(eventually([&] { return scrollback().find("error: unknown command `see`") != std::string::npos; }))
        << scrollback();
    EXPECT_TRUE(eventually([&] { return fs::exists(work_.path() / "hello-ran"); })) << pane.screen();
    EXPECT_TRUE(eventually([&] {
        return scrollback().find("Commands  (`help <command>` for its options)") != std::string::npos;
    })) << scrollback();
    // A child in the foreground gets pastes unmarked, as the terminal sends them to any
    // program that didn't ask; and so does what runs after the shell.
    write_file(work_.path() / "line", "pasted-line\n");
    pane.tmux("load-buffer -b line \"" + (work_.path() / "line").string() + "\"");
    pane.keys("C-l");
    pane.text("run peek");
    pane.keys("Enter");
    ASSERT_TRUE(pane.shows("ready")) << pane.screen();
    pane.tmux("paste-buffer -p -b line -t 0");
    EXPECT_TRUE(pane.shows("pasted-line\npeeked")) << pane.screen();
    pane.text("exit");
    pane.keys("Enter");
    ASSERT_TRUE(pane.shows("pelk " + dir + "> exit\n")) << pane.screen();
    pane.keys("C-l");
    pane.tmux("paste-buffer -p -b line -t 0");
    EXPECT_TRUE(pane.shows("pasted-line\npasted-line\n")) << pane.screen();
    pane.keys("C-d");
    ASSERT_TRUE(pane.shows("EXIT="));
    EXPECT_EQ(pane.tmux("capture-pane -p -S - -t 0").find("[20"), std::string::npos) << pane.screen();
    // Each line is a line of the history.
    EXPECT_EQ(read_file(work_.path() / "state" / "pelk" / "shell_history"),
              "see\tthe docs at\nrun hello\nhelp\nrun peek\nexit\n");
    EXPECT_TRUE(ze::test::terminal_restored(work_.path()));
}

// A paste whose end mark never comes holds no key back for ever: Ctrl-C ends it, its text
// dropped from the line as bash drops it, and what comes after it, up to an end mark or
// a Ctrl-C typed again, is dropped as the rest of the paste; then the next line runs as typed.
TEST_F(ShellAtATerminal, CtrlCEndsAPasteThatNeverEnds) {
    tmux_pane pane(command(), 80, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();
    // ESC [200~, then a line and its Enter, and no ESC [201~.
    pane.keys("-H 1b 5b 32 30 30 7e");
    pane.text("run hello");
    pane.keys("-H 0d");
    pane.keys("C-c");
    // The line is kept above a new prompt.
    ASSERT_TRUE(eventually([&] {
        const std::string shown = pane.screen();
        return shown.find("> run hello\n") != std::string::npos && shown.find("pelk " + dir + ">", shown.find("> run hello\n")) != std::string::npos;
    })) << pane.screen();
    pane.keys("C-c");
    ASSERT_TRUE(pane.shows("(^C again to quit)")) << pane.screen();
    pane.text("pwd");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("\n" + work_.path().string() + "\npelk " + dir + ">")) << pane.screen();
    EXPECT_FALSE(fs::exists(work_.path() / "hello-ran"));
    pane.text("exit");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
    EXPECT_FALSE(fs::exists(work_.path() / "hello-ran"));
}

// A paste that stalls (a slow link) shows what came of it and goes on: its line feeds are
// text, nothing runs until its end mark and an Enter typed after it.
TEST_F(ShellAtATerminal, AStalledPasteRunsNothing) {
    tmux_pane pane(command(), 80, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();
    pane.keys("-H 1b 5b 32 30 30 7e");
    pane.text("run hel");
    EXPECT_TRUE(pane.shows("pelk " + dir + "> run hel\n", std::chrono::seconds(20))) << pane.screen();
    pane.text("lo");
    pane.keys("-H 0d");
    pane.text("run hello");
    pane.keys("-H 0d");
    EXPECT_TRUE(pane.shows("pelk " + dir + "> run hello\nrun hello\n", std::chrono::seconds(20))) << pane.screen();
    pane.keys("-H 1b 5b 32 30 31 7e");
    pane.text("!");
    EXPECT_TRUE(pane.shows("pelk " + dir + "> run hello\nrun hello\n!")) << pane.screen();
    EXPECT_FALSE(fs::exists(work_.path() / "hello-ran"));
    pane.keys("BSpace");
    pane.keys("Enter");
    EXPECT_TRUE(eventually([&] { return fs::exists(work_.path() / "hello-ran"); }, std::chrono::seconds(20)))
        << pane.screen();
    pane.text("exit");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
}

// Pasted with a Ctrl-C in it, or typed ahead with Ctrl-C in one read: what follows the
// Ctrl-C runs nothing.
TEST_F(ShellAtATerminal, NothingAfterCtrlCRuns) {
    tmux_pane pane(command(), 80, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();
    write_file(work_.path() / "pasted", "nosuchcmd\x03\rproject create x\r");
    pane.tmux("load-buffer -b pasted \"" + (work_.path() / "pasted").string() + "\"");
    pane.tmux("paste-buffer -p -b pasted -t 0");
    ASSERT_TRUE(pane.shows("pelk " + dir + "> nosuchcmd\npelk " + dir + ">")) << pane.screen();
    // One write: typed ahead, then Ctrl-C and Enter.
    pane.keys("-H 72 75 6e 20 68 65 6c 6c 6f 03 0d");
    ASSERT_TRUE(pane.shows("pelk " + dir + "> run hello\npelk " + dir + ">")) << pane.screen();
    pane.text("pwd");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("\n" + work_.path().string() + "\npelk " + dir + ">")) << pane.screen();
    EXPECT_EQ(pane.screen().find("unknown command"), std::string::npos) << pane.screen();
    EXPECT_FALSE(fs::exists(work_.path() / "x"));
    EXPECT_FALSE(fs::exists(work_.path() / "hello-ran"));
    pane.text("exit");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
}

// A paste whose start mark is cut after its ESC, the rest coming 50 ms later, is a paste
// all the same, as in bash: its line runs only on Enter.
TEST_F(ShellAtATerminal, APasteStartCutAfterItsEscapeRunsNothing) {
    tmux_pane pane(command(), 80, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();
    // One tmux command list: the ESC is written, and the rest after the sleep.
    pane.tmux("send-keys -t 0 -H 1b \\; run-shell 'sleep 0.05' \\; send-keys -t 0 -H 5b 32 30 30 7e \\; "
              "send-keys -t 0 -l 'run hello' \\; send-keys -t 0 -H 0d 1b 5b 32 30 31 7e");
    EXPECT_TRUE(pane.shows("pelk " + dir + "> run hello\n")) << pane.screen();
    EXPECT_EQ(pane.screen().find("unknown command"), std::string::npos) << pane.screen();
    EXPECT_FALSE(fs::exists(work_.path() / "hello-ran"));
    pane.keys("Enter");
    EXPECT_TRUE(eventually([&] { return fs::exists(work_.path() / "hello-ran"); })) << pane.screen();
    pane.text("exit");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
}

// Whatever signal ends the shell, the terminal is given back first: echoing, in its own
// mode, and with pastes no longer bracketed, as cat -v shows after it.
TEST_F(ShellAtATerminal, EverySignalThatEndsItGivesTheTerminalBack) {
    PELK_REQUIRE_PEER(ze::test::have_program("pgrep"), "procps");
    for (const char* signal : {"ABRT", "USR1", "ALRM", "PIPE", "TERM"}) {
        fs::remove(work_.path() / "before");
        fs::remove(work_.path() / "after");
        tmux_pane pane(command("ulimit -c 0; " + pelk_path() + " repl; echo EXIT=\\$?; stty -a > " +
                               work_.path().string() + "/after; cat -v"),
                       80, 30);
        const std::string dir = work_.path().filename().string();
        ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << signal << "\n" << pane.screen();
        // Only this pane's pelk: other tests run shells of their own at the same time.
        std::string tty = pane.tty();
        if (tty.rfind("/dev/", 0) == 0) tty.erase(0, 5);
        std::string pelk;
        ASSERT_TRUE(eventually([&] {
            pelk = ze::test::run_shell("pgrep -t " + tty + " -f -x '" + pelk_path() + " repl'").output;
            return !pelk.empty() && pelk.find('\n') + 1 == pelk.size();
        })) << pelk;
        pelk.pop_back();
        ze::test::run_shell("kill -" + std::string(signal) + " " + pelk);
        ASSERT_TRUE(pane.shows("EXIT=")) << signal << "\n" << pane.screen();
        EXPECT_TRUE(ze::test::terminal_restored(work_.path())) << signal;
        write_file(work_.path() / "line", "pasted-line\n");
        pane.tmux("load-buffer -b line \"" + (work_.path() / "line").string() + "\"");
        pane.tmux("paste-buffer -p -b line -t 0");
        EXPECT_TRUE(pane.shows("pasted-line\npasted-line\n")) << signal << "\n" << pane.screen();
        EXPECT_EQ(pane.screen().find("[20"), std::string::npos) << signal << "\n" << pane.screen();
    }
}

TEST_F(ShellAtATerminal, TabCompletesAsBashDoes) {
    tmux_pane pane(command(), 100, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();
    const auto line_shows = [&](const std::string& text) {
        // capture-pane drops the blanks at the ends of lines.
        std::string shown = "> " + text;
        while (shown.back() == ' ') shown.pop_back();
        return eventually([&] { return pane.screen().find(shown + "\n") != std::string::npos; });
    };
    pane.text("dependency a");
    pane.keys("Tab");
    EXPECT_TRUE(line_shows("dependency add ")) << pane.screen();
    pane.keys("C-u");

    pane.text("build --");
    pane.keys("Tab");
    pane.keys("Tab");
    EXPECT_TRUE(pane.shows("--jobs")) << pane.screen();
    EXPECT_TRUE(pane.shows("--toolchain")) << pane.screen();
    pane.keys("C-u");
    pane.keys("C-l");

    pane.text("cd my");
    pane.keys("Tab");
    EXPECT_TRUE(line_shows("cd my\\ dir/")) << pane.screen();
    pane.keys("C-u");
    pane.keys("C-l");

    // The candidates for "f" and for "." are those of bash's compgen -f.
    for (const std::string typed : {"f", ".h"}) {
        const auto bash = ze::test::run_shell("cd \"" + work_.path().string() + "\" && bash -c 'compgen -f " + typed +
                                              " | sort'");
        std::vector<std::string> expected;
        std::string listed;
        for (std::size_t at = 0, end; (end = bash.output.find('\n', at)) != std::string::npos; at = end + 1) {
            expected.push_back(bash.output.substr(at, end - at));
            listed += (listed.empty() ? "" : "  ") + expected.back();
        }
        pane.keys("C-l");
        pane.text("cd " + typed);
        pane.keys("Tab");
        // The first Tab completes what the candidates share; the list takes two Tabs more.
        if (expected.size() > 1) pane.keys("Tab Tab");
        if (expected.size() == 1) {
            EXPECT_TRUE(line_shows("cd " + expected[0] + " ")) << typed << "\n" << pane.screen();
        } else {
            EXPECT_TRUE(pane.shows(listed)) << typed << "\n" << pane.screen();
        }
        pane.keys("C-u");
    }
}

TEST_F(ShellAtATerminal, ControlBytesInNamesNeverReachTheTerminal) {
    // A cloned tree may hold such a name: listed or entered, it must not retitle the terminal.
    const std::string hostile = "x\x1b]2;owned\x07";
    fs::create_directories(work_.path() / hostile);
    fs::create_directory_symlink(hostile, work_.path() / "enter");
    tmux_pane pane(command(), 100, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();
    const std::string title = pane.tmux("display -p -t 0 '#{pane_title}'");
    pane.text("cd x");
    pane.keys("Tab");
    pane.keys("Tab");
    EXPECT_TRUE(pane.shows("x?]2;owned?/")) << pane.screen();
    pane.keys("C-u");
    pane.text("cd enter");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("pelk x?]2;owned?>")) << pane.screen();
    pane.text("pwd");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("/x?]2;owned?\n")) << pane.screen();
    EXPECT_EQ(pane.tmux("display -p -t 0 '#{pane_title}'"), title);
}

// A terminal that can't move the cursor (TERM=dumb, as an editor's shell buffer says) gets
// no escape sequence at all: no colour, no cursor movement, no clearing; the prompt is
// written and the terminal's own line input takes the line.
TEST_F(ShellAtATerminal, ADumbTerminalGetsNoEscapeSequence) {
    const std::string d = work_.path().string();
    // pelk starts once the pane's output is recorded.
    tmux_pane pane(command("while [ ! -e \\\"" + d + "/go\\\" ]; do sleep 0.05; done; TERM=dumb " + pelk_path() +
                           " repl"),
                   100, 30);
    pane.tmux("pipe-pane -o -t 0 'cat >> \"" + d + "/output\"'");
    write_file(work_.path() / "go", "");
    const std::string dir = work_.path().filename().string();
    // How many prompts pelk has written: the next line is typed once the last one ran.
    const auto prompts = [&] {
        const fs::path recorded = work_.path() / "output";
        const std::string output = fs::exists(recorded) ? read_file(recorded) : std::string();
        std::size_t count = 0;
        for (auto at = output.find("pelk " + dir); at != std::string::npos; at = output.find("pelk " + dir, at + 1)) ++count;
        return count;
    };
    ASSERT_TRUE(eventually([&] { return prompts() == 1; })) << pane.screen();
    for (const char* line : {"help", "status", "build /nonexistent", "help exit", "clear", "run nonl"}) {
        const std::size_t before = prompts();
        pane.text(line);
        pane.keys("Enter");
        EXPECT_TRUE(eventually([&] { return prompts() > before; }, std::chrono::seconds(20))) << line << pane.screen();
    }
    EXPECT_TRUE(pane.shows("pelk " + dir + " [1]>")) << pane.screen();
    pane.keys("C-c");
    EXPECT_TRUE(pane.shows("(^C again to quit)")) << pane.screen();
    pane.text("exit 3");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("EXIT=3")) << pane.screen();
    EXPECT_TRUE(ze::test::terminal_restored(work_.path()));
    const std::string output = read_file(work_.path() / "output");
    EXPECT_NE(output.find("/nonexistent"), std::string::npos) << output;
    EXPECT_NE(output.find("no newline"), std::string::npos) << output;
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << testing::PrintToString(output);
}

// Whether a process of the work directory's python task still runs.
bool python_runs(const fs::path& directory) {
    // "[/]" keeps the pattern from matching the shell that runs pgrep.
    return ze::test::run_shell("pgrep -f '[/]" + (directory / "marker.py").string().substr(1) + "' >/dev/null").status == 0;
}

TEST_F(ShellAtATerminal, OutputWithoutALineFeedKeepsItsRow) {
    tmux_pane pane(command(), 100, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();
    pane.text("run nonl");
    pane.keys("Enter");
    // zsh and fish keep such text on its own row too; the prompt starts the next one.
    EXPECT_TRUE(pane.shows("\nno newline\npelk " + dir + ">")) << pane.screen();
    pane.text("pw");
    EXPECT_TRUE(pane.shows("\nno newline\npelk " + dir + "> pw\n")) << pane.screen();
    pane.keys("C-u");
    pane.text("exit");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
}

// Ctrl-C belongs to the task in the foreground: python handles it and goes on, pelk waits
// for it and ends with the status the task's shell ends with, as bash running that
// shell does; no process of the task outlives pelk.
TEST_F(ShellAtATerminal, CtrlCReachesTheForegroundTask) {
    PELK_REQUIRE_PEER(ze::test::have_program("python3") && ze::test::have_program("pgrep"), "python3 and procps");
    const std::string d = work_.path().string();
    const auto python_session = [&](const std::string& program) {
        // The wrapping bash catches SIGINT, so that it lives on to show the status.
        tmux_pane pane("cd \"" + d + "\" && env PELK_INDEX=off bash -c \"trap : INT; " + program +
                           "; echo EXIT=\\$?; sleep 60\"",
                       100, 30);
        EXPECT_TRUE(pane.shows(">>>", std::chrono::seconds(20))) << program << "\n" << pane.screen();
        pane.keys("C-c");
        EXPECT_TRUE(pane.shows("KeyboardInterrupt\n>>>")) << program << "\n" << pane.screen();
        EXPECT_TRUE(python_runs(work_.path())) << program << "\n" << pane.screen();
        // Nothing ended under python: the status comes only once python ends.
        EXPECT_FALSE(pane.shows("EXIT=", std::chrono::seconds(1))) << program << "\n" << pane.screen();
        pane.text("exit()");
        pane.keys("Enter");
        EXPECT_TRUE(pane.shows("EXIT=")) << program << "\n" << pane.screen();
        EXPECT_TRUE(eventually([&] { return !python_runs(work_.path()); })) << program;
        const std::string screen = pane.screen();
        const auto at = screen.find("EXIT=");
        return at == std::string::npos ? std::string() : screen.substr(at, screen.find('\n', at) - at);
    };
    // $PWD expands in the task's shell only, as in pelk's task: no other process names marker.py.
    const std::string peer = python_session(R"(/bin/sh -e -c \"python3 -q -i \\\$PWD/marker.py\" pelk)");
    ASSERT_FALSE(peer.empty());
    EXPECT_EQ(python_session(pelk_path() + " run py"), peer);

    // A task that ignores Ctrl-C keeps pelk waiting, however often it is pressed.
    {
        tmux_pane pane("cd \"" + d + "\" && env PELK_INDEX=off bash -c \"trap : INT; " + pelk_path() +
                           " run stubborn; echo EXIT=\\$?; sleep 60\"",
                       100, 30);
        EXPECT_TRUE(pane.shows("waiting\n", std::chrono::seconds(20))) << pane.screen();
        pane.keys("C-c");
        pane.keys("C-c");
        EXPECT_TRUE(pane.shows("EXIT=0", std::chrono::seconds(20))) << pane.screen();
        const std::string screen = pane.screen();
        EXPECT_LT(screen.find("done-waiting"), screen.find("EXIT=0")) << screen;
    }

    // In the shell: the line ends with python, and the session goes on.
    tmux_pane pane(command(), 100, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();
    pane.text("run py");
    pane.keys("Enter");
    ASSERT_TRUE(pane.shows(">>>", std::chrono::seconds(20))) << pane.screen();
    pane.keys("C-c");
    EXPECT_TRUE(pane.shows("KeyboardInterrupt\n>>>")) << pane.screen();
    EXPECT_TRUE(python_runs(work_.path()));
    pane.text("exit()");
    pane.keys("Enter");
    const std::string status = peer == "EXIT=0" ? ">" : " [" + peer.substr(5) + "]>";
    EXPECT_TRUE(pane.shows("pelk " + dir + status)) << pane.screen();
    EXPECT_FALSE(python_runs(work_.path()));
    pane.text("exit");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("EXIT=")) << pane.screen();
    EXPECT_TRUE(ze::test::terminal_restored(work_.path()));
}

TEST_F(ShellAtATerminal, HelpCompletionAndLeaving) {
    tmux_pane pane(command(), 60, 30);
    const std::string dir = work_.path().filename().string();
    ASSERT_TRUE(pane.shows("pelk " + dir + ">")) << pane.screen();
    // Tab Tab on an empty line lists the command names, and no blank one, set off as every
    // listing is (it may hold the names of files and tasks).
    pane.keys("Tab Tab");
    EXPECT_TRUE(pane.shows("\n  access ")) << pane.screen();
    pane.keys("C-l");

    // Help fits the terminal's width, as `pelk help` does.
    const auto joined = [&] { return pane.tmux("capture-pane -p -J -S -300 -t 0"); };
    pane.text("help");
    pane.keys("Enter");
    ASSERT_TRUE(eventually([&] { return joined().find("  project") != std::string::npos; })) << joined();
    std::istringstream lines(joined());
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 60u) << line;
    pane.tmux("clear-history -t 0");
    pane.keys("C-l");

    // The help shown for a line the reader rejects names --help once.
    pane.text("build \"x");
    pane.keys("Enter");
    ASSERT_TRUE(pane.shows("--toolchain")) << pane.screen();
    const std::string rejected = joined();
    EXPECT_EQ(rejected.find("--help"), rejected.rfind("--help")) << rejected;
    pane.tmux("clear-history -t 0");
    pane.keys("C-l");

    // The session's own commands have their help.
    pane.text("help cd");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("Usage: cd [directory]")) << pane.screen();
    EXPECT_EQ(pane.screen().find("not a pelk command"), std::string::npos) << pane.screen();

    // Ctrl-D leaves as exit does, and is no line of the history.
    pane.keys("C-d");
    EXPECT_TRUE(pane.shows("EXIT=")) << pane.screen();
    const std::string history = read_file(work_.path() / "state" / "pelk" / "shell_history");
    EXPECT_EQ(history.find("exit"), std::string::npos) << history;
    EXPECT_NE(history.find("help cd\n"), std::string::npos) << history;
}

TEST(ShellScript, ReadsLinesFromAPipe) {
    temp_dir work;
    project(work.path());
    struct row {
        std::string input;
        int status;
        std::string out;  // expected within standard output
    };
    const std::string home = fs::canonical(work.path()).string() + "\n";
    const std::string bash_007 = ze::test::run_shell("cd \"" + work.path().string() + "\" && cd 007 && pwd").output;
    const row rows[] = {
        {"cd 007\npwd\nexit 5", 5, bash_007},
        {"# a comment\n\n  cd 007  \npwd\n", 0, bash_007},
        {"build \"x\n", 2, ""},
        {"frob\n", 2, "error: unknown command `frob` (help lists the commands)"},
        {"cd /nonexistent\n", 1, "error: /nonexistent: No such file or directory"},
        {"cd /nonexistent\npwd\n", 0, home},
        {"run seven\n", 7, ""},
        {"run seven | cat\n", 2, "`|`"},
        {"cd 007\0x\n"s, 2, ""},
        {"cd 007\0x\npwd\n"s, 0, home},
        {std::string(1 << 20, 'a') + "b\n", 2, ""},
        {std::string(1 << 20, 'a') + "b\npwd\n", 0, home},
        {"pwd\nserve\n", 2, "error: `serve` is not available inside the session"},
        {"pwd\nshell\n", 2, "error: `shell` is not available inside the session"},
        {"exit abc\npwd\n", 2, ""},
    };
    for (const auto& r : rows) {
        const auto result = run_pelk({"repl"}, piped(work.path(), r.input));
        const std::string shown = r.input.substr(0, 40);
        EXPECT_EQ(result.status, r.status) << shown << "\n" << result.out << result.err;
        EXPECT_NE(result.out.find(r.out), std::string::npos) << shown << "\n" << result.out << result.err;
    }
    // A NUL and an overlong line are refused by their number.
    EXPECT_NE(run_pelk({"repl"}, piped(work.path(), "pwd\ncd 007\0x\n"s)).err.find("line 2 holds a NUL byte"),
              std::string::npos);
    EXPECT_NE(run_pelk({"repl"}, piped(work.path(), std::string(1 << 20, 'a') + "b\n")).err.find("line 1 is longer"),
              std::string::npos);
    // As bash says it: "exit: abc: numeric argument required".
    EXPECT_NE(run_pelk({"repl"}, piped(work.path(), "exit abc\n")).err.find("exit: abc: numeric argument required"),
              std::string::npos);
}

TEST(ShellScript, CdEntersTheDirectoriesBashEnters) {
    temp_dir work;
    for (const char* d : {"007", "1e3", "0x10", "a=b", "my dir"}) fs::create_directories(work.path() / d);
    for (const char* typed : {"007", "1e3", "0x10", "a=b", "'my dir'", "my\\ dir"}) {
        const auto bash = run({"bash", "-c", std::string("cd ") + typed + " && pwd"}, piped(work.path(), ""));
        const auto pelk = run_pelk({"repl"}, piped(work.path(), std::string("cd ") + typed + "\npwd\n"));
        EXPECT_EQ(pelk.out, bash.out) << typed << "\n" << pelk.err;
        EXPECT_EQ(pelk.status, 0) << typed;
    }
}

TEST(ShellScript, StatusesSurviveAParentThatIgnoresChildren) {
    temp_dir work;
    project(work.path());
    // A parent's ignored SIGCHLD is kept across exec; bash reports the task's 7 all the same.
    const auto bash = run({"perl", "-e", "$SIG{CHLD}='IGNORE'; exec @ARGV", "bash", "-c", "(exit 7)"});
    ASSERT_EQ(bash.status, 7);
    const auto result =
        run({"perl", "-e", "$SIG{CHLD}='IGNORE'; exec @ARGV", pelk_path(), "repl"}, piped(work.path(), "run seven\n"));
    EXPECT_EQ(result.status, 7) << result.out << result.err;
}

}  // namespace
