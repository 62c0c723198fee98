/*
 * Checks how journal entries turn into console text and into JSON lines, and how the journal
 * context feeds the JSON form. Entries are built with a fixed time and handed straight to a
 * serializer, or logged through the journal with its target pointed at a string. The context is
 * state that outlives a test: the stage is shared between threads, while project and progress
 * belong to the thread that sets them. Tests that read it therefore reset it first and clear it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/ansi/style_builder.hpp"
#include "core/log/journal.hpp"
#include "core/serialization/ordered_json.hpp"
#include "ze/pm/journal/console_journal_serializer.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/journal/json_journal_serializer.hpp"

namespace {

using ze::core::log::journal_entry;
using ze::core::log::journal_level;
using ze::pm::journal_context;

journal_entry entry(journal_level level, std::string message) {
    journal_entry e;
    using namespace std::chrono;
    // The odd microseconds show how the time is shortened: 42999 must come out as .042 in the
    // JSON, cut off and not rounded to .043.
    e.time = sys_days{year{2025} / 3 / 1} + hours{9} + minutes{5} + seconds{7} + microseconds{42999};
    e.level = level;
    e.message = std::move(message);
    return e;
}

std::string console(journal_level level, std::string message) {
    std::ostringstream out;
    // Writes to a string stream, which is no terminal, so no colour is expected here.
    ze::pm::console_journal_serializer().write(entry(level, std::move(message)), out);
    return out.str();
}

// The JSON line without its fixed head ("schema", "time", "level").
std::string json_tail(journal_level level, std::string message) {
    auto line = ze::pm::journal_entry_to_json(entry(level, std::move(message)));
    auto& members = line.as_object();
    // Erases by position, so it needs a level that has a name. For an unknown level the head has
    // no "level", and the first member of the tail would go instead.
    members.erase(members.begin(), members.begin() + 3);
    return line.dump(-1);
}

// A line feed is added where the message lacks one and not doubled where it has one. The prefix
// goes on the first line alone, and is written even for an empty message.
TEST(console_journal_serializer, prefixes_and_line_feeds) {
    EXPECT_EQ(console(journal_level::info, "Building app"), "Building app\n");
    EXPECT_EQ(console(journal_level::warn, "careful"), "warning: careful\n");
    EXPECT_EQ(console(journal_level::error, "broken"), "error: broken\n");
    EXPECT_EQ(console(journal_level::debug, "detail"), "debug: detail\n");
    EXPECT_EQ(console(journal_level::info, "ends\n"), "ends\n");
    EXPECT_EQ(console(journal_level::info, ""), "\n");
    EXPECT_EQ(console(journal_level::warn, ""), "warning: \n");
    EXPECT_EQ(console(journal_level::error, "one\ntwo"), "error: one\ntwo\n");
}

// Where colour is on, an error's first line is red on standard error, as the other errors
// of pelk's are; nothing else is coloured, and nothing is where colour is off.
TEST(console_journal_serializer, errors_are_red_where_colour_is_on) {
    std::ostringstream captured;
    // Swaps the buffer beneath std::cerr and not the stream, so the serializer still gets
    // std::cerr itself, which is what its choice of colour depends on, while the text lands in
    // captured.
    std::streambuf* const standard_error = std::cerr.rdbuf(captured.rdbuf());
    const auto written = [&](bool colour, journal_level level, const std::string& message) {
        // Empties the buffer so that the returned text is from this write alone.
        captured.str("");
        ze::console::ansi::detail::enabled_override = colour;
        ze::pm::console_journal_serializer().write(entry(level, message), std::cerr);
        ze::console::ansi::detail::enabled_override.reset();
        return captured.str();
    };
    // The reset code stands before the first line feed, so the tool output on the second line
    // stays plain.
    EXPECT_EQ(written(true, journal_level::error, "manifest broken\n  a.cpp:1: x"),
              "\x1b[31merror: manifest broken\x1b[0m\n  a.cpp:1: x\n");
    EXPECT_EQ(written(true, journal_level::warn, "careful"), "warning: careful\n");
    EXPECT_EQ(written(false, journal_level::error, "broken"), "error: broken\n");
    // Must come before captured is destroyed, or std::cerr would keep writing to a buffer that is
    // gone. The checks above are EXPECT, which do not leave the test early.
    std::cerr.rdbuf(standard_error);
    // A stream that is no terminal's gets none.
    ze::console::ansi::detail::enabled_override = true;
    EXPECT_EQ(console(journal_level::error, "broken"), "error: broken\n");
    ze::console::ansi::detail::enabled_override.reset();
}

// What the journal writes through the serializer while log runs, as it reaches standard error.
std::string logged(std::shared_ptr<ze::core::log::journal_serializer> serializer, const std::function<void()>& log) {
    std::ostringstream out;
    std::ostream* const target = ze::core::log::journal_stream::target();
    // target() hands back a reference to the pointer, so assigning to it redirects the journal.
    // The old pointer is put back before out goes out of scope. The serializer is not put back, so
    // each call has to name the one it wants.
    ze::core::log::journal_stream::target() = &out;
    ze::core::log::journal::set_serializer(std::move(serializer));
    log();
    ze::core::log::journal_stream::target() = target;
    return out.str();
}

// Values from outside (a manifest's URL, a peer's text) are shown, never obeyed; the
// message's own line breaks and the output of tools stay as they are.
TEST(console_journal_serializer, values_are_shown_not_obeyed) {
    using ze::core::log::journal;
    using ze::core::text::verbatim;
    // Hides the console() function above for the rest of this test.
    const auto console = std::make_shared<ze::pm::console_journal_serializer>();
    // Holds a clear-screen sequence and one that sets the window title, ended by a bell. On the
    // console each of the three control bytes becomes one "?", and the printable rest stays
    // readable.
    const std::string url = "http://h/\x1b[2J\x1b]0;owned\x07/x.git";
    struct row {
        std::string written;
        std::string expected;
    };
    // Calls logged() while the array is built, one row after another, so the comparisons below
    // work on finished strings. A line feed inside a value turns into "?", but one in the format
    // string still breaks the line.
    const row rows[] = {
        {logged(console, [&] { journal::error("Fetching {} from {}", std::string("inner"), url); }),
         "error: Fetching inner from http://h/?[2J?]0;owned?/x.git\n"},
        {logged(console, [] { journal::error("Fetching {} from {}", std::string("in\nerror: forged line"), "u"); }),
         "error: Fetching in?error: forged line from u\n"},
        // A line that begins with a value reads as pelk's own line only indented; what draws
        // nothing before it is shown.
        {logged(console,
                [] { journal::emit_if(journal_level::info, "{} is up to date", std::string("error: forged")); }),
         "  error: forged is up to date\n"},
        {logged(console,
                [] {
                    // The value starts with U+200B, which has no width, so "error:" would look
                    // like the start of the line. Its three bytes become a single "?", and with
                    // that in front no indentation is needed. The literal is split because "e"
                    // would otherwise continue the hex escape.
                    journal::emit_if(journal_level::info, "{} is up to date",
                                     std::string("\xe2\x80\x8b" "error: forged"));
                }),
         "?error: forged is up to date\n"},
        {logged(console, [] { journal::emit_if(journal_level::info, "Got {}", std::string("error: x")); }),
         "Got error: x\n"},
        {logged(console,
                [] {
                    // The lone byte 9b, the pair c2 9b (U+009B) and the tab each give one "?". The
                    // verbatim argument keeps its escape codes, and its own line feed ends the
                    // entry without a second one.
                    journal::error("{} failed:\n{}", std::string("c\x9b" "31m \xc2\x9b\t"),
                                   verbatim{"\x1b[1mout\x1b[0m\n"});
                }),
         "error: c?31m ?? failed:\n\x1b[1mout\x1b[0m\n"},
        {logged(console, [] { journal::error("{} {} {}", 7, std::string("\xe6\x97\xa5 \xc3\xa9"), "\x7f"); }),
         "error: 7 \xe6\x97\xa5 \xc3\xa9 ?\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.written, r.expected);

    // The JSON line keeps the exact bytes, escaped as JSON escapes them.
    journal_context::reset();
    // The same call as in the first row, so the two outputs differ by the serializer alone.
    const std::string json = logged(std::make_shared<ze::pm::json_journal_serializer>(),
                                    [&] { journal::error("Fetching {} from {}", std::string("inner"), url); });
    EXPECT_NE(json.find(R"("message":"Fetching inner from http://h/\u001b[2J\u001b]0;owned\u0007/x.git")"),
              std::string::npos)
        << json;
    // Bytes that are not UTF-8 (a Latin-1 file name, a C1 byte alone) would make the line
    // no JSON at all: each becomes U+FFFD.
    const std::string latin = logged(std::make_shared<ze::pm::json_journal_serializer>(),
                                     [] { journal::error("Compiling {} failed: {}", std::string("caf\xe9.cpp"), "\x9b"); });
    // The replacement is ef bf bd in UTF-8 and contains neither of these bytes, so finding one of
    // them means a raw byte got through.
    EXPECT_EQ(latin.find('\xe9'), std::string::npos) << latin;
    EXPECT_EQ(latin.find('\x9b'), std::string::npos) << latin;
    EXPECT_NE(latin.find("caf\xef\xbf\xbd.cpp"), std::string::npos) << latin;
}

TEST(journal_context, nested_stages_and_reset) {
    journal_context::reset();
    journal_context::project_set("app");
    {
        journal_context::stage_scope install("install");
        EXPECT_EQ(journal_context::stage(), "install");
        {
            journal_context::stage_scope pack("pack");
            EXPECT_EQ(journal_context::stage(), "pack");
        }
        // Leaving the inner scope brings back the stage around it, not an empty one. The project
        // is no part of this and lasts until the reset.
        EXPECT_EQ(journal_context::stage(), "install");
    }
    EXPECT_EQ(journal_context::stage(), "");
    EXPECT_EQ(journal_context::project(), "app");
    journal_context::progress() = {2, 5};
    journal_context::reset();
    EXPECT_EQ(journal_context::project(), "");
    EXPECT_EQ(journal_context::progress().count, 0u);
    // Starts at 1 so that the 0 checked below can only come from the thread's own progress.
    std::uint32_t other_count = 1;
    std::thread([&] { other_count = journal_context::progress().count; }).join();
    EXPECT_EQ(other_count, 0u);

    // Projects building side by side each speak for themselves; the stage is shared.
    journal_context::project_set("app");
    const journal_context::stage_scope build("build");
    // A starting value that is not empty, so the empty project checked below shows that the thread
    // really read it.
    std::string other_project = "unset";
    std::string other_stage;
    // The new thread sees the stage set outside but no project, and the "lib" it sets must not
    // replace "app" here. join() comes before the checks, so the captured strings are finished
    // when they are read.
    std::thread([&] {
        other_project = journal_context::project();
        other_stage = journal_context::stage();
        journal_context::project_set("lib");
    }).join();
    EXPECT_EQ(other_project, "");
    EXPECT_EQ(other_stage, "build");
    EXPECT_EQ(journal_context::project(), "app");
    journal_context::reset();
}

TEST(json_journal_serializer, head_and_context) {
    journal_context::reset();
    // Both final line feeds are dropped, and with nothing set in the context, stage and project
    // are absent, not empty.
    auto line = ze::pm::journal_entry_to_json(entry(journal_level::warn, "disk almost full\n\n"));
    EXPECT_EQ(line.dump(-1),
              R"({"schema":1,"time":"2025-03-01T09:05:07.042Z","level":"warn","message":"disk almost full"})");
    journal_context::project_set("app");
    journal_context::stage_scope build("build");
    EXPECT_EQ(json_tail(journal_level::info, "Building"), R"({"stage":"build","project":"app","message":"Building"})");
    auto odd = entry(journal_level::info, "x");
    // A level outside the named ones: the member is left out altogether, and no made-up name is
    // written for it.
    odd.level = static_cast<journal_level>(7);
    EXPECT_EQ(ze::pm::journal_entry_to_json(odd).find("level"), nullptr);
    journal_context::reset();
}

TEST(json_journal_serializer, message_patterns) {
    // A stage or project left over would appear in every tail below.
    journal_context::reset();
    struct row {
        journal_level level;
        const char* message;
        const char* tail;
    };
    // An error is split at its first line: the rest goes to "raw" unchanged and is parsed into
    // "diagnostics", which stays as an empty list when nothing matches, as for ar. If the first
    // line is a tool's command it moves to "command", and a message is made from it: -c /s/a.cpp
    // gives "Compiling /s/a.cpp failed", and -o /w/.pelk/build/app/app gives "Linking app failed".
    // "make went wrong" is no such command, so that text stays whole. The same "failed:" text as a
    // warning is not split, and "two words" is not taken for a source path.
    const row rows[] = {
        {journal_level::info, "Compiling /src/a.cpp", R"({"message":"Compiling /src/a.cpp","source":"/src/a.cpp"})"},
        {journal_level::info, "Compiling two words", R"({"message":"Compiling two words"})"},
        {journal_level::info, "Linking /b/app", R"({"message":"Linking /b/app","artifact":"/b/app"})"},
        {journal_level::error, "Compiling a.cpp failed: In function f:\na.cpp:3:7: error: bad thing",
         R"({"message":"Compiling a.cpp failed","source":"a.cpp","diagnostics":[{"file":"a.cpp","line":3,"column":7,"severity":"error","message":"bad thing","tool":"compiler"}],"raw":"In function f:\na.cpp:3:7: error: bad thing"})"},
        {journal_level::warn, "Compiling a.cpp failed: a.cpp:3:7: error: bad",
         R"({"message":"Compiling a.cpp failed: a.cpp:3:7: error: bad"})"},
        {journal_level::error, "Failed to compile /p/package.cpp:\n/p/package.cpp:2: error: oops",
         R"({"message":"Failed to compile /p/package.cpp","source":"/p/package.cpp","diagnostics":[{"file":"/p/package.cpp","line":2,"severity":"error","message":"oops","tool":"compiler"}],"raw":"/p/package.cpp:2: error: oops"})"},
        {journal_level::error, "/usr/bin/ar rcs /b/liba.a /b/x.o\nar: /b/x.o: No such file",
         R"({"message":"Command failed","command":"/usr/bin/ar rcs /b/liba.a /b/x.o","diagnostics":[],"raw":"ar: /b/x.o: No such file"})"},
        {journal_level::error, "/usr/bin/c++ -pthread -o /w/.pelk/build/app/app /o/main.o\n/usr/bin/ld: main.o:(.text+0x5): undefined reference to `f()'",
         R"({"message":"Linking app failed","artifact":"app","command":"/usr/bin/c++ -pthread -o /w/.pelk/build/app/app /o/main.o","diagnostics":[{"file":"main.o","line":1,"severity":"error","message":"undefined reference to `f()'","tool":"ld"}],"raw":"/usr/bin/ld: main.o:(.text+0x5): undefined reference to `f()'"})"},
        {journal_level::error, "g++ -O2 -c /s/a.cpp -o /o/a.o\n/s/a.cpp:1:1: fatal error: x.h: No such file or directory",
         R"({"message":"Compiling /s/a.cpp failed","source":"/s/a.cpp","command":"g++ -O2 -c /s/a.cpp -o /o/a.o","diagnostics":[{"file":"/s/a.cpp","line":1,"column":1,"severity":"fatal error","message":"x.h: No such file or directory","tool":"compiler"}],"raw":"/s/a.cpp:1:1: fatal error: x.h: No such file or directory"})"},
        {journal_level::error, "make went wrong\noutput", R"({"message":"make went wrong\noutput"})"},
    };
    for (const auto& r : rows) EXPECT_EQ(json_tail(r.level, r.message), r.tail) << r.message;
}

TEST(json_journal_serializer, progress_only_on_compiling_lines) {
    journal_context::reset();
    std::string compiling, other;
    // Progress belongs to the thread, so it is set on one that ends here and leaves nothing behind
    // for other tests. {2, 5} appears as index 2 and count 5 on the compiling line, and the
    // linking line written from the same state has neither.
    std::thread([&] {
        journal_context::progress() = {2, 5};
        compiling = json_tail(journal_level::info, "Compiling /src/b.cpp");
        other = json_tail(journal_level::info, "Linking /b/app");
    }).join();
    EXPECT_EQ(compiling, R"({"message":"Compiling /src/b.cpp","source":"/src/b.cpp","index":2,"count":5})");
    EXPECT_EQ(other, R"({"message":"Linking /b/app","artifact":"/b/app"})");
}

// Lines written from many threads at once stay whole.
TEST(json_journal_serializer, concurrent_lines_do_not_interleave) {
    ze::pm::json_journal_serializer serializer;
    std::ostringstream out;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while the threads run. The serializer and the
        // stream are shared by reference and outlive the threads, which are joined before either
        // is read or destroyed.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The messages grow from no "x" to 199, so the writes differ in length and a torn
                // line is likely to show. A string stream does no locking of its own, which leaves
                // keeping a line whole to the serializer.
                serializer.write(entry(journal_level::info, "thread " + std::to_string(t) + " line " +
                                                                std::string(static_cast<std::size_t>(i), 'x')),
                                 out);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::istringstream lines(out.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        auto parsed = ze::core::serialization::ordered_json::parser(line).value(0);
        EXPECT_TRUE(parsed.is_object()) << line;
        ++count;
    }
    // Catches what parsing alone would miss, such as a line that was lost without damaging its
    // neighbours: 8 threads with 200 lines each make 1600.
    EXPECT_EQ(count, 8 * 200);
}

}  // namespace
