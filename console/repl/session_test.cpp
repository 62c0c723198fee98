#include "console/repl/session.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console/repl/repl.hpp"

namespace ze::console::repl {
namespace {

using namespace std::chrono_literals;

TEST(Session, WriteTranslatesLineEndsAndColour) {
    struct row {
        std::string text;
        bool colour;
        bool crlf;
        std::string written;
    };
    const row rows[] = {
        {"a\nb\r\nc\rd", true, true, "a\r\nb\r\nc\rd"},
        {"a\nb\r\nc", true, false, "a\nb\nc"},
        {"\x1b[31mred\x1b[39m\n", false, false, "red\n"},
        {"\x1b[31mred\x1b[39m", true, false, "\x1b[31mred\x1b[39m"},
    };
    for (const auto& r : rows) EXPECT_EQ(detail::translate_output(r.text, r.colour, r.crlf), r.written) << r.text;
}

TEST(Session, DeferredWorkRunsAfterTheOutermostSectionHasFlushed) {
    repl engine;
    session& s = engine.local;
    std::vector<std::string> order;
    std::string flushed;
    int flushes = 0;
    s.guarded([&] {
        s.on_output = [&](std::string_view bytes) {
            flushed += bytes;
            ++flushes;
        };
    });
    s.guarded([&] {
        s.write("x");
        s.guarded([&] {
            s.write("y");
            s.guarded([&] {
                s.deferred.push_back([&] {
                    order.push_back("first saw " + flushed);
                    s.guarded([&] { s.deferred.push_back([&] { order.push_back("nested"); }); });
                });
            });
        });
        s.deferred.push_back([&] { order.push_back("second"); });
        order.push_back("section");
    });
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"section", "first saw xy", "nested", "second"}));
}

TEST(Session, ThrowingDeferredCallbacksDoNotDropTheRestOfTheBatch) {
    repl engine;
    session& s = engine.local;
    std::vector<std::string> order;
    try {
        s.guarded([&] {
            s.deferred.push_back([&] { throw std::runtime_error("first fails"); });
            s.deferred.push_back([&] {
                order.push_back("second");
                s.guarded([&] { s.deferred.push_back([&] { order.push_back("nested"); }); });
            });
            s.deferred.push_back([&] { throw std::logic_error("third fails too"); });
            s.deferred.push_back([&] { order.push_back("fourth"); });
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first fails");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"second", "nested", "fourth"}));
    // The guard is free again.
    std::thread([&] { s.guarded([] {}); }).join();
}

TEST(Session, AnotherSessionClosesOnceAndLeavesTheRegistry) {
    repl engine;
    session_options options;
    options.id = "other";
    auto other = std::make_shared<session>(std::move(options), &engine);
    {
        std::lock_guard lock(engine.server.mutex);
        engine.server.sessions.push_back(other);
    }
    int closes = 0;
    *other->event("close") += [&](const value& v) {
        EXPECT_EQ(v.find("sessionId").as<std::string>(), "other");
        ++closes;
    };
    EXPECT_EQ(&engine.get_session_by_id("other"), other.get());
    engine.exit(value::object_of({{"sessionId", "other"}}));  // not the local session: closes it
    other->close();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(other->closed);
    EXPECT_THROW(engine.get_session_by_id("other"), std::invalid_argument);
    EXPECT_THROW(engine.exit(value::object_of({{"sessionId", "other"}})), std::invalid_argument);
}

// A frame of the prompt with the controller of an attached session drawing in terminal mode.
class Prompt : public testing::Test {
protected:
    Prompt() {
        s.guarded([&] {
            s.on_output = [this](std::string_view bytes) { drawn.append(bytes); };
            s.ui.screen.ansi = true;
            s.crlf = true;
            s.window_columns = 10;
            s.delimiter("$");
        });
        s.ui.attach(&engine);
        engine.show_prompt(s);
        drawn.clear();
    }
    // A command "run <task>" that records the tasks it ran; waits for `count` of them.
    struct runs {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> ran;
        std::vector<std::string> so_far() {
            std::lock_guard lock(mutex);
            return ran;
        }
        bool wait_for(std::size_t count) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(20), [&] { return ran.size() >= count; });
        }
    };
    void record_runs(runs& into) {
        engine.command("run <task>").action = [&into](command_instance&, value& arguments, action_callback done) -> value {
            {
                std::lock_guard lock(into.mutex);
                into.ran.push_back(arguments.find("task").as<std::string>());
            }
            into.changed.notify_all();
            done(value(), value());
            return {};
        };
    }
    std::string drawn;  // outlives the engine, which still draws while it goes
    repl engine;
    session& s = engine.local;
};

TEST_F(Prompt, FramesWrapAndPlaceTheCursor) {
    s.feed("12345678");  // "$ " and 8 columns: exactly the width
    EXPECT_EQ(drawn, "12345678\r\n");
    EXPECT_EQ(s.ui.screen.rows, 2u);
    EXPECT_EQ(s.ui.screen.cursor_row, 1u);
    drawn.clear();
    s.feed("\x1b[D");  // Left: a whole frame again
    EXPECT_EQ(drawn, "\x1b[1A\r\x1b[K\x1b[C\x1b[J\r$ 12345678\r\n\x1b[1A\r\x1b[9C");
    drawn.clear();
    s.feed("\x0c");  // Ctrl-L
    EXPECT_EQ(drawn, "\x1b[H\x1b[2J$ 12345678\r\n\x1b[1A\r\x1b[9C");
}

// A family of joined emoji is one double cell on the terminal: the frame is measured so,
// and the cursor steps over the whole family.
TEST_F(Prompt, JoinedEmojiTakeOneDoubleCell) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    s.feed(family + family + family);  // "$ " and 6 columns
    EXPECT_EQ(s.ui.screen.rows, 1u);
    drawn.clear();
    s.feed("\x1b[D");
    EXPECT_EQ(drawn, "\r\x1b[K\x1b[C\x1b[J\r$ " + family + family + family + "\r\x1b[6C");
    drawn.clear();
    s.feed("\x7f");
    EXPECT_EQ(drawn, "\r\x1b[K\x1b[C\x1b[J\r$ " + family + family + "\r\x1b[4C");
    EXPECT_EQ(s.ui.screen.rows, 1u);
}

TEST_F(Prompt, LogsAboveTheLineAndCountsCtrlC) {
    s.feed("ab");
    drawn.clear();
    s.log("out");
    EXPECT_EQ(drawn, "\r\x1b[K\x1b[C\x1b[J\rout\r\n$ ab\r\x1b[4C");
    s.feed("\x03");  // Ctrl-C with text: the line stays above, the input is emptied
    EXPECT_EQ(s.ui.input(), "");
    EXPECT_NE(drawn.find("$ ab\r\n"), std::string::npos);
    drawn.clear();
    s.feed("\x03");
    EXPECT_NE(drawn.find("(^C again to quit)\r\n"), std::string::npos);
    s.feed("\x1b[D\x03");  // another key in between: warned again, no exit
    EXPECT_NE(drawn.rfind("(^C again to quit)"), drawn.find("(^C again to quit)"));
    EXPECT_NE(s.ui.attached, nullptr);
    s.feed("\x03");  // the second in a row leaves
    EXPECT_EQ(s.ui.attached, nullptr);
}

// Pasted text is drawn once per read and then only appended: the bytes written back stay
// in proportion to the bytes pasted.
TEST_F(Prompt, APasteIsWrittenBackLinearly) {
    s.guarded([&] { s.window_columns = 120; });
    std::string paste;
    while (paste.size() < 20000) paste += "word" + std::to_string(paste.size() % 97) + " ";
    for (std::size_t at = 0; at < paste.size(); at += 4096) s.feed(std::string_view(paste).substr(at, 4096));
    EXPECT_EQ(s.ui.input(), paste);
    EXPECT_LE(drawn.size(), 2 * paste.size() + 4096);
    // Typed one key at a time as well.
    drawn.clear();
    for (char c : std::string("more text")) s.feed(std::string(1, c));
    EXPECT_LE(drawn.size(), 40u);
}

// After a paste taller than the window, a key redraws only the rows that changed: the
// whole block again would cost every key its size and leave copies of it in the history.
TEST_F(Prompt, AKeyAfterAPasteTallerThanTheWindowRedrawsWhatChanged) {
    s.guarded([&] {
        s.window_columns = 40;
        s.window_rows = 10;
    });
    std::string paste = "\x1b[200~";
    for (int i = 0; i < 500; ++i) paste += "line " + std::to_string(i) + "\r";
    paste += "last\x1b[201~";
    s.feed(paste);
    ASSERT_EQ(s.ui.screen.rows, 501u);
    struct step {
        std::string keys;
        std::string written;
    };
    const step steps[] = {
        {"x", "x"},                                     // appended
        {"\x7f", "\r\x1b[K\x1b[C\x1b[J\rlast\r\x1b[4C"},  // the last line again
        {"\x1b[D", "\r\x1b[3C"},                       // the cursor alone
        {"y", "\r\x1b[K\x1b[C\x1b[J\rlasyt\r\x1b[4C"},
        {"\x1b[C", "\r\x1b[5C"},
        // A line feed typed (pasted) at the end: the last line and the new one.
        {"\x1b[200~\rz\x1b[201~", "\r\x1b[K\x1b[C\x1b[J\rlasyt\r\nz\r\x1b[1C"},
        {"\x7f\x7f", "\x1b[1A\r\x1b[K\x1b[C\x1b[J\rlasyt\r\x1b[5C"},
    };
    for (const auto& step : steps) {
        drawn.clear();
        s.feed(step.keys);
        EXPECT_EQ(drawn, step.written) << ::testing::PrintToString(step.keys);
    }
    EXPECT_EQ(s.ui.screen.rows, 501u);
    EXPECT_EQ(s.ui.screen.cursor_row, 500u);
    // A paste of many lines that comes in several reads adds its rows as they come: what
    // is written stays in proportion to what was pasted.
    s.guarded([&] { s.window_rows = 10; });
    s.feed("\x15");  // Ctrl-U
    drawn.clear();
    std::string lines;
    for (int i = 0; i < 500; ++i) lines += "more " + std::to_string(i) + "\r";
    const std::string pasted = "\x1b[200~" + lines + "\x1b[201~";
    for (std::size_t at = 0; at < pasted.size(); at += 512) s.feed(std::string_view(pasted).substr(at, 512));
    EXPECT_EQ(s.ui.screen.rows, 501u);
    EXPECT_LE(drawn.size(), 2 * pasted.size());
    // A change above the screen's top can't be reached there: the whole block again.
    s.guarded([&] { s.window_rows = 600; });
    drawn.clear();
    s.feed("w");
    EXPECT_EQ(drawn, "w");  // still appended
    drawn.clear();
    s.feed("\x7f");
    EXPECT_GT(drawn.size(), 500u * 5);
}

// A bracketed paste goes into the line as it is: its line feeds run nothing and are drawn
// as lines, its tabs complete nothing; Enter then runs its lines one after another.
TEST_F(Prompt, ABracketedPasteIsTextUntilEnter) {
    runs runs;
    record_runs(runs);
    s.guarded([&] { s.window_columns = 40; });
    s.feed("x\x1b[200~a\tb\rrun one\r\x1b[201~");
    EXPECT_EQ(s.ui.input(), "xa\tb\nrun one\n");
    EXPECT_TRUE(runs.so_far().empty());
    drawn.clear();
    s.feed("run two");
    // Typed at the end of the last line: written alone, as on a line of one.
    EXPECT_EQ(drawn, "run two");
    drawn.clear();
    s.feed("\x1b[D");  // Left: a whole frame again
    EXPECT_EQ(drawn, "\x1b[2A\r\x1b[K\x1b[C\x1b[J\r$ xa b\r\nrun one\r\nrun two\r\x1b[6C");
    s.feed("\r");
    EXPECT_TRUE(runs.wait_for(2));
    EXPECT_EQ(runs.so_far(), (std::vector<std::string>{"one", "two"}));
}

// Ctrl-C takes back what comes with it: an Enter typed ahead in the same read, and the
// rest of a paste, runs nothing; the line typed after it runs.
TEST_F(Prompt, CtrlCTakesBackWhatCameWithIt) {
    runs runs;
    record_runs(runs);
    s.feed("run one\x03\r");
    s.feed("\x1b[200~run two\x03\rrun three\r\x1b[201~");
    s.feed("\x1b[200~run four\x03");
    s.feed("\rrun five\r\x1b[201~");
    EXPECT_EQ(s.ui.input(), "");
    s.feed("run six\r");
    EXPECT_TRUE(runs.wait_for(1));
    EXPECT_EQ(runs.so_far(), (std::vector<std::string>{"six"}));
}

// After a resize the terminal has wrapped the drawn line again: the terminal is asked
// where its cursor is now, and the next frame is erased from the top of the line as it
// lies at the new width, and leaves none of the old one.
TEST_F(Prompt, ARedrawAfterAResizeErasesTheLineAsItLiesNow) {
    s.feed("1234567890123456");  // "$ " and 16 columns: two rows of 10
    EXPECT_EQ(s.ui.screen.cursor_row, 1u);
    drawn.clear();
    s.resize(4, 24);  // 18 columns at 4: the cursor on the fifth row
    EXPECT_EQ(drawn, "\x1b[6n");
    drawn.clear();
    s.feed("\x1b[12;3R");  // on the twelfth row: the whole line on the screen
    EXPECT_EQ(drawn.rfind("\x1b[4A\r\x1b[K\x1b[C\x1b[J\r$ 1234567890123456", 0), 0u) << testing::PrintToString(drawn);
    EXPECT_EQ(s.ui.input(), "1234567890123456");
    drawn.clear();
    s.resize(30, 24);  // one row again
    s.feed("\x1b[8;19R");
    EXPECT_EQ(drawn.rfind("\x1b[6n\r\x1b[K\x1b[C\x1b[J\r$ 1234567890123456", 0), 0u) << testing::PrintToString(drawn);
    // Unasked, a report changes nothing; unanswered, the redraw comes after a while.
    drawn.clear();
    s.feed("\x1b[3;3R");
    EXPECT_EQ(drawn, "");
    s.resize(10, 24);
    EXPECT_EQ(drawn, "\x1b[6n");
    EXPECT_GT(s.input_wait(), 0);
    EXPECT_LE(s.input_wait(), ui::position_wait_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ui::position_wait_ms));
    s.feed("");
    EXPECT_EQ(drawn.rfind("\x1b[6n\x1b[1A\r\x1b[K\x1b[C\x1b[J\r$ 1234567890123456", 0), 0u) << testing::PrintToString(drawn);
    EXPECT_EQ(s.input_wait(), -1);
}

// A line at the top of the screen: a narrower window pushes its first rows above the top,
// where the redraw can't reach them. A wider one brings them back into view right above
// the line, which is erased from there on; whatever else lies above it is never erased.
TEST_F(Prompt, OlderRowsAResizeBringsBackAreErasedWithTheLine) {
    s.feed("1234567890123456");  // two rows of 10, the cursor on the second
    s.resize(4, 24);
    drawn.clear();
    s.feed("\x1b[2;3R");  // the cursor on the second row of the screen: three rows went above
    EXPECT_EQ(drawn.rfind("\x1b[4A\r", 0), 0u) << testing::PrintToString(drawn);
    // At 30 columns the twelve columns that went above take one row, back on the screen.
    s.resize(30, 24);
    drawn.clear();
    s.feed("\x1b[2;19R");
    EXPECT_EQ(drawn.rfind("\x1b[1A\r\x1b[K\x1b[C\x1b[J\r$ 1234567890123456", 0), 0u) << testing::PrintToString(drawn);
    // They are gone: the next resize erases the line alone, whatever is above it.
    s.resize(20, 24);
    drawn.clear();
    s.feed("\x1b[9;19R");
    EXPECT_EQ(drawn.rfind("\r\x1b[K\x1b[C\x1b[J\r$ 1234567890123456", 0), 0u) << testing::PrintToString(drawn);
}

// The same with the cursor inside the line: its own row goes above the top, and the
// terminal (tmux) answers with its top left corner. It keeps the block's last row where
// it was: with the block's top known (a cleared screen) the rows the block grew by went
// above; else at least those down to the cursor's. A wider window brings them back into
// view, and they are erased; nothing else above the block is.
TEST_F(Prompt, RowsPushedAboveWithTheCursorsOwnAreErasedWithTheLine) {
    s.feed("1234567890123456\x1b[H\x0c");  // two rows of 10 at the top, the cursor after "$ "
    s.resize(3, 24);  // six rows of 3, the cursor on the first: four went above
    drawn.clear();
    s.feed("\x1b[1;1R");
    EXPECT_EQ(drawn.rfind("\r\x1b[K\x1b[C\x1b[J\r$ 1234567890123456", 0), 0u) << testing::PrintToString(drawn);
    // At 4 columns the twelve that went above take three rows, back on the screen.
    s.resize(4, 24);
    drawn.clear();
    s.feed("\x1b[4;3R");
    EXPECT_EQ(drawn.rfind("\x1b[3A\r\x1b[K\x1b[C\x1b[J\r$ 1234567890123456", 0), 0u) << testing::PrintToString(drawn);

    // Below a line of output: where the block's top was is unknown.
    s.log("out");
    s.resize(3, 24);
    drawn.clear();
    s.feed("\x1b[1;1R");
    s.resize(4, 24);
    drawn.clear();
    s.feed("\x1b[4;3R");
    EXPECT_EQ(drawn.rfind("\x1b[1A\r\x1b[K\x1b[C\x1b[J\r$ 1234567890123456", 0), 0u) << testing::PrintToString(drawn);
}

// While the terminal's answer is awaited, a typed key changes the line and is drawn with
// the answer; text logged meanwhile is drawn at once, and the answer, asked for before it,
// is then passed over: no row above the text is ever taken for an older drawing.
TEST_F(Prompt, WhatComesBeforeTheTerminalsAnswer) {
    s.feed("1234567890123456");
    s.resize(4, 24);
    drawn.clear();
    s.feed("x");
    EXPECT_EQ(drawn, "");
    s.feed("\x1b[12;3R");
    EXPECT_EQ(drawn.rfind("\x1b[4A\r\x1b[K\x1b[C\x1b[J\r$ 1234567890123456x", 0), 0u) << testing::PrintToString(drawn);

    s.resize(5, 24);
    s.log("out");
    drawn.clear();
    s.feed("\x1b[1;4R");  // stale: it would have the line's first rows above the top
    EXPECT_EQ(drawn, "");
    s.resize(40, 24);
    drawn.clear();
    s.feed("\x1b[9;20R");
    EXPECT_EQ(drawn.rfind("\r\x1b[K\x1b[C\x1b[J\r$ 1234567890123456x", 0), 0u) << testing::PrintToString(drawn);
}

TEST_F(Prompt, KeyPressEventsCarryTheLineBeforeTheKey) {
    std::vector<std::string> seen;
    *engine.event("keypress") += [&](const value& v) {
        seen.push_back(v.find("key").as<std::string>() + "=" + v.find("value").as<std::string>());
    };
    s.feed("ab\x1b[D");
    EXPECT_EQ(seen, (std::vector<std::string>{"a=", "b=a", "left=ab"}));
}

TEST_F(Prompt, KeysTypedWhileNoPromptIsShownWaitForTheNextOne) {
    s.ui.cancel();
    s.feed("ec");
    s.feed("ho");
    EXPECT_EQ(s.ui.typeahead.size(), 4u);
    engine.show_prompt(s);
    EXPECT_EQ(s.ui.input(), "echo");
}

// Up and Down browse the history as bash does: the line being typed is the newest entry,
// given back by Down, and Down with nothing browsed leaves the line alone; a recalled line
// that was edited keeps its edit while the others are browsed.
TEST_F(Prompt, UpAndDownKeepTheHalfTypedLine) {
    const std::string up = "\x1b[A", down = "\x1b[B";
    struct row {
        std::string keys;
        std::string line;
    };
    const row rows[] = {
        {"buil" + up + down, "buil"},
        {"buil" + up + up + down + down, "buil"},
        {"buil" + down, "buil"},
        {"buil" + up + down + down, "buil"},
        {up, "pwd"},
        {up + up + up, "build"},
        {up + up + down, "pwd"},
        {"x" + up + "z" + down, "x"},
        {up + "X" + down + up, "pwdX"},
        {up + "X" + up + down, "pwdX"},
        {up + up + "Y" + down + down + up + up, "buildY"},
        {up + "\x7f\x7f" + up + down, "p"},
        {up + "X" + down, ""},
        {up + up + up + "Z" + up, "buildZ"},
        {up + "X" + up + "Y" + down + down + up + up, "buildY"},
    };
    for (const auto& r : rows) {
        {
            std::lock_guard lock(s.history.mutex);
            s.history.entries = {"build", "pwd"};
            s.history.position = 0;
            s.history.edits.clear();
        }
        s.ui.input("");
        s.feed(r.keys);
        EXPECT_EQ(s.ui.input(), r.line) << r.keys;
    }
}

TEST(WriteAll, WaitsForANonBlockingDescriptorToDrain) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    const std::string data(1 << 20, 'z');
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            std::this_thread::sleep_for(1ms);  // slower than the writer
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
    });
    detail::write_all(ends[1], data);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(received.size(), data.size());
}

}  // namespace
}  // namespace ze::console::repl
