/*
 * Checks how commands are run and confined, first as plain text (quoting, `env` words, bubblewrap
 * arguments) and then with real child processes. Tests hand a command and its options to
 * `process_runner::run` and compare the status and captured text, often looking at the host's
 * files or live processes too, since a status alone doesn't show what a command left behind.
 * Environment variables, the working directory and the runner's hook belong to the whole process,
 * so tests that change them put them back. The answer to whether bubblewrap works is kept for the
 * life of the process, so tests that need another answer start this program again under a
 * different environment. Sandbox tests built on the fixture run twice, with a sandbox for each
 * command and with a shared one.
 */
#include "ze/pm/process_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/process/child_process.hpp"
#include "core/process/interruption.hpp"
#include "ze/pm/workspace/command_sandboxes.hpp"
#include "ze/pm/workspace/command_starter.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"

namespace fs = std::filesystem;
using ze::pm::confinement;
using ze::pm::process_options;
using ze::pm::process_runner;

namespace {

using ze::test::scoped_environment;
using ze::test::scratch_directory;
using ze::test::write_file;

// Gives an empty string when the program isn't found, so a caller can test for it or build an
// expected message without handling an optional.
std::string core_which(const char* name) {
    const auto found = ze::core::process::which(name);
    return found ? found->string() : std::string();
}

// The execute bits matter: without them a lookup counts the file as not found. The interpreter
// line goes in front, so `body` holds only shell commands.
void write_script(const fs::path& path, const std::string& body) { write_file(path, "#!/bin/sh\n" + body, fs::perms(0755)); }

// Words that the system shell reads back from `join`, one per NUL-terminated record.
std::vector<std::string> shell_words(const std::vector<std::string>& words) {
    // Starts the shell through the core function, not the runner, so only `join` is under test.
    // `printf` repeats its format for each argument, so three words give three records. With no
    // words it would still print one NUL, which would read back as one empty word.
    const auto result = ze::core::process::run_captured(
        "/bin/sh", {"sh", "-c", "printf '%s\\0' " + process_runner::join(words)});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> back;
    std::size_t start = 0;
    // Cuts at each NUL, the one byte a word can't hold, so newlines and blanks inside words
    // survive. Two NULs in a row give an empty word: "a", NUL, NUL, "b", NUL comes back as "a", ""
    // and "b".
    for (std::size_t i = 0; i < result.out.size(); ++i) {
        if (result.out[i] == '\0') {
            back.push_back(result.out.substr(start, i - start));
            start = i + 1;
        }
    }
    return back;
}

TEST(ProcessRunnerQuote, Examples) {
    // Inside single quotes the shell takes every byte as it is except the quote itself, which is
    // written by closing the quotes, adding an escaped quote and opening them again. So it's
    // becomes 'it, then '\'', then s', and a word of two quotes gets that group twice between the
    // outer pair.
    struct Case {
        std::string word;
        std::string quoted;
    } cases[] = {
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"abcXYZ019_@%+=:,./-", "abcXYZ019_@%+=:,./-"},
        {"$HOME", "'$HOME'"},
        {"~", "'~'"},
        {"*.cpp", "'*.cpp'"},
        {"tab\there", "'tab\there'"},
        {"''", "''\\'''\\'''"},
        {"line\nbreak", "'line\nbreak'"},
    };
    for (const auto& c : cases) EXPECT_EQ(process_runner::quote(c.word), c.quoted) << c.word;

    // Each word is quoted by itself and the separating space stays bare, so the shell sees two
    // words here, not one.
    EXPECT_EQ(process_runner::join({"a b", "c"}), "'a b' c");
    EXPECT_EQ(process_runner::join({}), "");
    // An empty word must still show: without the quotes, a list holding one empty word would read
    // the same as an empty list.
    EXPECT_EQ(process_runner::join({""}), "''");
    EXPECT_EQ(process_runner::join({"cc", "-c", "x y.c"}), "cc -c 'x y.c'");
}

TEST(ProcessRunnerQuote, ExactlyTheSafeCharactersStayUnquoted) {
    // 62 letters and digits and 10 signs, so 72 of the 256 byte values stay bare. The list is
    // written out again here, so a change to the runner's set has to be made in both places.
    const std::string safe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    // Goes through bytes above 127 too, where a plain `char` may be negative. The runner looks
    // bytes up as `unsigned char`, so byte 195 reads entry 195 of its table and not one before its
    // start. Byte 0 counts as unsafe on both sides.
    for (int c = 0; c < 256; ++c) {
        const std::string word(1, static_cast<char>(c));
        const bool unchanged = process_runner::quote(word) == word;
        EXPECT_EQ(unchanged, safe.find(static_cast<char>(c)) != std::string::npos) << "byte " << c;
    }
}

TEST(ProcessRunnerQuote, ShellReadsBackRandomWords) {
    // A fixed seed gives the same words on each run with the same standard library, so a failure
    // can be repeated. The distributions may give other values under another library.
    std::mt19937 random(20261214);
    // The range starts at 0, so empty words turn up among the others.
    std::uniform_int_distribution<int> length(0, 12);
    std::uniform_int_distribution<int> byte(1, 255);  // a shell word can't hold NUL
    std::uniform_int_distribution<int> pick(0, 15);
    const std::string tricky = "'\"\\$`!*?[]{}~#&|;<> \t\n=%@:,.-_/a";
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> words;
        for (int i = 0; i < 40; ++i) {
            std::string word;
            for (int n = length(random); n > 0; --n) {
                // `pick` gives 0 to 15, so about 10 characters in 16 come from the list the shell
                // treats specially and the rest from any byte but NUL. Bytes drawn evenly would
                // seldom put two special characters side by side.
                word += pick(random) < 10 ? tricky[static_cast<std::size_t>(random() % tricky.size())]
                                          : static_cast<char>(byte(random));
            }
            words.push_back(word);
        }
        // Checks 40 words with one shell, so the 800 words need only 20 child processes.
        EXPECT_EQ(shell_words(words), words);
    }
}

TEST(ProcessRunner, EffectiveArgv) {
    const std::vector<std::string> command{"cc", "-c", "x.c"};
    // `env` takes its options first, then the NAME=value words, and the first word after those is
    // the command, so the order in `expected` matters. With neither a directory nor entries the
    // command comes back as it was, with no `env` in front. The value "x y" isn't quoted: these
    // are argument words, not shell text.
    struct Case {
        fs::path directory;
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<std::string> expected;
    } cases[] = {
        {"/w", {{"A", "1"}}, {"env", "-C", "/w", "A=1", "cc", "-c", "x.c"}},
        {"", {}, command},
        {"", {{"A", "1"}, {"B", "x y"}}, {"env", "A=1", "B=x y", "cc", "-c", "x.c"}},
        {"/w", {}, {"env", "-C", "/w", "cc", "-c", "x.c"}},
    };
    for (const auto& c : cases) {
        process_options options;
        options.working_directory = c.directory;
        options.environment = c.environment;
        EXPECT_EQ(process_runner::effective_argv(command, options), c.expected);
    }
}

// A command given only its own environment sees nothing of ours: run directly, through
// `env` (it sets PATH) and confined alike.
TEST(ProcessRunner, ClearedEnvironmentHoldsOnlyItsEntries) {
    ::setenv("PELK_RUNNER_INHERITED", "leaked", 1);
    const char* path = std::getenv("PATH");
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> environment;
        bool confined;
    } cases[] = {
        {"direct", {{"PELK_GIVEN", "a b"}}, false},
        {"through env", {{"PELK_GIVEN", "a b"}, {"PATH", path ? path : "/usr/bin:/bin"}}, false},
        {"confined", {{"PELK_GIVEN", "a b"}, {"PATH", path ? path : "/usr/bin:/bin"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process_options options;
        options.environment = c.environment;
        options.clear_environment = true;
        // Where bubblewrap can't be used and the mode is automatic, this case runs unconfined and
        // must give the same text.
        if (c.confined) options.confinement = confinement{};
        // `${NAME-unset}` prints "unset" only when the variable doesn't exist. Had it been passed
        // on empty, the output would be "a b|" and the test would fail.
        const ze::pm::process_result result =
            process_runner::run({"/bin/sh", "-c", "printf '%s|%s' \"$PELK_GIVEN\" \"${PELK_RUNNER_INHERITED-unset}\""},
                                options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "a b|unset");
    }
    ::unsetenv("PELK_RUNNER_INHERITED");
}

TEST(ProcessRunner, RunsCapturedAndInherited) {
    scratch_directory dir("pelk-runner");
    process_options options;
    options.working_directory = dir.path();
    options.environment = {{"PELK_GREETING", "hi there"}};
    // Writes to both streams and ends with a status of its own, so a mix-up of output, errors or
    // status shows in one run.
    auto result = process_runner::run({"sh", "-c", "printf '%s|%s' \"$PELK_GREETING\" \"$(pwd)\"; echo e >&2; exit 3"},
                                      options);
    EXPECT_EQ(result.status, 3);
    // A shell whose PWD doesn't name the directory it stands in reports the path with links
    // resolved, so the expected path is resolved as well.
    EXPECT_EQ(result.out, "hi there|" + fs::canonical(dir.path()).string());
    EXPECT_EQ(result.err, "e\n");

    process_options inherit;
    inherit.inherit_output = true;
    result = process_runner::run({"sh", "-c", "exit 5"}, inherit);
    EXPECT_EQ(result.status, 5);
    // The output went straight to this test's own streams, so the runner has no text to hand back.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // A command ended by a signal is reported as a shell does it, 128 plus the signal's number:
    // SIGTERM is 15, which gives 143.
    EXPECT_EQ(process_runner::run({"sh", "-c", "kill -TERM $$"}, inherit).status, 143);
    EXPECT_EQ(process_runner::run({(dir.path() / "missing").string()}, inherit).status, 127);

    // The temporary stream closes at the end of this statement. A file still open for writing
    // can't be executed, so the last check below would fail to start for another reason than the
    // one meant.
    std::ofstream(dir.path() / "plain") << "x";
    fs::permissions(dir.path() / "plain", fs::perms(0644));
    // Without an execute bit the lookup doesn't take the file for a program, so it ends like a
    // missing command, with 127.
    EXPECT_EQ(process_runner::run({(dir.path() / "plain").string()}, inherit).status, 127);
    // Found, but the system refuses to execute it.
    fs::permissions(dir.path() / "plain", fs::perms(0755));
    // The file holds the single letter x, neither a binary's header nor a "#!" line, so the kernel
    // won't run it. 126 stands for found but not started, 127 for not found.
    EXPECT_EQ(process_runner::run({(dir.path() / "plain").string()}, inherit).status, 126);
}

// A command in the foreground gets the terminal's Ctrl-C and Ctrl-\\ (sent to the whole
// process group, here by hand to us): we wait for it and report its own status, and it
// gets the signals' usual actions.
TEST(ProcessRunner, AForegroundCommandHasTheInterruptsToItself) {
    // Keeps the actions in place before the runs, to compare with those afterwards.
    struct sigaction before_int {}, before_quit {};
    ::sigaction(SIGINT, nullptr, &before_int);
    ::sigaction(SIGQUIT, nullptr, &before_quit);
    struct row {
        const char* script;
        int status;
    };
    // With no directory, entries or reaper asked for, the shell is this process's own child and
    // $PPID is this test. In the last row the shell then signals itself: SIGINT is 2, so the
    // status is 130 and `exit 4` is never reached.
    const row rows[] = {
        {"kill -INT $PPID; exit 3", 3},
        {"kill -QUIT $PPID; exit 0", 0},
        {"kill -INT $PPID; kill -INT $$; exit 4", 130},
    };
    process_options inherit;
    inherit.inherit_output = true;
    for (const auto& r : rows) EXPECT_EQ(process_runner::run({"/bin/sh", "-c", r.script}, inherit).status, r.status) << r.script;
    struct sigaction after_int {}, after_quit {};
    ::sigaction(SIGINT, nullptr, &after_int);
    ::sigaction(SIGQUIT, nullptr, &after_quit);
    // While a foreground command runs, these signals mustn't end the caller, but afterwards Ctrl-C
    // has to act on it again. A handler not put back would leave this process deaf to it.
    EXPECT_EQ(after_int.sa_handler, before_int.sa_handler);
    EXPECT_EQ(after_quit.sa_handler, before_quit.sa_handler);
}

TEST(ProcessRunner, ConcurrentRunsKeepTheirOwnOutput) {
    // Several threads at once, some asking for confinement (the probe runs once
    // while the others wait for it); each run gets exactly its own output.
    scoped_environment mode("PELK_CONFINEMENT", nullptr);
    // One list for each thread, so no lock is needed. The threads only record what went wrong, and
    // the main thread checks it once they have ended.
    std::vector<std::string> failures[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 15; ++i) {
                process_options options;
                // Two of the four threads ask for confinement at each step: threads 0 and 2 when
                // `i` is even, 1 and 3 when it is odd. That makes 30 of the 60 runs.
                if ((t + i) % 2 == 0) options.confinement = confinement{};
                const std::string word = std::to_string(t) + "-" + std::to_string(i);
                // The word travels as `$1` (the second "sh" fills `$0`), so it needs no quoting in
                // the script. The x on the error stream shows up if the two streams get mixed.
                const auto result = process_runner::run({"sh", "-c", "printf '%s' \"$1\"; printf x >&2", "sh", word},
                                                        options);
                if (result.status != 0 || result.out != word || result.err != "x") {
                    failures[t].push_back(word + ": " + std::to_string(result.status) + " " + result.err);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& list : failures) EXPECT_EQ(list, std::vector<std::string>{});
}

TEST(ProcessRunner, OwnFailuresComeBackAsStatuses) {
    // An empty command is turned down before anything else happens, since the code after it reads
    // the first word.
    auto result = process_runner::run({}, {});
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.err, "pelk: empty command");

    result = process_runner::run({"pelk-no-such-command", "x"}, {});
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.out, "");
    // The text is the runner's own: its lookup fails before a child is made, and the message names
    // the command without its arguments.
    EXPECT_EQ(result.err, "pelk: 'pelk-no-such-command' was not found");

    // A working directory changes nothing: the runner starts the child there itself.
    process_options options;
    options.working_directory = fs::temp_directory_path();
    result = process_runner::run({"pelk-no-such-command"}, options);
    EXPECT_EQ(result.status, 127);
    // Had the command gone through `env`, the lookup would have found `env` itself and the message
    // would be that program's. The same text as above shows the command was started directly.
    EXPECT_EQ(result.err, "pelk: 'pelk-no-such-command' was not found");
}

TEST(ProcessRunner, HandlerReplacesRunning) {
    std::vector<std::string> seen;
    // The hook gets the command and options as they were given, before the confinement mode is
    // read or any `env` or bubblewrap words are added.
    process_runner::handler() = [&](const std::vector<std::string>& argv, const process_options& options) {
        seen = argv;
        return ze::pm::process_result{options.inherit_output ? 7 : 9, "o", "e"};
    };
    const auto result = process_runner::run({"anything", "at all"}, {});
    // The hook is one static object for the whole process and holds a reference to `seen`. Left in
    // place, it would catch the runs of later tests and write to a variable that no longer exists.
    process_runner::handler() = nullptr;
    // 9 and not 7 shows that the options reached the hook as well, with `inherit_output` at its
    // default of false.
    EXPECT_EQ(result.status, 9);
    EXPECT_EQ(result.out, "o");
    EXPECT_EQ(seen, (std::vector<std::string>{"anything", "at all"}));
    EXPECT_EQ(process_runner::run({}, {}).status, 127);  // the empty command never reaches the hook
}

// pelk's own secret, the index token, reaches no command that runs unconfined either,
// however it runs: captured or on the terminal, with its own directory or entries,
// its leftovers reaped; every other variable passes.
TEST(ProcessRunner, NoCommandInheritsTheIndexToken) {
    scoped_environment mode("PELK_CONFINEMENT", "off");
    scoped_environment token("PELK_TOKEN", "pelk-secret-token");
    scoped_environment other("PELK_OTHER", "kept");
    scratch_directory dir("pelk-runner");
    // The command writes to a file because a run that inherits our output returns no text to
    // compare.
    const fs::path seen = dir.path() / "seen";
    // Builds options that differ from the defaults in one thing, so each row below tests a single
    // way of running.
    const auto with = [](auto change) {
        process_options options;
        change(options);
        return options;
    };
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    const process_options rows[] = {
        {},
        with([&](process_options& o) { o.working_directory = dir.path(); }),
        with([](process_options& o) { o.environment = {{"PELK_ADDED", "1"}}; }),
        with([&](process_options& o) { o.environment = {{"PATH", path}}; }),
        with([](process_options& o) { o.inherit_output = true; }),
        with([](process_options& o) { o.leftovers_end = true; }),
        with([](process_options& o) { o.confinement = confinement{}; }),
    };
    for (const auto& options : rows) {
        // Without this, a command that wrote nothing could pass on the file the row before it
        // left.
        fs::remove(seen);
        const auto result = process_runner::run(
            {"/bin/sh", "-c", "echo \"${PELK_TOKEN-none} $PELK_OTHER\" > " + seen.string()}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        // "none" is printed only when the variable doesn't exist, so a token that was blanked
        // instead of removed would fail here. "kept" shows that the rest of the environment still
        // gets through.
        EXPECT_EQ(ze::test::read_file(seen), "none kept\n")
            << process_runner::join(process_runner::effective_argv({"x"}, options)) << " inherit "
            << options.inherit_output << " leftovers " << options.leftovers_end;
    }
}

// What a command leaves running ends with it, however it detached (a double fork into a
// session of its own with its standard streams closed, a child that ignores SIGTERM), and
// the run returns only then: not once in many runs does anything outlive it. The
// command's own status comes back as it was.
TEST(ProcessRunner, WhatACommandLeavesEndsWithIt) {
    // Children inherit the environment whatever session or group they move to, so this variable
    // finds the command's descendants where process numbers and groups would lose them. The pid
    // keeps it apart from another run of this test.
    const std::string mark = "PELK_LEFTOVER_TEST_" + std::to_string(::getpid());
    process_options options;
    options.leftovers_end = true;
    options.environment = {{mark, "1"}};
    // Leaves four kinds of process behind: a daemon in its own session without standard streams, a
    // plain background child, one that ignores SIGTERM, and one whose parent has already exited.
    // They sleep for 60 seconds, far longer than a run takes, so none can be gone by chance when
    // it is looked for.
    const std::string leave =
        "(setsid sh -c 'exec 0<&- 1>&- 2>&-; sleep 60' &); sleep 60 & (trap '' TERM; sleep 60) & "
        "sh -c 'sleep 60 & exit 0'; ";
    struct row {
        std::string script;
        int status;
        std::string out;
    };
    // The command's own end decides the status whatever is left over. SIGSEGV is 11, so the third
    // row gives 139. The last row leaves only the detached daemon, with no other child beside it.
    const row rows[] = {
        {leave + "echo done", 0, "done\n"},
        {leave + "echo failed; exit 3", 3, "failed\n"},
        {leave + "kill -SEGV $$", 139, ""},
        {"(setsid sh -c 'exec 0<&- 1>&- 2>&-; sleep 60' &)", 0, ""},
    };
    // Leftovers are a matter of timing, so the four rows are run ten times, 40 runs in all.
    for (int round = 0; round < 10; ++round) {
        for (const auto& r : rows) {
            const auto result = process_runner::run({"/bin/sh", "-c", r.script}, options);
            EXPECT_EQ(result.status, r.status) << r.script << ": " << result.err;
            EXPECT_EQ(result.out, r.out) << r.script;
            ASSERT_EQ(ze::test::processes_carrying(mark + "=1"), std::vector<std::string>{})
                << r.script << " in round " << round;
        }
    }
    // The lookup fails before the reaper and its pipe are set up, so asking for leftovers to be
    // ended changes nothing for a missing program.
    const auto missing = process_runner::run({"pelk-no-such-program"}, options);
    EXPECT_EQ(missing.status, 127) << missing.err;
}

// A wall-clock limit is kept on our clock: a command that holds off every signal it can,
// with a daemon in a session of its own, ends at the limit with all it started, and its
// status says so (124); one that ends in time keeps its own status and output.
TEST(ProcessRunner, AWallClockLimitEndsTheCommandAndAllItStarted) {
    const std::string mark = "PELK_LIMITED_TEST_" + std::to_string(::getpid());
    struct row {
        std::string script;
        std::int64_t limit_ms;
        int status;
    };
    // Ignored signals stay ignored in children, so the sleeps hold them off too, and `wait` would
    // keep the shell for a minute; only the limit of one second ends it. The second row's limit is
    // ten minutes, which a script that exits at once never gets near.
    const row rows[] = {
        {"trap '' ALRM TERM INT HUP; (setsid sh -c 'exec 0<&- 1>&- 2>&-; sleep 60' &); sleep 60 & wait", 1000, 124},
        {"echo quick; exit 3", 600'000, 3},
    };
    for (const auto& r : rows) {
        process_options options;
        options.environment = {{mark, "1"}};
        // A limit above zero brings in the reaper by itself, so `leftovers_end` isn't set here and
        // what the command started must still be gone.
        options.wall_clock_limit_ms = r.limit_ms;
        const auto result = process_runner::run({"/bin/sh", "-c", r.script}, options);
        EXPECT_EQ(result.status, r.status) << r.script << ": " << result.err;
        if (r.status != 124) {
            EXPECT_EQ(result.out, "quick\n");
        }
        EXPECT_EQ(ze::test::processes_carrying(mark + "=1"), std::vector<std::string>{}) << r.script;
    }
}

// The reaper that stays behind outlives what it reaps: a signal sent to the command's
// group is the command's to act on (here it cleans up for a while and exits 7, which
// comes back), and once the reaper's parent is gone, however it went (SIGKILL), it ends
// all the command started, a daemon in a session of its own too.
TEST(ProcessRunner, TheReaperOutlivesSignalsToTheGroupAndEndsTheTreeWithItsParent) {
    scratch_directory dir("pelk-runner-reaper");
    // Waits up to 20 seconds for a script to write its pid, and gives -1 if it never does. The
    // scripts write to another name and then rename it, so a file that exists is complete and
    // `stoi` never meets an empty one.
    const auto pid_in = [](const fs::path& file) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fs::exists(file) ? std::stoi(ze::test::read_file(file)) : -1;
    };
    const std::string program = (dir.path() / "program").string();
    const std::string cleaned = (dir.path() / "cleaned").string();
    process_options options;
    options.leftovers_end = true;
    int status = -1;
    // The run blocks until the command ends, so it needs a thread of its own while this one sends
    // the signal.
    std::thread running([&] {
        status = process_runner::run({"/bin/sh", "-c",
                                      "trap 'sleep 0.3; echo cleaned > " + cleaned + "; exit 7' TERM; echo $$ > " +
                                          program + ".new; mv " + program + ".new " + program +
                                          "; while :; do sleep 0.05; done"},
                                     options)
                     .status;
    });
    const pid_t shell = pid_in(program);
    ASSERT_GT(shell, 0);
    ::kill(-::getpgid(shell), SIGTERM);
    running.join();
    EXPECT_EQ(status, 7);
    // The trap sleeps 0.3 seconds before it writes this file, so its text shows that the command
    // had time to finish its own cleanup and wasn't cut short.
    EXPECT_EQ(ze::test::read_file(cleaned), "cleaned\n");

    const fs::path daemon_file = dir.path() / "daemon";
    // This child plays the program that gets killed. It is forked only after `running` has been
    // joined, so that thread can't be holding a lock at the moment of the fork.
    const pid_t parent = ::fork();
    if (parent == 0) {
        // `wait` keeps the shell, and with it this run, going until the parent is killed. `exec`
        // lets `sleep` take over the process whose pid was written, so the pid checked below is
        // the daemon's.
        process_runner::run({"/bin/sh", "-c",
                             "setsid sh -c 'echo $$ > " + daemon_file.string() + ".new; mv " + daemon_file.string() +
                                 ".new " + daemon_file.string() + "; exec sleep 300' & wait"},
                            options);
        ::_exit(0);
    }
    ASSERT_GT(parent, 0);
    // The daemon has to exist before its ancestor is killed, or the test could pass with nothing
    // to end.
    const pid_t daemon = pid_in(daemon_file);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    // Checked only after the parent has been killed and waited for, so a failure here doesn't
    // leave that process behind.
    ASSERT_GT(daemon, 0);
    // Nothing here waits on the reaper, which ends the daemon some time after its parent's death,
    // so the daemon's end is polled for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ze::test::process_ended(daemon) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ze::test::process_ended(daemon));
    ::kill(daemon, SIGKILL);
}

TEST(Confinement, ModeFromTheEnvironment) {
    // Only the exact lower-case words count. Anything else, from an empty value to "Off" or "1",
    // means automatic, so a misspelt word doesn't switch confinement off.
    struct Case {
        const char* value;
        confinement::mode_value mode;
    } cases[] = {
        {nullptr, confinement::automatic}, {"", confinement::automatic},    {"off", confinement::off},
        {"0", confinement::off},           {"no", confinement::off},        {"required", confinement::required},
        {"Off", confinement::automatic},   {"OFF", confinement::automatic}, {"Required", confinement::automatic},
        {"1", confinement::automatic},
    };
    for (const auto& c : cases) {
        scoped_environment env("PELK_CONFINEMENT", c.value);
        EXPECT_EQ(confinement::mode(), c.mode) << (c.value ? c.value : "(unset)");
    }
}

TEST(Confinement, ExtraAndSystemDirectories) {
    const std::vector<fs::path> fixed{"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/etc", "/opt"};
    {
        scoped_environment env("PELK_CONFINEMENT_READABLE", nullptr);
        EXPECT_TRUE(confinement::extra_directories().empty());
        EXPECT_EQ(confinement::system_directories(), fixed);
    }
    {
        // Splitting at colons drops the empty pieces: two colons in front, one doubled in the
        // middle and one at the end leave three entries. They stay as written, the relative one
        // and the trailing slash included; paths are made absolute only where they are compared or
        // bound.
        scoped_environment env("PELK_CONFINEMENT_READABLE", "::/srv/x::rel/dir:/a/");
        EXPECT_EQ(confinement::extra_directories(), (std::vector<fs::path>{"/srv/x", "rel/dir", "/a/"}));
        auto expected = fixed;
        expected.insert(expected.end(), {"/srv/x", "rel/dir", "/a/"});
        EXPECT_EQ(confinement::system_directories(), expected);
    }
}

// Written out in full, not taken from the code under test, so a flag dropped from the sandbox
// fails the tests that compare whole prefixes.
std::vector<std::string> fixed_prefix_head() {
    return {"bwrap", "--unshare-user", "--unshare-net", "--unshare-ipc", "--unshare-pid", "--unshare-uts",
            "--die-with-parent", "--new-session", "--cap-drop", "ALL"};
}

// A fresh /proc with the kernel's settings and triggers covered read-only, /dev and /tmp.
std::vector<std::string> fixed_prefix_file_systems() {
    // Bubblewrap carries out these words in order: /proc has to be mounted before parts of it can
    // be covered, or the new mount would hide the covers. The "try" form passes over a path that
    // this kernel doesn't have.
    return {"--proc", "/proc", "--ro-bind-try", "/proc/sys", "/proc/sys", "--ro-bind-try", "/proc/sysrq-trigger",
            "/proc/sysrq-trigger", "--ro-bind-try", "/proc/irq", "/proc/irq", "--ro-bind-try", "/proc/bus",
            "/proc/bus", "--dev", "/dev", "--tmpfs", "/tmp"};
}

TEST(Confinement, PrefixBindsWhatExistsOnceInOrder) {
    scoped_environment env("PELK_CONFINEMENT_READABLE", nullptr);
    scratch_directory dir("pelk-runner");
    const fs::path app = dir.path() / "app";
    const fs::path out = dir.path() / "out";
    fs::create_directories(app);
    fs::create_directories(out);
    std::ofstream(dir.path() / "file.txt") << "x";

    confinement bounds;
    // "app/", "app/." and "app" all come down to one path, which is bound once where it first
    // stands. The empty entry, "/" and the missing path give no words.
    bounds.readable = {app.string() + "/", app.string() + "/.", "", "/", dir.path() / "missing", out,
                       dir.path() / "file.txt", app};
    bounds.writable = {out, "/", out.string() + "//"};
    auto expected = fixed_prefix_head();
    // System directories are listed whether or not this machine has them, as bubblewrap skips a
    // missing one by itself.
    for (const char* d : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/etc", "/opt"}) {
        expected.insert(expected.end(), {"--ro-bind-try", d, d});
    }
    const auto file_systems = fixed_prefix_file_systems();
    expected.insert(expected.end(), file_systems.begin(), file_systems.end());
    expected.insert(expected.end(), {"--ro-bind", app.string(), app.string()});
    expected.insert(expected.end(), {"--ro-bind", out.string(), out.string()});
    expected.insert(expected.end(),
                    {"--ro-bind", (dir.path() / "file.txt").string(), (dir.path() / "file.txt").string()});
    // Repeats are dropped only within one list, so `out` appears as readable and again as
    // writable. The later bind covers the earlier one, so it ends up writable.
    expected.insert(expected.end(), {"--bind", out.string(), out.string()});
    expected.emplace_back("--");
    EXPECT_EQ(bounds.prefix(), expected);

    // Relative entries are bound at their absolute place.
    const fs::path previous = fs::current_path();
    // Relative entries are resolved when `prefix` is called, not when they are added, so the
    // directory has to be changed around that call.
    fs::current_path(dir.path());
    confinement relative;
    relative.writable = {"out"};
    const auto words = relative.prefix();
    // Put back before the assertions, because a failed ASSERT leaves the test at once and later
    // tests would run in the wrong directory.
    fs::current_path(previous);
    // Stepping back four words from the end is valid only if there are at least four.
    ASSERT_GE(words.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(words.end() - 4, words.end()),
              (std::vector<std::string>{"--bind", out.string(), out.string(), "--"}));
}

TEST(Confinement, ExtraDirectoriesFollowTheTemporaryFileSystem) {
    scoped_environment env("PELK_CONFINEMENT_READABLE", "::/srv/x:/usr::");
    auto expected = fixed_prefix_head();
    // /usr is missing here because it is also named as an extra directory: the fixed list leaves
    // it out and it is bound with the extras below.
    for (const char* d : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/etc", "/opt"}) {
        expected.insert(expected.end(), {"--ro-bind-try", d, d});
    }
    const auto file_systems = fixed_prefix_file_systems();
    expected.insert(expected.end(), file_systems.begin(), file_systems.end());
    // Extras come after the empty /tmp is mounted. Bound before it, an extra directory below /tmp
    // would be hidden by that mount.
    expected.insert(expected.end(), {"--ro-bind-try", "/srv/x", "/srv/x", "--ro-bind-try", "/usr", "/usr", "--"});
    EXPECT_EQ(confinement{}.prefix(), expected);
}

TEST(Confinement, Sees) {
    scoped_environment env("PELK_CONFINEMENT_READABLE", "/srv/tools/");
    confinement bounds;
    bounds.readable = {"/w/app/", ""};
    bounds.writable = {"/w/out", "/"};
    // Paths are compared as text after normalising, so none of them has to exist. "/usrlocal/x"
    // starts with "/usr", but the next character isn't a slash, so it is outside. "/usr/../home/x"
    // becomes "/home/x" and is outside, while "/w/out/../../etc/x" becomes "/etc/x" and is inside.
    // The "/" among the writable entries matches only "/" itself, so "/home/me/tool" stays unseen.
    struct Case {
        const char* path;
        bool seen;
    } cases[] = {
        {"/usr/bin/c++", true},     {"/usr", true},          {"/usr/../home/x", false}, {"/usrlocal/x", false},
        {"/home/me/tool", false},   {"/w/app", true},        {"/w/app/sub/f", true},    {"/w/application", false},
        {"/w/out/x", true},         {"/w/other", false},     {"/", true},              {"/srv/tools/cc", true},
        {"/srv/toolsx/cc", false},  {"/opt/./x", true},      {"/lib64/ld.so", true},    {"/tmp/x", false},
        {"/w/out/../../etc/x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(bounds.sees(c.path), c.seen) << c.path;
}

// The tests below start bubblewrap for real: a sandbox for each command, or (the
// parameter) one that the commands with the same binds share, as a build's tools do.
class RealConfinement : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        PELK_REQUIRE(process_runner::confinement_unavailable_reason().empty(),
                     "bubblewrap confinement: " + process_runner::confinement_unavailable_reason());
        if (GetParam()) {
            PELK_REQUIRE(fs::exists(starter), "pelk built (the shared sandboxes' starter)");
            // Set before the shared sandboxes are created. Their starter is the built pelk
            // program, so this variant needs more than the test binary.
            ze::pm::command_sandboxes::starter_program() = starter;
            sandboxes_.emplace();
        }
    }
    void TearDown() override {
        // Undoes the set-up in reverse: the sandboxes go first, while the path of their starter is
        // still set.
        sandboxes_.reset();
        ze::pm::command_sandboxes::starter_program().clear();
    }
    // With a null pointer the runner starts a bubblewrap for the one command, which is the
    // "OwnEach" variant.
    ze::pm::command_sandboxes* sandboxes() { return sandboxes_ ? &*sandboxes_ : nullptr; }

private:
    const fs::path starter = PELK_BINARY_DIR "/pelk";
    std::optional<ze::pm::command_sandboxes> sandboxes_;
};

INSTANTIATE_TEST_SUITE_P(Sandboxes, RealConfinement, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Shared" : "OwnEach"; });

TEST_P(RealConfinement, WritesOnlyWhereAllowed) {
    scoped_environment mode("PELK_CONFINEMENT", "required");
    scoped_environment extra("PELK_CONFINEMENT_READABLE", nullptr);
    scratch_directory dir("pelk-runner");
    const fs::path writable = dir.path() / "writable";
    const fs::path readable = dir.path() / "readable";
    fs::create_directories(writable);
    fs::create_directories(readable);
    std::ofstream(readable / "input.txt") << "content";

    process_options options;
    // The first list is writable and the second readable.
    options.confinement = confinement{{writable}, {readable}};
    options.sandboxes = sandboxes();
    struct Case {
        std::string script;
        int status;
    } cases[] = {
        {"echo made > " + (writable / "new.txt").string(), 0},
        {"cat " + (readable / "input.txt").string() + " > " + (writable / "copy.txt").string(), 0},
        {"echo no > " + (readable / "new.txt").string(), 1},
        {"echo no > /etc/pelk-confined-test", 1},
        {"echo no > /usr/pelk-confined-test", 1},
        {"ls " + dir.path().string() + "/..", 0},
        {"test -e /root || test -e /home || test -e /var/lib", 1},
    };
    // Shells differ in the status they give for a failed redirection, so anything but 0 counts as
    // 1. The `ls` row passes because bubblewrap makes the directories that lead to a bound one.
    for (const auto& c : cases) {
        const auto result = process_runner::run({"/bin/sh", "-c", c.script + " 2>/dev/null"}, options);
        EXPECT_EQ(result.status == 0 ? 0 : 1, c.status) << c.script << ": " << result.err;
    }
    // Read from the host, outside the sandbox, to show that what was written inside reached the
    // real directory.
    std::ifstream copy(writable / "copy.txt");
    std::string text;
    std::getline(copy, text);
    EXPECT_EQ(text, "content");
    EXPECT_TRUE(fs::exists(writable / "new.txt"));
    // The exit status alone could come from some other failure, so the host's directory is checked
    // for the file as well.
    EXPECT_FALSE(fs::exists(readable / "new.txt"));
    EXPECT_FALSE(fs::exists("/etc/pelk-confined-test"));
}

// A directory bound by descriptor is the one pelk opened, whatever stands at its path
// when the sandbox starts (a link a step left there); the command holds no descriptor of
// it, and commands with copies of one descriptor share a sandbox.
TEST_P(RealConfinement, ADirectoryBoundByDescriptorIsTheOneOpened) {
    scoped_environment mode("PELK_CONFINEMENT", "required");
    scoped_environment extra("PELK_CONFINEMENT_READABLE", nullptr);
    scratch_directory dir("pelk-runner");
    const fs::path build = dir.path() / "build";
    const fs::path opened = dir.path() / "opened";
    const fs::path victim = dir.path() / "victim";
    fs::create_directories(build);
    fs::create_directories(victim);
    write_file(build / "input.txt", "content");
    const int fd = ::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor follows the directory to its new name, while the old path becomes a link to
    // `victim`. A bind made by path would now land in `victim`.
    fs::rename(build, opened);
    fs::create_directory_symlink(victim, build);

    const auto run_in = [&](bool writable, const std::string& script) {
        process_options options;
        options.confinement.emplace();
        // `bind` makes its own copy of the descriptor, numbered 10 or higher, so `fd` stays this
        // test's to close and each run holds a different copy.
        options.confinement->bind(build, fd, writable);
        options.sandboxes = sandboxes();
        return process_runner::run({"/bin/sh", "-c", script}, options);
    };
    // The script uses the old path, where the sandbox has mounted the directory that was opened.
    // So the input is found there and the copy appears in `opened`.
    EXPECT_EQ(run_in(true, "cat " + (build / "input.txt").string() + " > " + (build / "copy.txt").string()).status, 0);
    EXPECT_EQ(ze::test::read_file(opened / "copy.txt"), "content");
    EXPECT_NE(run_in(false, "echo no > " + (build / "new.txt").string() + " 2>/dev/null").status, 0);
    EXPECT_FALSE(fs::exists(opened / "new.txt"));
    EXPECT_TRUE(fs::is_empty(victim));
    // Only the standard streams, and the descriptor ls reads the directory with.
    const auto descriptors = run_in(true, "ls /proc/self/fd");
    // The runner's copy has a number of at least 10, so it would show up as an extra line if the
    // command still held it.
    EXPECT_EQ(descriptors.out, "0\n1\n2\n3\n") << descriptors.err;
    if (sandboxes() != nullptr) {
        // The link's text names the network namespace. Equal text means both commands ran in one
        // sandbox, although each call bound its own copy of the descriptor.
        EXPECT_EQ(run_in(true, "readlink /proc/self/ns/net").out, run_in(true, "readlink /proc/self/ns/net").out);
    }
    ::close(fd);
}

TEST_P(RealConfinement, OnlyLoopbackAndAnEmptyTmp) {
    scoped_environment mode("PELK_CONFINEMENT", "required");
    scratch_directory marker_dir("pelk-runner");  // the host's /tmp holds at least this
    process_options options;
    options.confinement = confinement{};
    options.sandboxes = sandboxes();
    auto result = process_runner::run({"ls", "-A", "/tmp"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");

    result = process_runner::run({"cat", "/proc/net/dev"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> interfaces;
    // The two heading lines of this table have no colon and are skipped. In the others the name
    // stands between the leading blanks and the colon, so "    lo: 0" gives "lo".
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto start = line.find_first_not_of(' ');
        interfaces.push_back(line.substr(start, colon - start));
    }
    EXPECT_EQ(interfaces, std::vector<std::string>{"lo"});
}

TEST_P(RealConfinement, WorkingDirectoryAndEnvironmentPassThroughEnv) {
    scoped_environment mode("PELK_CONFINEMENT", "required");
    scratch_directory dir("pelk-runner");
    process_options options;
    options.working_directory = dir.path();
    options.environment = {{"PELK_VALUE", "v 1"}};
    // The directory has to be bound as well as set: `env` enters it from inside the sandbox, where
    // an unbound path wouldn't exist.
    options.confinement = confinement{{dir.path()}, {}};
    options.sandboxes = sandboxes();
    const auto result = process_runner::run({"sh", "-c", "printf '%s %s' \"$(pwd)\" \"$PELK_VALUE\""}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, dir.path().string() + " v 1");
}

TEST_P(RealConfinement, ProgramOutsideTheVisibleDirectories) {
    scoped_environment mode("PELK_CONFINEMENT", nullptr);
    // Neither in /tmp (never visible) nor in a system directory.
    scratch_directory dir("pelk-runner", PELK_BINARY_DIR);
    const fs::path tool = dir.path() / "bin" / "tool";
    write_script(tool, "echo ran\n");
    // One set of options serves all three blocks. The mode and the extra directories are read from
    // the environment again at each run, so changing the variables is enough.
    process_options options;
    options.confinement = confinement{};
    options.sandboxes = sandboxes();
    {
        scoped_environment extra("PELK_CONFINEMENT_READABLE", nullptr);
        const auto result = process_runner::run({tool.string()}, options);
        // The runner itself refuses here, before any sandbox starts, so the message can say what
        // to do; bubblewrap would only report that the program doesn't exist.
        EXPECT_EQ(result.status, 126);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "pelk: " + tool.string() +
                                  " is outside what a confined command can see. Add its directory to "
                                  "PELK_CONFINEMENT_READABLE, or set PELK_CONFINEMENT=off\n");
    }
    {
        const std::string readable = (dir.path() / "bin").string();
        scoped_environment extra("PELK_CONFINEMENT_READABLE", readable.c_str());
        const auto result = process_runner::run({tool.string()}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "ran\n");
        // Read-only: the extra directory can't be written from inside.
        const auto write = process_runner::run({"sh", "-c", "touch " + readable + "/x 2>/dev/null"}, options);
        EXPECT_NE(write.status, 0);
        EXPECT_FALSE(fs::exists(dir.path() / "bin" / "x"));
    }
    {
        scoped_environment off("PELK_CONFINEMENT", "off");
        // With the mode off, the runner doesn't ask what the sandbox could see, although the
        // options still carry a confinement, and the tool runs from where it is.
        const auto result = process_runner::run({tool.string()}, options);
        EXPECT_EQ(result.status, 0) << result.err;
    }
}

// Each confined command is alone, whether it has a sandbox of its own or shares one:
// the same command gives the same result either way. The rows run in order, and a row
// may look for what an earlier one left. The test's own standard input is a file, and
// it holds a descriptor without close-on-exec, as a caller may have handed pelk.
TEST_P(RealConfinement, EachCommandIsAloneAsInASandboxOfItsOwn) {
    scoped_environment mode("PELK_CONFINEMENT", "required");
    scoped_environment extra("PELK_CONFINEMENT_READABLE", nullptr);
    scratch_directory dir("pelk-runner", PELK_BINARY_DIR);
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    write_file(shared / "bound.txt", "bound\n");
    write_file(dir.path() / "input.txt", "input\n");
    const std::string mark = "PELK_ALONE_TEST_" + std::to_string(::getpid());

    const int saved_input = ::dup(0);
    // Opened for writing too, so a command that did get our standard input could change the file,
    // and the check at the end would show it.
    const int input = ::open((dir.path() / "input.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    ::dup2(input, 0);
    ::close(input);
    const int inherited = ::open("/dev/null", O_RDONLY);  // no close-on-exec, as from a caller
    ASSERT_GT(inherited, 2);

    process_options options;
    options.confinement = confinement{{shared}, {}};
    options.environment = {{mark, "1"}};
    options.sandboxes = sandboxes();
    // 204,800 bytes. Linux takes at most 32 pages for one argument, 131,072 bytes with pages of 4
    // KiB, so starting a program with this word fails however much room is left in total.
    const std::string too_long(200 * 1024, 'x');
    struct row {
        std::vector<std::string> argv;
        int status;
        std::string out;
        std::string err = "";
    };
    const auto sh = [](const std::string& script) { return std::vector<std::string>{"sh", "-c", script}; };
    const std::string bound = (shared / "bound.txt").string();
    // Process 1 belongs to the sandbox, so each command is process 2 and sees no others, even in
    // the shared one. A signal sent from inside to process 1 is ignored unless it has a handler
    // for it, so the command outlives its attempt to end its parent. The `grep` after the mount
    // attempts still counts one line, which it wouldn't if an empty file system covered the
    // directory.
    const row rows[] = {
        {sh("echo $$"), 0, "2\n"},
        {sh("echo /proc/[0-9]*"), 0, "/proc/1 /proc/2\n"},
        // Files only: where the build tree lies below /tmp, the directories on the way to the
        // bound ones show in /tmp as they would in a sandbox of its own.
        {sh("echo left > /tmp/left; echo left > /dev/shm/left; find /tmp /dev/shm -maxdepth 1 ! -type d | sort"), 0,
         "/dev/shm/left\n/tmp/left\n"},
        {sh("find /tmp /dev/shm -maxdepth 1 ! -type d"), 0, ""},
        {sh("ls /proc/$$/fd | tr '\\n' ' '; readlink /proc/$$/fd/0"), 0, "0 1 2 /dev/null\n"},
        {sh("echo more >> /proc/self/fd/0; echo $?"), 0, "0\n"},
        {sh("id -u"), 0, std::to_string(::getuid()) + "\n"},
        {sh("grep -c . " + bound), 0, "1\n"},
        {sh("mount -t tmpfs none " + shared.string() + " 2>/dev/null; unshare -rm sh -c 'mount -t tmpfs none " +
            shared.string() + "' 2>/dev/null; true"),
         0, ""},
        {sh("grep -c . " + bound), 0, "1\n"},
        {sh("sleep 30 & setsid sleep 30 & echo started"), 0, "started\n"},
        {sh("kill -TERM $PPID; kill -TERM -1 2>/dev/null; echo alive"), 0, "alive\n"},
        {sh("kill -TERM $$"), 143, ""},
        {{"true", too_long}, 126, "", core_which("bwrap") + ": Argument list too long\n"},
    };
    for (const auto& r : rows) {
        const auto result = process_runner::run(r.argv, options);
        // Shortened because the last row's word would fill the failure message with 200 KiB of
        // text.
        const std::string shown = r.argv.back().substr(0, 80);
        EXPECT_EQ(result.status, r.status) << shown << ": " << result.err;
        EXPECT_EQ(result.out, r.out) << shown;
        EXPECT_EQ(result.err, r.err) << shown;
        // What a command left running ended with it.
        EXPECT_EQ(ze::test::processes_carrying(mark + "=1"), std::vector<std::string>{}) << shown;
    }
    if (GetParam()) {
        // The shared sandbox was the one that ran them: its starter is each command's first process's program.
        const auto result = process_runner::run(sh("tr '\\0' ' ' < /proc/1/cmdline"), options);
        // The words of a command line in /proc are separated by NULs; `tr` turns them into blanks
        // so that the text can be searched.
        EXPECT_NE(result.out.find(ze::pm::command_starter::mode), std::string::npos) << result.out;
    }
    ::dup2(saved_input, 0);
    ::close(saved_input);
    ::close(inherited);
    // The row that appends to its standard input succeeded, yet the file is unchanged: the text
    // went to /dev/null.
    EXPECT_EQ(ze::test::read_file(dir.path() / "input.txt"), "input\n");
}

// Whoever runs pelk, uid 0 included, a confined command holds no capability and
// changes neither a kernel setting (uid 0 writes /proc/sys without any) nor how its
// binds are mounted, in a sandbox of its own as in a shared one.
TEST_P(RealConfinement, NoKernelSettingNorMountChangesFromInside) {
    scoped_environment mode("PELK_CONFINEMENT", "required");
    scoped_environment extra("PELK_CONFINEMENT_READABLE", nullptr);
    scratch_directory dir("pelk-runner", PELK_BINARY_DIR);
    const fs::path readable = dir.path() / "readable";
    const fs::path writable = dir.path() / "writable";
    fs::create_directories(readable);
    fs::create_directories(writable);
    process_options options;
    options.confinement = confinement{{writable}, {readable}};
    options.sandboxes = sandboxes();

    // Each that the kernel has shows read-only, the last mount there being what counts.
    std::string covered;
    // A kernel may lack some of these, and the sandbox skips those, so the expected text is built
    // from what this machine has.
    for (const char* kernel : {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"}) {
        if (fs::exists(kernel)) covered += std::string(kernel) + " ro\n";
    }
    struct row {
        std::string script;
        std::string out;
    };
    // `sort -u` folds the five capability sets into one line only if they are equal, and the
    // expected line is the empty set. The opens stand in parentheses because a failed `exec`
    // redirection ends a non-interactive shell, and here it should end only the subshell.
    const row rows[] = {
        {"grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' /proc/self/status | cut -f2 | sort -u", "0000000000000000\n"},
        // Opened for writing, never written: had the open passed, nothing would change.
        {"for setting in kernel/core_pattern kernel/core_uses_pid vm/drop_caches; do"
         " (exec 3>>/proc/sys/$setting) 2>/dev/null && echo $setting open || echo $setting refused; done",
         "kernel/core_pattern refused\nkernel/core_uses_pid refused\nvm/drop_caches refused\n"},
        {"for place in /proc/sys /proc/sysrq-trigger /proc/irq /proc/bus; do awk -v place=$place"
         " '$5 == place { split($6, options, \",\"); last = options[1] } END { if (last != \"\") print place, last }'"
         " /proc/self/mountinfo; done",
         covered},
        {"mount -o remount,bind,rw " + readable.string() + " 2>/dev/null; mount -o remount,rw /proc/sys 2>/dev/null;"
         " touch " + (readable / "written").string() + " 2>/dev/null && echo bind written || echo bind refused;"
         " (exec 3>>/proc/sys/kernel/core_uses_pid) 2>/dev/null && echo setting open || echo setting refused",
         "bind refused\nsetting refused\n"},
    };
    for (const auto& r : rows) {
        const auto result = process_runner::run({"/bin/sh", "-c", r.script}, options);
        EXPECT_EQ(result.status, 0) << r.script << ": " << result.err;
        EXPECT_EQ(result.out, r.out) << r.script;
    }
    EXPECT_FALSE(fs::exists(readable / "written"));
}

// A key that one command adds to its session keyring goes with it: the next command,
// and pelk, find none.
TEST_P(RealConfinement, EachCommandHasASessionKeyringOfItsOwn) {
    PELK_REQUIRE(!core_which("keyctl").empty(), "keyctl (keyutils)");
    scoped_environment mode("PELK_CONFINEMENT", "required");
    scoped_environment extra("PELK_CONFINEMENT_READABLE", nullptr);
    process_options options;
    options.confinement = confinement{};
    options.sandboxes = sandboxes();
    const std::string key = "pelk-probe-" + std::to_string(::getpid());
    // Adds the key and finds it again within one command. This shows that keyrings work in the
    // sandbox, so "none" from the next command means the key is gone, not that the search can't
    // work.
    const auto added = process_runner::run(
        {"sh", "-c", "keyctl add user " + key + " secret @s >/dev/null && keyctl search @s user " + key +
                         " >/dev/null && echo added"},
        options);
    EXPECT_EQ(added.out, "added\n") << added.err;
    const auto searched = process_runner::run(
        {"sh", "-c", "keyctl search @s user " + key + " >/dev/null 2>&1 && echo found || echo none"}, options);
    EXPECT_EQ(searched.out, "none\n") << searched.err;
    // Runs outside the runner, with this process's own session keyring, to show that the key
    // didn't leak to the caller.
    const auto ours = ze::core::process::run_captured(core_which("keyctl"), {"keyctl", "search", "@s", "user", key});
    EXPECT_NE(ours.status, 0) << ours.out;
}

// pelk's own secret, the index token, reaches no confined command.
TEST_P(RealConfinement, NoCommandInheritsTheIndexToken) {
    scoped_environment mode("PELK_CONFINEMENT", "required");
    scoped_environment extra("PELK_CONFINEMENT_READABLE", nullptr);
    scoped_environment token("PELK_TOKEN", "pelk-secret-token");
    scratch_directory dir("pelk-runner");
    process_options options;
    options.confinement = confinement{{dir.path()}, {}};
    options.sandboxes = sandboxes();
    // False comes first because the entries stay in `options` afterwards. Without them the command
    // has no `env` in front; with them it has, so both forms are covered.
    for (const bool through_env : {false, true}) {
        if (through_env) options.environment = {{"PELK_OTHER", "kept"}};
        const auto result = process_runner::run({"sh", "-c", "echo \"${PELK_TOKEN-none} ${PELK_OTHER-}\""}, options);
        EXPECT_EQ(result.out, through_env ? "none kept\n" : "none \n") << result.err;
    }
}

// The terminal's Ctrl-C reaches the sandboxes in our group as well as us. A sandbox
// killed while it sets up (before its inner process has tied itself to it) leaves that
// inner process running on its own: as the first process of its namespace it ignores
// SIGTERM from outside, and in a session of its own it is out of every group's reach.
// Once orphaned it is ours (a subreaper), and the end of the interruption ends it.
TEST(RealConfinementSetUp, AnInterruptionEndsSandboxesKilledWhileSettingUp) {
    PELK_REQUIRE(process_runner::confinement_unavailable_reason().empty(),
                 "bubblewrap confinement: " + process_runner::confinement_unavailable_reason());
    scoped_environment mode("PELK_CONFINEMENT", "required");
    const std::string mark = "PELK_SANDBOX_SETUP_TEST_" + std::to_string(::getpid());
    using ze::core::process::interruption;
    for (int round = 0; round < 5; ++round) {
        // Has to exist before SIGINT is sent below, as that signal's default action would end this
        // whole test program.
        const interruption::scope scope;
        std::atomic<bool> done = false;
        // Kills each sandbox of ours the moment it shows up, as the terminal would.
        std::thread terminal([&done] {
            // Each sandbox is signalled once, as by one press of Ctrl-C.
            std::set<std::string> seen;
            while (!done) {
                for (const auto& entry : fs::directory_iterator("/proc")) {
                    const std::string pid = entry.path().filename().string();
                    if (pid.find_first_not_of("0123456789") != std::string::npos || seen.count(pid) != 0) continue;
                    const std::string stat = ze::test::proc_text(entry.path() / "stat");
                    // The name in parentheses may itself hold a parenthesis, so the last one is
                    // looked for. The parent's pid starts four characters on: in "412 (bwrap) S
                    // 87" the bracket is at 10 and "87" at 14.
                    const auto close = stat.rfind(')');
                    if (close == std::string::npos || stat.find("(bwrap)") == std::string::npos) continue;
                    // Only our own children are hit. The inner process has the outer bubblewrap as
                    // its parent, so it is left alone, which is the case being tested.
                    if (std::stol(stat.substr(close + 4)) != ::getpid()) continue;
                    seen.insert(pid);
                    ::kill(std::stoi(pid), SIGINT);
                }
            }
        });
        std::vector<std::thread> builds;
        for (int i = 0; i < 6; ++i) {
            builds.emplace_back([&mark] {
                process_options options;
                options.confinement = confinement{};
                options.environment = {{mark, "1"}};
                // An interrupted run may end with this exception. It has to be caught here,
                // because one that leaves a thread's function ends the program.
                try {
                    process_runner::run({"sleep", "60"}, options);
                } catch (const ze::core::process::interrupted&) {
                }
            });
        }
        // Gives the sandboxes time to start and be hit by the watcher before the whole process is
        // interrupted. Without the signal that follows, a surviving `sleep 60` would hold up the
        // joins for a minute.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), SIGINT);
        for (auto& build : builds) build.join();
        // Set only after the builds have ended, so the watcher also catches a sandbox that starts
        // late.
        done = true;
        terminal.join();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> left;
    while (!(left = ze::test::processes_carrying(mark + "=1")).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    // Cleans up after a failure. Each line starts with a pid, which `stoi` reads up to the first
    // character that isn't a digit.
    for (const auto& line : left) ::kill(std::stoi(line), SIGKILL);
}

// Runs one test of this program in a fresh process (the probe runs once per process).
ze::core::process::captured_result run_alone(const std::string& test, std::vector<std::string> environment) {
    // The full path of this program. It holds a slash, so `env` doesn't look it up in PATH, which
    // the callers replace with a directory that lacks it.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {"PELK_RUNNER_ALONE=1", self.string(), "--gtest_filter=" + test});
    return ze::core::process::run_captured("/usr/bin/env", argv);
}

// Only meaningful in a process of its own, started by the tests below.
TEST(ConfinementUnavailable, Alone) {
    if (std::getenv("PELK_RUNNER_ALONE") == nullptr) GTEST_SKIP() << "run through its parent tests";
    // An environment larger than any exec passes, set while the program runs.
    if (std::getenv("PELK_RUNNER_HUGE") != nullptr) ::setenv("PELK_RUNNER_HUGE", std::string(200 * 1024, 'x').c_str(), 1);
    const std::string reason = process_runner::confinement_unavailable_reason();
    std::fprintf(stdout, "reason=[%s]\n", reason.c_str());
    process_options options;
    options.confinement = confinement{};
    // Two runs in one process show what happens each time, such as a refusal, and what happens
    // once, such as the warning.
    for (int i = 0; i < 2; ++i) {
        const auto result = process_runner::run({"/bin/sh", "-c", "echo ran"}, options);
        std::fprintf(stdout, "status=%d out=[%s] err=[%s]\n", result.status, result.out.c_str(), result.err.c_str());
    }
    std::fflush(stdout);
}

// Counts matches from each position, so overlapping ones count too: "aa" is found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

TEST(ConfinementUnavailable, WithoutBubblewrap) {
    scratch_directory empty("pelk-runner");
    // The directory is empty, so the lookup of `bwrap` fails even on a machine that has it. The
    // command itself is given as /bin/sh and needs no PATH.
    const std::string path = "PATH=" + empty.path().string();
    const std::string reason = "bubblewrap (bwrap) is not installed";

    auto result = run_alone("ConfinementUnavailable.Alone", {path, "PELK_CONFINEMENT=required"});
    EXPECT_EQ(occurrences(result.out, "status=126 out=[] err=[pelk: PELK_CONFINEMENT=required, but " + reason + "]"),
              2u)
        << result.out;

    // An empty value and "auto" both mean automatic: "auto" isn't a word the code knows, and
    // unknown words fall back to that mode.
    for (const char* mode : {"PELK_CONFINEMENT=", "PELK_CONFINEMENT=auto"}) {
        result = run_alone("ConfinementUnavailable.Alone", {path, mode});
        EXPECT_EQ(occurrences(result.out, "status=0 out=[ran\n] err=[]"), 2u) << result.out;
        // The journal writes to standard output.
        EXPECT_EQ(occurrences(result.out, "Manifests and build steps run unconfined: " + reason), 1u) << result.out;
    }

    result = run_alone("ConfinementUnavailable.Alone", {path, "PELK_CONFINEMENT=off"});
    EXPECT_EQ(occurrences(result.out, "status=0 out=[ran\n] err=[]"), 2u) << result.out;
    // The child still prints the reason, since it asks for it directly, so the search is for a
    // word that stands only in the warning.
    EXPECT_EQ(occurrences(result.out, "unconfined"), 0u) << result.out;
}

// The probe asks only whether namespaces can be made: an environment too large to pass
// doesn't switch confinement off, and each confined command fails as the system says.
TEST(ConfinementUnavailable, AnEnvironmentTooLargeLeavesConfinementOn) {
    PELK_REQUIRE(process_runner::confinement_unavailable_reason().empty(),
                 "bubblewrap confinement: " + process_runner::confinement_unavailable_reason());
    const auto result = run_alone("ConfinementUnavailable.Alone", {"PELK_RUNNER_HUGE=1", "PELK_CONFINEMENT="});
    // The probe passes an empty environment to bubblewrap, so the oversized variable doesn't
    // affect its answer. The commands do inherit it, so starting bubblewrap for them fails with
    // 126.
    EXPECT_NE(result.out.find("reason=[]"), std::string::npos) << result.out;
    EXPECT_EQ(occurrences(result.out, "status=126 out=[] err=[" + core_which("bwrap") + ": Argument list too long\n]"),
              2u)
        << result.out;
    EXPECT_EQ(occurrences(result.out, "unconfined"), 0u) << result.out;
}

TEST(ConfinementUnavailable, BubblewrapThatCannotCreateNamespaces) {
    scratch_directory dir("pelk-runner");
    // Stands in for bubblewrap and fails as it does where namespaces are forbidden. The second
    // `echo` adds an empty line, so the expected reason, which ends without a newline, shows that
    // all trailing newlines are removed and not just one.
    write_script(dir.path() / "bwrap", "echo 'bwrap: No permissions to create new namespace' >&2\necho >&2\nexit 1\n");
    const std::string path = "PATH=" + dir.path().string();
    const auto result = run_alone("ConfinementUnavailable.Alone", {path, "PELK_CONFINEMENT=required"});
    const std::string reason = "bubblewrap cannot create a namespace here: bwrap: No permissions to create new namespace";
    EXPECT_NE(result.out.find("reason=[" + reason + "]"), std::string::npos) << result.out;
    EXPECT_EQ(occurrences(result.out, "status=126 out=[] err=[pelk: PELK_CONFINEMENT=required, but " + reason + "]"),
              2u)
        << result.out;
}

}  // namespace
