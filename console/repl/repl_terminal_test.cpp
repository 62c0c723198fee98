// The engine at a real terminal: the demo program in a tmux pane, next to bash's readline.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "console/repl/test_programs/tmux_pane.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"

namespace ze::console::repl {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::tmux_pane;

class ReplInTmux : public testing::Test {
protected:
    void SetUp() override {
        PELK_REQUIRE_PEER(test::have_program("tmux"), "tmux");
        demo_ = std::string(PELK_BINARY_DIR) + "/console/repl/test_programs/repl_demo";
        PELK_REQUIRE(std::filesystem::exists(demo_), "repl_demo built");
    }
    // The demo under sh, with the terminal's settings before and after it in files and
    // its exit status on the screen.
    std::string under_sh(const std::string& prefix = "", const std::string& suffix = "") const {
        const auto d = dir_.path().string();
        return "sh -c \"stty -a > " + d + "/before; " + prefix + demo_ + suffix + "; echo EXIT=\\$?; stty -a > " + d +
               "/after; sleep 60\"";
    }
    bool restored() const { return test::terminal_restored(dir_.path()); }
    // tmux may size its pane's terminal after it has taken the next keys: a key the demo
    // reads before its terminal has the new size is drawn at the old width into a screen
    // already rewrapped, as at any terminal that resizes later than it shows. Keys go once
    // the terminal has the size, and so the demo its SIGWINCH.
    static void resize(const tmux_pane& pane, int columns, int rows) {
        pane.tmux("resize-window -t 0 -x " + std::to_string(columns) + " -y " + std::to_string(rows));
        const std::string size = "rows " + std::to_string(rows) + "; columns " + std::to_string(columns) + ";";
        ASSERT_TRUE(eventually([&] { return pane.stty().find(size) != std::string::npos; })) << pane.stty();
    }
    // What is typed: text as it stands, or tmux key names.
    struct step {
        bool literal;
        std::string input;
    };
    // Types each step into bash's readline and into the demo, side by side in panes of the
    // same size, and expects the same screen and cursor after each.
    void beside_bash(const std::vector<step>& steps) const {
        tmux_pane bash("env \"PS1=demo$ \" bash --norc --noprofile -i", 100, 30);
        tmux_pane demo(demo_, 100, 30);
        ASSERT_TRUE(bash.shows("demo$")) << bash.screen();
        ASSERT_TRUE(demo.shows("demo$")) << demo.screen();
        const auto same = [&] { return bash.screen() == demo.screen() && bash.cursor() == demo.cursor(); };
        for (const auto& s : steps) {
            for (const auto* pane : {&bash, &demo}) {
                if (s.literal) pane->text(s.input);
                else pane->keys(s.input);
            }
            EXPECT_TRUE(eventually(same)) << s.input << "\nbash:\n" << bash.screen() << "demo:\n" << demo.screen()
                                          << "cursors " << bash.cursor().first << "," << bash.cursor().second
                                          << " and " << demo.cursor().first << "," << demo.cursor().second;
        }
    }
    // The last line of the screen that isn't empty.
    static std::string last_line(const std::string& screen) {
        std::string s = screen;
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
    }
    std::string demo_;
    test::scratch_directory dir_{"repl-demo"};
};

TEST_F(ReplInTmux, EditsTheLineAsBashDoes) {
    const std::string long_line = "echo " + [] {
        std::string words;
        for (int i = 0; i < 16; ++i) words += "word" + std::to_string(i) + "-abc ";
        return words;
    }();
    beside_bash({
        {true, "echo abc 🚀 日本 def"}, {false, "Left Left Left"}, {false, "Home"}, {false, "Right Right End"},
        {false, "C-w"},                  {false, "Left Left C-u"},  {false, "End C-u"},
        {true, long_line},               {false, "Left Left"},      {false, "End"},  {false, "C-l"},
    });
}

// A character too wide for the last column of a row goes whole to the next row, leaving
// the column blank; the cursor must follow it there, row after row, as readline's does.
TEST_F(ReplInTmux, WideCharactersAtTheMarginAsBashDoes) {
    tmux_pane bash("env \"PS1=demo$ \" bash --norc --noprofile -i", 40, 20);
    tmux_pane demo(demo_, 40, 20);
    ASSERT_TRUE(bash.shows("demo$")) << bash.screen();
    ASSERT_TRUE(demo.shows("demo$")) << demo.screen();
    const auto same = [&] { return bash.screen() == demo.screen() && bash.cursor() == demo.cursor(); };
    const auto a = [](int n) { return std::string(static_cast<std::size_t>(n), 'a'); };
    // "demo$ " takes 6 of the 40 columns.
    const std::string lines[] = {
        a(33) + "日本xyz",                  // 日 would take columns 39 and 40: it moves on
        a(32) + "日本xyz",                  // 日 fills the row exactly
        a(33) + "日" + a(37) + "本x",       // two rows, each ending with a blank column
        a(34) + "🚀x",                      // the row is full before the emoji
        a(33) + "日" + a(37) + "本" + a(38) + "🚀",
    };
    for (const auto& line : lines) {
        for (const auto* pane : {&bash, &demo}) {
            pane->keys("C-u");
            pane->text(line);
        }
        EXPECT_TRUE(eventually(same)) << line << "\nbash:\n" << bash.screen() << "demo:\n" << demo.screen();
        for (const char* keys : {"C-l", "Left Left Left", "C-l", "Home", "End"}) {
            for (const auto* pane : {&bash, &demo}) pane->keys(keys);
            EXPECT_TRUE(eventually(same)) << line << " " << keys << "\nbash:\n" << bash.screen() << "demo:\n"
                                          << demo.screen() << "cursors " << bash.cursor().first << ","
                                          << bash.cursor().second << " and " << demo.cursor().first << ","
                                          << demo.cursor().second;
        }
    }
}

TEST_F(ReplInTmux, LogsAboveTheHalfTypedLine) {
    tmux_pane pane(under_sh(), 100, 30);
    ASSERT_TRUE(pane.shows("demo$")) << pane.screen();
    pane.text("tick 20");
    pane.keys("Enter");
    pane.text("half typ");
    ASSERT_TRUE(pane.shows("\ntick 20\n", 20s)) << pane.screen();
    EXPECT_TRUE(eventually([&] { return last_line(pane.screen()) == "demo$ half typ"; })) << pane.screen();
    const std::string screen = pane.screen();
    for (int i = 1; i <= 20; ++i) {
        const std::string line = "\ntick " + std::to_string(i) + "\n";
        EXPECT_NE(screen.find(line), std::string::npos) << screen;
        EXPECT_EQ(screen.find(line), screen.rfind(line)) << screen;
    }
    EXPECT_EQ(pane.cursor().first, 14);
    pane.keys("C-u C-d");
    EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
    EXPECT_TRUE(restored());
}

TEST_F(ReplInTmux, InterruptsFailuresHistoryAndTwoCtrlC) {
    tmux_pane pane(under_sh(), 100, 30);
    ASSERT_TRUE(pane.shows("demo$")) << pane.screen();
    pane.keys("C-c");
    EXPECT_TRUE(pane.shows("(^C again to quit)\ndemo$")) << pane.screen();

    pane.text("sleep 5000");
    pane.keys("Enter");
    ASSERT_TRUE(pane.shows("demo$ sleep 5000\n")) << pane.screen();
    std::this_thread::sleep_for(100ms);  // the worker is waiting
    pane.keys("C-c");
    EXPECT_TRUE(eventually([&] { return last_line(pane.screen()) == "demo$"; })) << pane.screen();

    for (const char* line : {"fail", "throw", "no such thing"}) {
        pane.text(line);
        pane.keys("Enter");
    }
    EXPECT_TRUE(pane.shows("demo$ fail\nfail: the command failed\ndemo$ throw\nthrow: the command threw\n"))
        << pane.screen();
    EXPECT_TRUE(pane.shows("Invalid Command. Showing Help:")) << pane.screen();
    EXPECT_TRUE(eventually([&] { return last_line(pane.screen()) == "demo$"; })) << pane.screen();
    for (const char* recalled : {"no such thing", "throw", "fail", "sleep 5000"}) {
        pane.keys("Up");
        EXPECT_TRUE(eventually([&] { return last_line(pane.screen()) == std::string("demo$ ") + recalled; }))
            << recalled << "\n" << pane.screen();
    }
    pane.keys("C-u C-c C-c");
    EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
    EXPECT_TRUE(restored());
}

TEST_F(ReplInTmux, WrapsAtTheNewWidthAfterAResize) {
    tmux_pane pane(under_sh(), 100, 30);
    ASSERT_TRUE(pane.shows("demo$")) << pane.screen();
    const std::string line = "echo 0123456789012345678901234567890123456789012345678901234";  // 60 columns
    pane.text(line);
    ASSERT_TRUE(pane.shows("demo$ " + line)) << pane.screen();
    resize(pane, 40, 30);
    pane.keys("C-l");
    // 6 + 60 columns: the cursor at column 26 of the second row, from the top.
    EXPECT_TRUE(eventually([&] { return pane.cursor() == std::make_pair(26, 1); }))
        << pane.cursor().first << "," << pane.cursor().second << "\n" << pane.screen();
    EXPECT_TRUE(pane.shows("demo$ " + line.substr(0, 34) + "\n" + line.substr(34) + "\n")) << pane.screen();
    pane.keys("C-u");
    pane.text("exit abc");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("EXIT=2")) << pane.screen();
    EXPECT_TRUE(restored());
}

// Resized again and again under a long line: each redraw erases the line as the terminal
// has wrapped it anew, and no older drawing stays on the screen. (Rows a narrower window
// pushes above its top go to tmux's history, where nothing can erase them: the line
// starts low enough here.)
TEST_F(ReplInTmux, ResizesLeaveNoOlderDrawing) {
    tmux_pane pane(under_sh("printf \\\"\\n\\n\\n\\n\\n\\n\\n\\n\\n\\\"; "), 80, 30);
    ASSERT_TRUE(pane.shows("demo$")) << pane.screen();
    const std::string line = "echo 0123456789012345678901234567890123456789012345678901234";  // 60 columns
    pane.text(line);
    ASSERT_TRUE(pane.shows("demo$ " + line)) << pane.screen();
    // The whole pane, wrapped rows joined: one drawing of the line, the cursor the given
    // number of columns into it.
    const auto drawn_once = [&](std::size_t width, std::size_t cursor) {
        const std::string all = pane.tmux("capture-pane -p -J -t 0");
        std::size_t count = 0;
        for (auto at = all.find("demo$ echo"); at != std::string::npos; at = all.find("demo$ echo", at + 1)) ++count;
        return count == 1 && all.find("demo$ " + line + "\n") != std::string::npos &&
               pane.cursor().first == static_cast<int>(cursor % width);
    };
    const std::size_t end = 6 + line.size();
    for (const std::size_t width : {40, 100, 17, 33, 81}) {
        resize(pane, width, 30);
        // A key that draws the whole frame again, then one more: each redraw is seen done.
        pane.keys("Left");
        EXPECT_TRUE(eventually([&] { return drawn_once(width, end - 1); }))
            << width << "\n" << pane.tmux("capture-pane -p -J -t 0");
        pane.keys("Right");
        EXPECT_TRUE(eventually([&] { return drawn_once(width, end); }))
            << width << "\n" << pane.tmux("capture-pane -p -J -t 0");
    }
    pane.keys("C-u");
    pane.text("exit abc");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("EXIT=2")) << pane.screen();
    EXPECT_TRUE(restored());
}

// The line at the top of the screen: a narrower window pushes its first rows above the
// top, into tmux's history, where no redraw reaches them; a wider one brings them back
// into view, and they are erased then, as the older drawing they are. The screen shows
// one drawing of the line after each resize, the cursor at the end of the line or inside
// it (where its own row goes above the top, and tmux's answer is its top left corner).
TEST_F(ReplInTmux, WideningBringsNoOlderDrawingBack) {
    const std::string line = "echo 0123456789012345678901234567890123456789012345678901234";  // 60 columns
    for (const std::size_t lefts : {0, 30, 58}) {
        SCOPED_TRACE(lefts);
        tmux_pane pane(demo_, 80, 30);
        ASSERT_TRUE(pane.shows("demo$")) << pane.screen();
        pane.text(line);
        ASSERT_TRUE(pane.shows("demo$ " + line)) << pane.screen();
        std::string keys;
        for (std::size_t i = 0; i < lefts; ++i) keys += " Left";
        if (!keys.empty()) pane.keys(keys);
        const std::size_t cursor = 6 + line.size() - lefts;
        ASSERT_TRUE(eventually([&] { return pane.cursor().first == static_cast<int>(cursor); })) << pane.screen();
        const auto drawn_once = [&](std::size_t width) {
            const std::string shown = pane.tmux("capture-pane -p -J -t 0");
            std::size_t count = 0;
            for (auto at = shown.find("demo$"); at != std::string::npos; at = shown.find("demo$", at + 1)) ++count;
            return count == 1 && shown.rfind("demo$ " + line + "\n", 0) == 0 &&
                   pane.cursor().first == static_cast<int>(cursor % width);
        };
        for (const std::size_t width : {40, 17, 100, 33, 81, 25, 120}) {
            resize(pane, width, 30);
            EXPECT_TRUE(eventually([&] { return drawn_once(width); }))
                << width << "\n" << pane.tmux("capture-pane -p -J -t 0");
        }
    }
}

// After a paste taller than the window, each key redraws only what changed: the screen is
// as a whole frame draws it (the same text pasted with the keys' result, in a pane of its
// own), and nothing more goes into tmux's history, where a whole frame would leave a copy.
TEST_F(ReplInTmux, KeysAfterAPasteTallerThanTheWindowLeaveNoCopies) {
    std::string lines;
    for (int i = 0; i < 500; ++i) lines += "line " + std::to_string(i) + "\n";
    test::write_file(dir_.path() / "pasted", lines + "last");
    test::write_file(dir_.path() / "whole", lines + "lastxz");
    tmux_pane typed(demo_, 60, 15);
    tmux_pane whole(demo_, 60, 15);
    for (const auto* pane : {&typed, &whole}) ASSERT_TRUE(pane->shows("demo$")) << pane->screen();
    const auto paste = [&](const tmux_pane& pane, const std::string& file) {
        pane.tmux("load-buffer -b pasted \"" + (dir_.path() / file).string() + "\"");
        pane.tmux("paste-buffer -p -b pasted -t 0");
    };
    paste(typed, "pasted");
    ASSERT_TRUE(typed.shows("line 499\nlast")) << typed.screen();
    const auto history = [&] { return typed.tmux("display -p -t 0 '#{history_size}'"); };
    const std::string before = history();
    struct step {
        bool literal;
        std::string input;
        std::string last_line;
        int cursor;
    };
    const step steps[] = {
        {true, "x", "lastx", 5}, {true, "y", "lastxy", 6},     {false, "BSpace", "lastx", 5},
        {false, "Left", "lastx", 4}, {false, "Left", "lastx", 3}, {true, "z", "lasztx", 4},
        {false, "BSpace", "lastx", 3}, {false, "End", "lastx", 5}, {true, "z", "lastxz", 6},
    };
    for (const auto& s : steps) {
        if (s.literal) typed.text(s.input);
        else typed.keys(s.input);
        EXPECT_TRUE(eventually([&] { return last_line(typed.screen()) == s.last_line && typed.cursor().first == s.cursor; }))
            << s.input << "\n" << typed.screen();
        EXPECT_EQ(history(), before) << s.input;
    }
    paste(whole, "whole");
    ASSERT_TRUE(whole.shows("line 499\nlastxz")) << whole.screen();
    EXPECT_TRUE(eventually([&] { return typed.screen() == whole.screen() && typed.cursor() == whole.cursor(); }))
        << "typed:\n" << typed.screen() << "whole:\n" << whole.screen();
}

// A character is a base and its combining marks: the cursor steps over both, never between
// them, and a letter typed next to it never takes its accent.
TEST_F(ReplInTmux, CombiningMarksMoveWithTheirLetterAsBashDoes) {
    std::string accented;
    for (int i = 0; i < 5; ++i) accented += "e\xcc\x81";
    beside_bash({
        {true, "echo " + accented}, {false, "Left Left Left"}, {true, "x"},        {false, "Right"},
        {false, "BSpace"},          {false, "C-b C-b C-d"},    {false, "End BSpace"}, {false, "Home C-f C-f"},
    });
}

// A paste whose characters arrive cut in two reads, between a letter and its accent,
// inside a joined emoji, between two regional indicators, before a skin tone or inside
// the bytes of one mark, is drawn as the same paste arriving whole, and the cursor steps
// over each character.
TEST_F(ReplInTmux, APasteCutInsideACharacterIsDrawnWhole) {
    const std::vector<std::string> pieces = {
        "echo e", "\xcc\x81 \xf0\x9f\x91\xa8\xe2\x80\x8d", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 \xf0\x9f\x87\xab",
        "\xf0\x9f\x87\xb7 \xf0\x9f\x91\x8b", "\xf0\x9f\x8f\xbd e\xcc", "\x81\xe2\x83", "\x9d z"};
    std::string whole;
    for (const auto& piece : pieces) whole += piece;
    tmux_pane at_once(demo_, 100, 30);
    tmux_pane cut(demo_, 100, 30);
    ASSERT_TRUE(at_once.shows("demo$")) << at_once.screen();
    ASSERT_TRUE(cut.shows("demo$")) << cut.screen();
    at_once.text(whole);
    // One tmux command list, its server waiting 0.1 s between the pieces: the reads come
    // cut, and well within the half second after which a character cut short is drawn as
    // one replacement character, however loaded the machine (starting a tmux client per
    // piece once took longer than that).
    std::string pieced;
    for (const auto& piece : pieces) {
        if (!pieced.empty()) pieced += " \\; run-shell -d 0.1 \\; ";
        pieced += "send-keys -t 0 -H";
        for (const unsigned char byte : piece) {
            const char* digits = "0123456789abcdef";
            pieced += ' ';
            pieced += digits[byte >> 4];
            pieced += digits[byte & 15];
        }
    }
    cut.tmux(pieced);
    const auto same = [&] { return at_once.screen() == cut.screen() && at_once.cursor() == cut.cursor(); };
    EXPECT_TRUE(at_once.shows(" z")) << at_once.screen();
    EXPECT_TRUE(eventually(same)) << "whole:\n" << at_once.screen() << "cut:\n" << cut.screen();
    for (const char* keys : {"Left Left Left", "Left Left", "BSpace", "End", "C-l"}) {
        for (const auto* pane : {&at_once, &cut}) pane->keys(keys);
        EXPECT_TRUE(eventually(same)) << keys << "\nwhole:\n" << at_once.screen() << "cut:\n" << cut.screen()
                                      << "cursors " << at_once.cursor().first << " and " << cut.cursor().first;
    }
}

// A byte that is no UTF-8 (typed in a Latin-1 or C locale) is shown as one replacement
// character and takes nothing after it: Enter still runs the line, and the history gets
// the line without a carriage return.
TEST_F(ReplInTmux, AByteThatIsNoUtf8NeverTakesTheEnterAfterIt) {
    tmux_pane pane(under_sh(), 100, 30);
    ASSERT_TRUE(pane.shows("demo$")) << pane.screen();
    pane.text("echo a");
    pane.keys("-H e9");
    pane.text("b");
    pane.keys("-H e9 0d");
    const std::string shown = "a\xef\xbf\xbd" "b\xef\xbf\xbd";  // U+FFFD for each 0xE9
    EXPECT_TRUE(pane.shows("demo$ echo " + shown + "\n" + shown + "\ndemo$")) << pane.screen();
    pane.keys("Up");
    EXPECT_TRUE(eventually([&] { return last_line(pane.screen()) == "demo$ echo " + shown; })) << pane.screen();
    EXPECT_EQ(pane.cursor().first, 15);
    pane.keys("C-u C-d");
    EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
    EXPECT_TRUE(restored());
}

// A recalled line that was edited keeps its edit while the history is browsed, until a
// line runs, as in bash; the entry itself stays as it ran.
TEST_F(ReplInTmux, AnEditedHistoryLineKeepsItsEditUntilALineRuns) {
    tmux_pane pane(under_sh(), 100, 30);
    ASSERT_TRUE(pane.shows("demo$")) << pane.screen();
    for (const char* line : {"echo one", "echo two"}) {
        pane.text(line);
        pane.keys("Enter");
    }
    ASSERT_TRUE(pane.shows("\ntwo\ndemo$")) << pane.screen();
    const auto line_is = [&](const std::string& text) {
        return eventually([&] { return last_line(pane.screen()) == "demo$" + (text.empty() ? "" : " " + text); });
    };
    struct step {
        bool literal;
        std::string input;
        std::string line;
    };
    const step steps[] = {
        {false, "Up", "echo two"}, {true, " 2", "echo two 2"}, {false, "Up", "echo one"},  {false, "Down", "echo two 2"},
        {false, "Down", ""},       {false, "Up", "echo two 2"}, {false, "Up Up Down", "echo two 2"},
    };
    for (const auto& s : steps) {
        if (s.literal) pane.text(s.input);
        else pane.keys(s.input);
        EXPECT_TRUE(line_is(s.line)) << s.input << "\n" << pane.screen();
    }
    pane.keys("Enter");
    ASSERT_TRUE(pane.shows("\ntwo 2\ndemo$")) << pane.screen();
    for (const char* recalled : {"echo two 2", "echo two", "echo one"}) {
        pane.keys("Up");
        EXPECT_TRUE(line_is(recalled)) << recalled << "\n" << pane.screen();
    }
    pane.keys("C-u C-d");
    EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
}

// A terminal that can't move the cursor (TERM=dumb) gets its own line input and not one
// escape sequence: the prompt is written, the terminal echoes and edits the line, Ctrl-C
// is a key, and output from elsewhere comes below the prompt, which is written again.
TEST_F(ReplInTmux, ADumbTerminalGetsLineInputAndNoEscapeSequence) {
    const auto d = dir_.path().string();
    // The program starts once the pane's output is recorded.
    // Ctrl-C is a signal to the whole foreground group here: sh lives on to show the status.
    tmux_pane pane(under_sh("trap : INT; while [ ! -e " + d + "/go ]; do sleep 0.05; done; TERM=dumb "), 100, 30);
    pane.tmux("pipe-pane -o -t 0 'cat >> " + d + "/output'");
    test::write_file(dir_.path() / "go", "");
    ASSERT_TRUE(pane.shows("demo$")) << pane.screen();
    const std::string stty = pane.stty();
    EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
    EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
    EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;

    pane.text("echo hello");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("demo$ echo hello\nhello\ndemo$")) << pane.screen();
    // Up is no key to recall with here: the line that ran is not run again unseen.
    pane.keys("Up Enter");
    pane.text("fail");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("fail: the command failed\ndemo$")) << pane.screen();
    const std::string shown = pane.screen();
    EXPECT_EQ(shown.find("\nhello\n"), shown.rfind("\nhello\n")) << shown;
    pane.text("tick 3");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("\ntick 1\n", 10s)) << pane.screen();
    EXPECT_TRUE(pane.shows("\ntick 3\ndemo$", 10s)) << pane.screen();
    pane.text("half");
    pane.keys("C-c");
    EXPECT_TRUE(pane.shows("(^C again to quit)\ndemo$")) << pane.screen();
    pane.keys("C-d");
    EXPECT_TRUE(pane.shows("EXIT=0")) << pane.screen();
    EXPECT_TRUE(restored());
    const std::string output = test::read_file(dir_.path() / "output");
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << testing::PrintToString(output);
    EXPECT_NE(output.find("hello"), std::string::npos) << testing::PrintToString(output);
}

// Without descriptors to spare the session can't start its terminal reader: it ends with
// an error rather than waiting for keys that can't come (or, given enough, works).
TEST_F(ReplInTmux, WithoutDescriptorsItEndsOrWorksButNeverHangs) {
    tmux_pane pane(under_sh("prlimit --nofile=4:4 "), 100, 30);
    ASSERT_TRUE(eventually([&] {
        const std::string shown = pane.screen();
        return shown.find("EXIT=") != std::string::npos || shown.find("demo$") != std::string::npos;
    }, 20s)) << pane.screen();
    if (pane.screen().find("EXIT=") == std::string::npos) pane.keys("C-d");
    EXPECT_TRUE(pane.shows("EXIT=")) << pane.screen();
    EXPECT_TRUE(restored());
}

// Standard output and error closed: nothing is shown, but the session still takes its
// lines and leaves on Ctrl-D.
TEST_F(ReplInTmux, ClosedStandardOutputStillTakesLines) {
    tmux_pane pane(under_sh("", " >&- 2>&-"), 100, 30);
    std::this_thread::sleep_for(300ms);
    pane.text("tick 2");
    pane.keys("Enter");
    pane.text("exit 3");
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("EXIT=3")) << pane.screen();
    EXPECT_TRUE(restored());
}

}  // namespace
}  // namespace ze::console::repl
