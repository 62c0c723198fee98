/*
 * Drives the command engine end to end under GoogleTest: lines enter through exec or as raw bytes
 * through feed or standard input, and the checks read the futures that exec returns and the text
 * the session wrote. The fixture collects output and errors in two strings behind one mutex, since
 * commands and loggers write from several threads. Commands are registered through define, and an
 * action reports its end by calling done, which may happen on another thread or after the action
 * has returned. Tests that attach the UI themselves do so before showing the prompt and detach it
 * again before they end.
 */
#include "console/repl/repl.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "console/repl/command_set.hpp"
#include "console/repl/session.hpp"

namespace ze::console::repl {
namespace {

using namespace std::chrono_literals;

// An engine whose local session writes into strings instead of the process's descriptors.
class Engine : public testing::Test {
protected:
    Engine() {
        engine.local.guarded([&] {
            // Called from whichever thread logs, workers included, so the append takes the
            // fixture's mutex, as do the readers out() and err().
            engine.local.on_output = [this](std::string_view bytes) {
                std::lock_guard lock(mutex);
                output.append(bytes);
            };
            engine.local.on_error = [this](std::string_view bytes) {
                std::lock_guard lock(mutex);
                errors.append(bytes);
            };
            engine.local.ui.screen.ansi = false;  // no prompt drawn: errors go to the error sink
            // HelpTexts later sets this to 24 to get the shortened listing.
            engine.local.window_rows = 0;
        });
    }
    // What the line's future holds, or "error: " and the message.
    std::string run(const std::string& line) {
        auto future = engine.exec(line);
        // The time limit turns a line that never completes into a failed comparison with "hung"
        // instead of a test run that blocks.
        if (future.wait_for(20s) != std::future_status::ready) return "hung";
        try {
            // A line that completes without data reads as "undefined", which is what the tests
            // expect after a bare done().
            return detail::js::to_string(future.get().data());
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
    std::string out() {
        // Returns a copy made under the lock, so the caller can search it while other threads go
        // on logging.
        std::lock_guard lock(mutex);
        return output;
    }
    std::string err() {
        std::lock_guard lock(mutex);
        return errors;
    }

    // Declared first: they outlive the engine, which may still write while it goes.
    std::mutex mutex;
    std::string output;
    std::string errors;
    repl engine;
};

// Registers a command and hands back the engine's own builder, so that a caller can still set
// fields such as parse or quick on it.
command_builder& define(repl& engine, const std::string& spec, action_function action) {
    auto& b = engine.command(spec);
    b.action = std::move(action);
    return b;
}

TEST_F(Engine, LinesCompleteWithTheirResultOrError) {
    define(engine, "ok", [](command_instance& i, value&, action_callback done) -> value {
        i.log("fine");
        done(value(), value("data"));
        return {};
    });
    // The first argument of done is the error and the second the data. With an error set the
    // future throws, and the data becomes its message: "it broke".
    define(engine, "bad", [](command_instance&, value&, action_callback done) -> value {
        done(value(true), value("it broke"));
        return {};
    });
    // With no data beside the error, the error value itself becomes the message, hence "error:
    // true".
    define(engine, "flag", [](command_instance&, value&, action_callback done) -> value {
        done(value(true));
        return {};
    });
    define(engine, "boom", [](command_instance&, value&, action_callback) -> value {
        throw std::runtime_error("boom went the action");
    });
    // An int carries no what(), so the line is expected to fail with the fixed text "unknown
    // error".
    define(engine, "odd", [](command_instance&, value&, action_callback) -> value { throw 42; });
    // Completes twice, the second time from another thread: the first completion counts.
    define(engine, "twice", [](command_instance&, value&, action_callback done) -> value {
        done(value(), value("first"));
        // Joining here makes sure the second completion has been attempted before the action
        // returns.
        std::thread([done] { done(value(), value("second")); }).join();
        return {};
    });
    // The action returns about 20 ms before the line completes, so returning must not complete it.
    // The thread holds its own copy of done, because the action's parameters are gone by then.
    define(engine, "later", [](command_instance&, value&, action_callback done) -> value {
        std::thread([done] {
            std::this_thread::sleep_for(20ms);
            done(value(), value("late"));
        }).detach();
        return {};
    });
    define(engine, "need <thing>", [](command_instance&, value&, action_callback done) -> value {
        done();
        return {};
    });
    struct row {
        std::string line;
        std::string result;
    };
    // An unknown command and a missing argument complete with a text as their value, not with an
    // exception, so those rows have no "error: " prefix. The help itself goes to the error sink,
    // checked below.
    const row rows[] = {
        {"ok", "data"},
        {"bad", "error: it broke"},
        {"flag", "error: true"},
        {"boom", "error: boom went the action"},
        {"odd", "error: unknown error"},
        {"twice", "first"},
        {"later", "late"},
        {"nosuch", "Invalid command."},
        {"need", "\n  Missing required argument. Showing Help:"},
        {"exit abc", "undefined"},
    };
    for (const auto& r : rows) EXPECT_EQ(run(r.line), r.result) << r.line;
    EXPECT_NE(out().find("fine\n"), std::string::npos);
    EXPECT_NE(err().find("it broke\n"), std::string::npos);
    EXPECT_NE(err().find("\n  Invalid Command. Showing Help:\n"), std::string::npos);
    EXPECT_NE(err().find("  Usage: need [options] <thing>"), std::string::npos);
    std::lock_guard lock(engine.run_mutex);
    // Left by "exit abc", whose argument is not a number.
    EXPECT_EQ(engine.exit_code, 2);
}

// Whatever escapes the engine's own steps (here a parse hook) still completes the line,
// and the next line runs.
TEST_F(Engine, AThrowingParseHookCompletesTheLine) {
    auto& hooked = define(engine, "hooked", [](command_instance&, value&, action_callback done) -> value {
        done();
        return {};
    });
    hooked.parse = [](std::string, std::string) -> std::string { throw std::runtime_error("the hook failed"); };
    // The action can be null because the parse hook throws before an action is needed.
    auto& odd = define(engine, "odd", nullptr);
    odd.parse = [](std::string, std::string) -> std::string { throw 7; };
    EXPECT_EQ(run("hooked"), "error: the hook failed");
    EXPECT_EQ(run("odd"), "error: unknown error");
    EXPECT_EQ(run("exit 7"), "undefined");
    std::lock_guard lock(engine.run_mutex);
    // A numeric argument to exit becomes the exit code, so "exit 7" leaves 7.
    EXPECT_EQ(engine.exit_code, 7);
}

TEST_F(Engine, LinesRunOneAfterAnotherInOrder) {
    // The action captures these locals by reference, which holds because the test waits for all
    // five futures before they go out of scope.
    std::mutex order_mutex;
    std::vector<std::string> order;
    define(engine, "step <n>", [&](command_instance&, value& args, action_callback done) -> value {
        {
            std::lock_guard lock(order_mutex);
            order.push_back(detail::js::to_string(args.find("n").data()));
        }
        done();  // the test may end at once: nothing of it is touched after this
        return {};
    });
    std::vector<std::future<value>> futures;
    // Queues all five lines without waiting in between, so the order is up to the engine and not
    // to the test.
    for (int i = 0; i < 5; ++i) futures.push_back(engine.exec("step " + std::to_string(i)));
    for (auto& f : futures) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    // Read without the lock: each push happens before its done(), and every future is ready by
    // now.
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(Engine, PipeStagesRunOncePerOutput) {
    define(engine, "produce", [](command_instance& i, value&, action_callback done) -> value {
        i.log("one");
        i.log("two");
        done();
        return {};
    });
    define(engine, "upper", [](command_instance& i, value& args, action_callback done) -> value {
        // A piped stage finds what the stage before it logged under "stdin" in its arguments.
        std::string text = detail::join_logged(value(variant(*args.find("stdin").data())));
        // toupper is undefined for negative values, which a plain char can hold for bytes above
        // 127, hence the cast to unsigned char first.
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        i.log(text);
        done();
        return {};
    });
    EXPECT_EQ(run("produce | upper"), "undefined");
    // The lower case text is absent: what produce logs goes to the next stage and not to the
    // session's output.
    EXPECT_EQ(out(), "ONE\nTWO\n");
}

TEST_F(Engine, LineLogLogsEveryLine) {
    define(engine, "lines", [](command_instance& i, value&, action_callback done) -> value {
        {
            // The inner scope destroys the buffer before done() is called, so the last piece, "b",
            // which has no line feed, is logged while the command is still open. The text gives
            // three logs: "a", an empty one and "b".
            detail::line_log buffer(i);
            std::ostream stream(&buffer);
            stream << "a\n\nb";
        }
        done();
        return {};
    });
    EXPECT_EQ(run("lines"), "undefined");
    EXPECT_EQ(out(), "a\n\nb\n");
}

TEST_F(Engine, CancellingALineCompletesItAtOnce) {
    // Shared with the action, because a cancelled line completes while its action may still be
    // running and the promise must last as long as either side.
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    define(engine, "wait", [started](command_instance& i, value&, action_callback done) -> value {
        started->set_value();
        while (!i.stop_token.stop_requested()) std::this_thread::sleep_for(5ms);
        // Comes after the cancellation has completed the line, so this error is dropped and the
        // future holds an undefined value.
        done(value(true), value("too late"));
        return {};
    });
    auto future = engine.exec("wait");
    // Waits until the action is running, so that the cancellation meets a command in progress and
    // not one still queued.
    running.wait();
    engine.local.cancel_commands();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(future.get().defined());
    EXPECT_EQ(run("exit"), "undefined");  // the session goes on
}

TEST_F(Engine, HelpTexts) {
    // The built-in commands come first: help at index 0, exit at index 1, in the order the listing
    // below shows.
    auto& exit = *engine.commands[1];
    EXPECT_EQ(exit.help_information(),
              "\n  Usage: exit [options] [code]\n\n  Alias: quit\n\n  Exits application.\n\n  Options:\n\n"
              "    --help  output usage information\n");
    auto& plain = engine.command("plain <target> [mode]");
    plain.options.emplace_back("-x, --extra <value>", "More.", nullptr);
    EXPECT_EQ(plain.usage(), "[options] <target> [mode]");
    // Descriptions line up two spaces after the longest flags. "-x, --extra <value>" has 19
    // characters, so "--help" is padded to 21.
    EXPECT_EQ(plain.help_information(),
              "\n  Usage: plain [options] <target> [mode]\n\n  Options:\n\n"
              "    --help               output usage information\n    -x, --extra <value>  More.\n");
    // Removed again so that the full listing below holds just help and exit.
    engine.remove("plain");
    // A mounted command declares --help itself: listed once. Descriptions wrap to the columns.
    auto& mounted = engine.command("mounted", "A description long enough to need a second line here.");
    mounted.options.emplace_back("-h, --help", "Show this message and exit.", nullptr);
    mounted.options.emplace_back("-j, --jobs <n>", "How many sources compile at once, one per core by default",
                                 nullptr);
    // At 50 columns the first description line takes 49 with its indent, and "here." no longer
    // fits. Option text starts at column 20 (4 of indent, 14 of flags, 2 of gap), and its
    // continuation lines are indented to the same column.
    EXPECT_EQ(mounted.help_information(50),
              "\n  Usage: mounted [options]\n\n  A description long enough to need a second line\n  here.\n\n"
              "  Options:\n\n    -h, --help      Show this message and exit.\n"
              "    -j, --jobs <n>  How many sources compile at\n                    once, one per core by default\n");
    engine.remove("mounted");
    EXPECT_EQ(engine.render_command_help("", engine.local),
              "\n  Commands:\n\n    help [command...]  Provides help for a given command.\n"
              "    exit [code]        Exits application.\n");
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(engine.render_command_help("nothing", engine.local).rfind("\n  Invalid Command. Showing Help:\n", 0), 0u);

    // Thirty commands in 24 rows: one-word names, and the rest counted in their groups.
    for (int i = 0; i < 26; ++i) engine.command("cmd" + std::to_string(i));
    engine.command("dependency add", "Adds.");
    // Together with the 26 commands from the loop, "dependency add", help and exit, this makes
    // thirty.
    engine.command("dependency remove", "Removes.");
    engine.local.guarded([&] { engine.local.window_rows = 24; });
    const std::string listing = engine.render_command_help("", engine.local);
    EXPECT_NE(listing.find("  Command Groups:\n\n    dependency *"), std::string::npos) << listing;
    EXPECT_NE(listing.find("  2 sub-commands."), std::string::npos) << listing;
    EXPECT_EQ(listing.find("dependency add"), std::string::npos) << listing;
    // Naming a group lists its members in full, although the window still has 24 rows.
    const std::string narrowed = engine.render_command_help("dependency", engine.local);
    EXPECT_NE(narrowed.find("    dependency add      Adds.\n    dependency remove   Removes."), std::string::npos)
        << narrowed;
}

// Output logged from other threads while keys arrive: every line lands above the prompt
// and the typed line stays whole.
TEST_F(Engine, LogsFromThreadsWhileKeysArrive) {
    engine.local.guarded([&] {
        engine.local.ui.screen.ansi = true;
        engine.local.window_columns = 80;
    });
    engine.ui.attach(&engine);
    engine.show_prompt(engine.local);
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) engine.local.log("line " + std::to_string(t) + "." + std::to_string(i));
        });
    }
    const std::string typed = "typed while logging";
    // Fed one byte at a time, so that log lines can land between any two keys.
    for (char c : typed) engine.local.feed(std::string(1, c));
    for (auto& l : loggers) l.join();
    EXPECT_EQ(engine.ui.input(), typed);
    const std::string shown = out();
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < 50; ++i)
            EXPECT_NE(shown.find("line " + std::to_string(t) + "." + std::to_string(i) + "\n"), std::string::npos);
    }
    engine.local.guarded([&] { engine.ui.detach(&engine); });
}

// A quick command answers on the thread that queued its line; a slow one on a worker. A
// paste of quick lines runs every line without nesting one stack level deeper per line.
TEST_F(Engine, QuickLinesRunWhereTheyAreQueuedAndAPasteNeverNests) {
    std::mutex seen_mutex;
    std::vector<std::thread::id> threads;
    std::size_t deepest = 0;
    auto& tick = define(engine, "tick", [&](command_instance&, value&, action_callback done) -> value {
        {
            std::lock_guard lock(seen_mutex);
            threads.push_back(std::this_thread::get_id());
            deepest = std::max(deepest, detail::deferred_nesting());
        }
        done();
        return {};
    });
    // Marks the command to run on the thread that queues its line. "slow" leaves this unset and
    // must show another thread id.
    tick.quick = true;
    std::thread::id slow_thread;
    define(engine, "slow", [&](command_instance&, value&, action_callback done) -> value {
        slow_thread = std::this_thread::get_id();
        done();
        return {};
    });
    EXPECT_EQ(run("slow"), "undefined");
    EXPECT_NE(slow_thread, std::this_thread::get_id());

    engine.local.guarded([&] { engine.local.ui.screen.ansi = true; });
    engine.ui.attach(&engine);
    engine.show_prompt(engine.local);
    constexpr std::size_t pasted = 500;
    std::string paste;
    for (std::size_t i = 0; i < pasted; ++i) paste += "tick\r";
    // All 500 lines arrive in one call, each ended by a carriage return as if Enter were pressed.
    engine.local.feed(paste);
    // feed gives no futures to wait on, so the count is polled: 2000 rounds of 10 ms, 20 seconds
    // at most. The lock is dropped before each sleep so that a tick on another thread can record
    // itself.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(seen_mutex);
            if (threads.size() == pasted) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    engine.local.guarded([&] { engine.ui.detach(&engine); });
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(threads.size(), pasted);
    // Checks the first tick alone; the test leaves open which threads run the rest.
    EXPECT_EQ(threads.front(), std::this_thread::get_id());
    EXPECT_LE(deepest, 1u);
}

// A line starts the next line's worker while its own still unwinds. The next line can wait
// for that thread to be gone, as a line that forks must (the child would find the locks of a
// thread copied mid-way held forever), without waiting for itself.
TEST_F(Engine, ALineWaitsForThePreviousLinesWorkerToEnd) {
    // Its destructor runs when the thread that owns it exits, after the action has returned, so
    // the flag marks the end of the thread and not of the command.
    struct exit_mark {
        std::atomic<bool>* gone = nullptr;
        ~exit_mark() {
            if (gone != nullptr) gone->store(true);
        }
    };
    // Static, so it is still there whenever the worker's thread_local destructor writes to it. It
    // keeps its value between runs of the test, hence the reset.
    static std::atomic<bool> first_gone{false};
    first_gone = false;
    std::promise<void> second_started;
    auto started = second_started.get_future();
    std::thread::id first_thread;
    define(engine, "first", [&](command_instance&, value&, action_callback done) -> value {
        thread_local exit_mark mark;
        mark.gone = &first_gone;
        first_thread = std::this_thread::get_id();
        done();  // starts the queued "second" from this thread
        // Keeps this worker alive until "second" is running, so the two really overlap.
        started.wait();
        return {};
    });
    bool gone_when_joined = false;
    std::thread::id second_thread;
    define(engine, "second", [&](command_instance&, value&, action_callback done) -> value {
        second_thread = std::this_thread::get_id();
        second_started.set_value();
        // Must follow set_value: the first worker waits for that signal, and joining it before
        // would leave each waiting for the other.
        engine.workers.join_others();
        gone_when_joined = first_gone.load();
        done();
        return {};
    });
    auto first = engine.exec("first");
    auto second = engine.exec("second");
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    // No waiting needed: "first" called done() before "second" could start.
    EXPECT_EQ(first.wait_for(0s), std::future_status::ready);
    EXPECT_NE(first_thread, second_thread);
    EXPECT_TRUE(gone_when_joined);
}

// The whole loop on a pipe for standard input: the reader feeds the session, lines run on
// workers, and the end of input leaves the run once the prompt is back.
TEST_F(Engine, ShowsAndEndsWithItsInput) {
    define(engine, "slow", [](command_instance& i, value&, action_callback done) -> value {
        std::this_thread::sleep_for(50ms);
        i.log("slow done");
        done();
        return {};
    });
    const int saved = ::dup(0);
    int ends[2];
    // The read end takes the place of descriptor 0 before show() starts the reader, so the reader
    // sees the pipe and not the real standard input.
    ASSERT_EQ(::pipe(ends), 0);
    ::dup2(ends[0], 0);
    ::close(ends[0]);
    engine.show();
    const auto reader = engine.terminal.reader.get_id();
    engine.show();  // already running: nothing changes
    // The same thread id shows that the second call started no new reader.
    EXPECT_EQ(engine.terminal.reader.get_id(), reader);
    const std::string typed = "echo one\rslow\rbad line here\r";
    // Closing the write end right afterwards makes the reader meet the end of input, possibly
    // while "slow" is still running. Its output is expected all the same.
    ASSERT_EQ(::write(ends[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(ends[1]);
    bool ended = false;
    {
        std::unique_lock lock(engine.run_mutex);
        // The predicate is checked under run_mutex, so an end that came before the wait is noticed
        // too. A timeout returns false.
        ended = engine.run_changed.wait_for(lock, 20s, [&] { return !engine.running; });
    }
    ::dup2(saved, 0);
    ::close(saved);
    // Checked after standard input is restored, because a failed ASSERT returns at once and would
    // leave descriptor 0 on the pipe for later tests.
    ASSERT_TRUE(ended);
    const std::string shown = out();
    EXPECT_NE(shown.find("one\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("slow done\n"), std::string::npos) << shown;
    EXPECT_NE(err().find("Invalid Command"), std::string::npos) << err();
}

TEST_F(Engine, SessionIdsAreFreshAndWellFormed) {
    const std::string a = detail::guid();
    std::string b;
    // Made on a second thread, so that ids which repeat from one thread to the next would show up.
    std::thread([&] { b = detail::guid(); }).join();
    EXPECT_NE(a, b);
    for (const auto& id : {a, b}) {
        // 32 hexadecimal digits and 4 dashes, at positions 8, 13, 18 and 23.
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-') << id;
            else EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
        }
    }
    // Compares addresses: the lookup must return the session itself and not a copy.
    EXPECT_EQ(&engine.get_session_by_id(engine.local.id), &engine.local);
    EXPECT_THROW(engine.get_session_by_id(""), std::invalid_argument);
    EXPECT_THROW(engine.get_session_by_id("nobody"), std::invalid_argument);
}

}  // namespace
}  // namespace ze::console::repl
