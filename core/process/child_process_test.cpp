/*
 * Runs real system programs through run_io and run_captured and compares exit status and both
 * output streams with what the scripts must give, then checks the PATH lookups against the
 * system's own shell. Small helpers turn strings into input sources and output sinks, so a test
 * can feed a child and read back what came out. Several tests change the signal handling, the
 * environment or the current directory, which belong to the whole test process, and put them back
 * because later tests run in the same one. The expected values assume a Unix system with /proc and
 * the usual tools in /bin and /usr/bin.
 */
#include "core/process/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/file_text.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"

namespace fs = std::filesystem;
namespace process = ze::core::process;

namespace {

using ze::test::scoped_environment;
using ze::test::scratch_directory;
using ze::test::write_file;

// The vector is the complete argument vector, so "sh" is the shell's argument 0, and the script
// travels as one argument that no other shell splits or expands.
process::captured_result sh(const std::string& script) {
    return process::run_captured("/bin/sh", {"sh", "-c", script});
}

// Serves the text in pieces of at most `chunk` bytes: "hello" with chunk 2 gives 2, 2, 1 and then
// 0, which ends the child's input. The offset sits behind a shared pointer because std::function
// may copy the callable, and all copies must go on from the same place.
process::input_source from_text(const std::string& text, std::size_t chunk) {
    auto position = std::make_shared<std::size_t>(0);
    return [text, chunk, position](std::span<std::byte> buffer) {
        // The position never passes the text's size, so the subtraction can't wrap around; once
        // the text is used up the minimum is 0.
        const std::size_t n = std::min({chunk, buffer.size(), text.size() - *position});
        std::memcpy(buffer.data(), text.data() + *position, n);
        *position += n;
        return n;
    };
}

// The sink holds a reference, so the string must outlive the call that uses it. Bytes are appended
// by count, which keeps zero bytes in the output.
process::output_sink into(std::string& text) {
    return [&text](std::span<const std::byte> bytes) {
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
}

// A signal shows up as pending only while it is blocked; an unblocked one would have been
// delivered already.
bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
    sigset_t mask;
    // With a null set the call changes nothing and only reports the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// A script's own exit code comes through unchanged, even 127 and 255, while death by a signal
// gives 128 plus its number: KILL is 9, so 137; TERM is 15, so 143; INT is 2, so 130.
TEST(ChildProcess, ExitStatusesAndCapturedStreams) {
    struct Case {
        const char* script;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"printf a; printf b >&2; exit 3", 3, "a", "b"},
        {"exit 0", 0, "", ""},
        {"exit 255", 255, "", ""},
        {"exit 127", 127, "", ""},
        {"kill -KILL $$", 137, "", ""},
        {"kill -TERM $$", 143, "", ""},
        {"kill -INT $$", 130, "", ""},
    };
    for (const auto& c : cases) {
        const auto result = sh(c.script);
        EXPECT_EQ(result.status, c.status) << c.script;
        EXPECT_EQ(result.out, c.out) << c.script;
        EXPECT_EQ(result.err, c.err) << c.script;
    }
}

// A transaction's output goes to files that outlive us instead of through pipes: what the
// caller gets is what the pipes carry, on either stream, empty or larger than a pipe holds,
// with the same status.
TEST(ChildProcess, ATransactionsOutputIsWhatPipesWouldCarry) {
    // The last script writes 200000 bytes and "end" with its newline, 200004 in all, to standard
    // output and 150001 to standard error. Both exceed the 64 KiB a Linux pipe holds by default,
    // so nothing can pass by merely fitting into a buffer.
    const char* scripts[] = {
        "printf a; printf b >&2; exit 3",
        "exit 0",
        "kill -TERM $$",
        "head -c 200000 /dev/zero | tr '\\0' o; head -c 150001 /dev/zero | tr '\\0' e >&2; echo end",
    };
    process::options transaction;
    transaction.transaction = true;
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        const auto piped = process::run_captured("/bin/sh", {"sh", "-c", script});
        const auto kept = process::run_captured("/bin/sh", {"sh", "-c", script}, transaction);
        EXPECT_EQ(kept.status, piped.status);
        // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of hundreds of
        // kilobytes of text.
        EXPECT_TRUE(kept.out == piped.out) << kept.out.size() << " of " << piped.out.size();
        EXPECT_TRUE(kept.err == piped.err) << kept.err.size() << " of " << piped.err.size();
    }
}

// Three ways an exec fails: no such file, a file without any execute bit (refused even to root),
// and a directory. Each must look to the caller like a child that wrote one line to standard error
// and exited with 126.
TEST(ChildProcess, ProgramThatCannotBeExecutedGives126WithTheSystemError) {
    scratch_directory dir("pelk-process");
    const fs::path not_executable = dir.path() / "plain";
    write_file(not_executable, "#!/bin/sh\necho no\n", fs::perms(0644));
    struct Case {
        std::string program;
        int error;
    } cases[] = {
        {(dir.path() / "missing").string(), ENOENT},
        {not_executable.string(), EACCES},
        {dir.path().string(), EACCES},
    };
    for (const auto& c : cases) {
        const auto result = process::run_captured(c.program, {"x"});
        EXPECT_EQ(result.status, 126) << c.program;
        EXPECT_EQ(result.out, "");
        // The message names the program's path, not the argument 0 given to it, which is "x" here.
        EXPECT_EQ(result.err, c.program + ": " + std::strerror(c.error) + "\n");
    }
}

TEST(ChildProcess, LargeTrafficBothWaysDoesNotDeadlock) {
    // The child writes everything it reads to both of its outputs, so all three
    // pipes fill at once; each must be drained while input is still being fed.
    std::string input;
    // Multiples of 7919 make a text that doesn't repeat in blocks, so a lost, doubled or swapped
    // piece shows in the comparison. It starts with "0" and a newline, then "7919 ", "15838 " and
    // so on, with a newline after every thirteenth number.
    for (long i = 0; input.size() < 6 * 1024 * 1024; ++i) input += std::to_string(i * 7919) + (i % 13 ? ' ' : '\n');
    // 65536 bytes is a round block; 4093 falls just short of a 4096-byte page, so the ends of the
    // pieces drift against page boundaries and partial transfers get exercised.
    for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{4093}}) {
        std::string out;
        std::string err;
        const int status = process::run_io("/usr/bin/tee", {"tee", "/dev/stderr"}, from_text(input, chunk), into(out),
                                           into(err));
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(out == input) << out.size() << " of " << input.size();
        EXPECT_TRUE(err == input) << err.size() << " of " << input.size();
    }
}

TEST(ChildProcess, ChildThatStopsReadingCausesNoSigpipe) {
    ASSERT_FALSE(sigpipe_pending());
    const bool blocked_before = sigpipe_blocked();
    // With the default disposition a SIGPIPE that got through would end this process.
    const auto previous_handler = ::signal(SIGPIPE, SIG_DFL);
    // The source below copies as many bytes as the transfer buffer holds, so this string must be
    // at least that large.
    const std::string endless(1 << 20, 'y');
    // The children stop reading in different ways: by exiting at once, by taking 10 bytes and
    // exiting, and by closing standard input while living on. The last still has "done" and a
    // newline to deliver, 5 bytes, so a broken input pipe must not end the reading of its output.
    struct Case {
        const char* script;
        int status;
        std::size_t out_size;
    } cases[] = {
        {"exit 4", 4, 0},
        {"head -c 10", 0, 10},
        {"exec 0<&-; sleep 0.05; echo done", 0, 5},
    };
    for (const auto& c : cases) {
        std::size_t calls = 0;
        // Never returns 0, so the input can end only because the child no longer takes it.
        auto forever = [&](std::span<std::byte> buffer) {
            ++calls;
            std::memcpy(buffer.data(), endless.data(), buffer.size());
            return buffer.size();
        };
        std::string out;
        const int status = process::run_io("/bin/sh", {"sh", "-c", c.script}, forever, into(out), {});
        EXPECT_EQ(status, c.status) << c.script;
        EXPECT_EQ(out.size(), c.out_size) << c.script;
        EXPECT_FALSE(sigpipe_pending()) << c.script;
        // The calling thread's mask must be as it was before, whatever the call did to it in the
        // meantime.
        EXPECT_EQ(sigpipe_blocked(), blocked_before) << c.script;
    }
    ::signal(SIGPIPE, previous_handler);
}

// A caller may hold a SIGPIPE of its own. The call must neither swallow that one nor unblock the
// signal, although its own writes to the exited child can raise the same signal.
TEST(ChildProcess, BlockedSigpipeStaysBlockedAndPendingOneIsKept) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    ::raise(SIGPIPE);  // a SIGPIPE of the caller's own, pending before the call
    // Claims a full buffer without writing to it: the contents don't matter, only that there is
    // always more to send.
    auto forever = [](std::span<std::byte> buffer) { return buffer.size(); };
    EXPECT_EQ(process::run_io("/bin/sh", {"sh", "-c", "exit 0"}, forever, {}, {}), 0);
    EXPECT_TRUE(sigpipe_blocked());
    EXPECT_TRUE(sigpipe_pending());
    const timespec zero{0, 0};
    // Takes the pending signal off with a zero timeout, so it doesn't wait if none is there. This
    // has to come before the old mask is restored, since a SIGPIPE still pending would be
    // delivered on unblocking and by default end the test process.
    EXPECT_EQ(sigtimedwait(&block, nullptr, &zero), SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A source that returns 0 on its first call is different from no source at all: the child gets an
// empty input that ends, instead of the parent's standard input, on which wc could wait.
TEST(ChildProcess, InputThatEndsAtOnceGivesEndOfInput) {
    std::string out;
    const int status =
        process::run_io("/bin/sh", {"sh", "-c", "wc -c"}, [](std::span<std::byte>) { return std::size_t{0}; },
                        into(out), {});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "0\n");
}

// Through pipes, and into the files a transaction's output goes to.
TEST(ChildProcess, ThrowingSinkLetsTheChildFinishAndIsRethrownAfterwards) {
    for (const bool transaction : {false, true}) {
        SCOPED_TRACE(transaction ? "a transaction" : "pipes");
        scratch_directory dir("pelk-process");
        const fs::path marker = dir.path() / "finished";
        int calls = 0;
        // Counts its calls before throwing, so that a second call after the failure would be
        // noticed.
        auto throwing = [&](std::span<const std::byte>) {
            ++calls;
            throw std::domain_error("sink refused");
        };
        const bool blocked_before = sigpipe_blocked();
        process::options how;
        how.transaction = transaction;
        // The marker is touched only after the 2000 lines have been written, so its existence
        // shows that the child wasn't cut short when the sink failed.
        const std::string script =
            "i=0; while [ $i -lt 2000 ]; do echo line $i; i=$((i+1)); done; touch " + marker.string();
        // The exception must arrive with its own type; a std::runtime_error of the launcher's
        // would fail here, as std::domain_error is not derived from it.
        EXPECT_THROW(process::run_io("/bin/sh", {"sh", "-c", script}, {}, throwing, {}, how), std::domain_error);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(fs::exists(marker));  // the child ran to its end before the throw
        EXPECT_EQ(sigpipe_blocked(), blocked_before);
    }
}

TEST(ChildProcess, ThrowingInputSourceIsRethrownAfterTheChildEnds) {
    std::string out;
    int calls = 0;
    const bool blocked_before = sigpipe_blocked();
    // The first call delivers one byte and the second throws, so the failure comes while the child
    // is already running and waiting for more.
    auto source = [&](std::span<std::byte> buffer) -> std::size_t {
        if (++calls == 2) throw std::length_error("source failed");
        buffer[0] = std::byte{'x'};
        return 1;
    };
    // cat ends once its input is closed; the call returns only then, and no sink
    // is called after the exception was stored.
    EXPECT_THROW(process::run_io("/bin/cat", {"cat"}, source, into(out), {}), std::length_error);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(sigpipe_blocked(), blocked_before);
}

// No environment and an empty one are different things: nullopt passes on the parent's variables,
// while a present but empty list leaves the child none. In the printed pair the left side is the
// inherited variable and the right side the one given.
TEST(ChildProcess, EnvironmentReplacesTheInheritedOne) {
    scoped_environment marker("PELK_TEST_INHERITED", "yes");
    struct Case {
        std::optional<std::vector<std::string>> environment;
        const char* expected;
    } cases[] = {
        {std::nullopt, "yes|"},
        {std::vector<std::string>{"ONLY=1"}, "|1"},
        {std::vector<std::string>{}, "|"},
    };
    for (const auto& c : cases) {
        std::string out;
        process::options how;
        how.environment = c.environment;
        const int status = process::run_io(
            "/bin/sh", {"sh", "-c", "printf '%s|%s' \"$PELK_TEST_INHERITED\" \"$ONLY\""}, {}, into(out), {}, how);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, c.expected);
    }
    // A shell may set variables of its own, such as PWD, so the empty environment is checked once
    // more with env itself, which must have nothing to print.
    std::string out;
    process::options empty;
    empty.environment = std::vector<std::string>{};
    process::run_io("/usr/bin/env", {"env"}, {}, into(out), {}, empty);
    EXPECT_EQ(out, "");
}

TEST(ChildProcess, ChildSetupRunsBeforeExecAndAThrowGives126) {
    scratch_directory dir("pelk-process");
    std::string out;
    process::options how;
    const std::string target = dir.path().string();
    // Runs in the child, so the test's own current directory stays as it is. A failed chdir leaves
    // through _Exit with 99, which can't be confused with the 126 of a failed start.
    how.child_setup = [target] {
        if (::chdir(target.c_str()) != 0) std::_Exit(99);
    };
    EXPECT_EQ(process::run_io("/bin/pwd", {"pwd"}, {}, into(out), {}, how), 0);
    // pwd prints the directory with symbolic links resolved, so the expected path is resolved too.
    EXPECT_EQ(out, fs::canonical(dir.path()).string() + "\n");

    std::string err;
    how.child_setup = [] { throw std::runtime_error("no set-up today"); };
    EXPECT_EQ(process::run_io("/bin/true", {"true"}, {}, {}, into(err), how), 126);
    EXPECT_EQ(err, "/bin/true: no set-up today\n");

    err.clear();
    // Something thrown that is not a std::exception carries no text to print, so the status alone
    // tells of the failure.
    how.child_setup = [] { throw 42; };
    EXPECT_EQ(process::run_io("/bin/true", {"true"}, {}, {}, into(err), how), 126);
    EXPECT_EQ(err, "");
}

TEST(ChildProcess, TheChildStartsInTheWorkingDirectoryOrNotAtAll) {
    scratch_directory dir("pelk-process");
    const fs::path missing = dir.path() / "missing";
    // Started with and without a set-up callback, which take different roads to the exec.
    for (const bool setup : {false, true}) {
        SCOPED_TRACE(setup ? "with set-up" : "without set-up");
        process::options how;
        // An empty lambda does nothing but still makes the std::function non-empty, which is
        // enough to select the route with a callback.
        if (setup) how.child_setup = [] {};
        how.working_directory = dir.path();
        std::string out;
        EXPECT_EQ(process::run_io("/bin/sh", {"sh", "-c", "pwd"}, {}, into(out), {}, how), 0);
        EXPECT_EQ(out, dir.path().string() + "\n");

        // A start in the wrong directory would be worse than none: the shell must not run, so
        // there is no output, and the message names the directory instead of the program.
        how.working_directory = missing;
        const auto result = process::run_captured("/bin/sh", {"sh", "-c", "pwd"}, how);
        EXPECT_EQ(result.status, 126);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "cannot change directory to '" + missing.string() + "': " + std::strerror(ENOENT) + "\n");
    }
}

TEST(ChildProcess, WorksWhenTheParentHasItsStandardDescriptorsClosed) {
    // With 0 and 1 closed, the pipes are created on the standard numbers themselves.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The forked child can't report through the test framework of its parent, so it folds all its
    // checks into exit code 0 or 1. It leaves with _Exit, which skips the exit handlers and
    // buffered output copied from the parent.
    if (child == 0) {
        ::close(0);
        ::close(1);
        std::string out;
        std::string err;
        const int status = process::run_io("/bin/sh", {"sh", "-c", "cat; echo e >&2"}, from_text("hello", 2),
                                           into(out), into(err));
        std::_Exit(status == 0 && out == "hello" && err == "e\n" ? 0 : 1);
    }
    // Gives 0 only if every check in the child held; had a signal killed it, this would be 128
    // plus the signal's number.
    EXPECT_EQ(process::detail::wait_for(child), 0);
}

TEST(ChildProcess, ArgvOfPointsIntoTheStrings) {
    std::vector<std::string> words{"a", "", "long argument"};
    const auto pointers = process::detail::argv_of(words);
    // Three strings and the closing null pointer. The empty string keeps its place, since an empty
    // argument is still an argument.
    ASSERT_EQ(pointers.size(), 4u);
    // Compares addresses, not contents: the pointers must lead into the strings themselves and not
    // into copies.
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(pointers[i], words[i].data());
    EXPECT_EQ(pointers[3], nullptr);

    process::detail::pipe_pair pair{-1, -1};
    ASSERT_EQ(::pipe(pair.data()), 0);
    process::detail::close_both(pair);
    EXPECT_EQ(pair[0], -1);
    EXPECT_EQ(pair[1], -1);
}

// The answer of the system shell's `command -v` for a name, with PATH set to `path`.
std::optional<std::string> shell_lookup(const std::string& path, const std::string& name) {
    // env sets PATH for the shell alone. The name is handed over as $1, after "sh" as $0, so the
    // script text never contains it and no quoting is needed.
    const auto result = process::run_captured(
        "/usr/bin/env", {"env", "PATH=" + path, "/bin/sh", "-c", "command -v \"$1\"", "sh", name});
    if (result.status != 0 || result.out.empty()) return std::nullopt;
    // Drops the newline that ends the shell's answer; the check above ensures there is at least
    // one character to drop.
    std::string found = result.out.substr(0, result.out.size() - 1);
    // The shell prints a program found through an empty entry without a directory;
    // the lookup answers with the path it tested, "./" and the name.
    if (found.find('/') == std::string::npos) found = "./" + found;
    return found;
}

// Every directory offers a "tool" of another kind: executable, not executable, a directory,
// executable for its owner only, or reached through a link. Each search path then decides which of
// them have to be passed over.
TEST(ProgramSearch, WhichAgreesWithTheShell) {
    scratch_directory dir("pelk-process");
    const fs::path& d = dir.path();
    write_file(d / "exec/tool", "", fs::perms(0755));
    write_file(d / "plain/tool", "", fs::perms(0644));
    fs::create_directories(d / "dirs/tool");
    write_file(d / "other/tool", "", fs::perms(0700));
    write_file(d / "tool", "", fs::perms(0755));
    write_file(d / "sub/tool", "", fs::perms(0755));
    fs::create_directories(d / "links");
    fs::create_symlink(d / "exec/tool", d / "links/tool");
    fs::create_symlink(d / "dirs/tool", d / "links/dirlink");
    fs::create_symlink(d / "nowhere", d / "links/dangling");

    // Empty PATH entries and relative names are resolved against the current directory, so the
    // test moves into the scratch directory and goes back at the end.
    const fs::path previous = fs::current_path();
    fs::current_path(d);
    const std::string D = d.string();
    // A leading, doubled or trailing colon makes an empty entry, which means the current
    // directory. With plain, an empty entry and exec, the file in plain is not executable, so
    // "./tool" is the answer and exec is never reached.
    const std::string paths[] = {
        D + "/exec",
        D + "/plain:" + D + "/dirs:" + D + "/exec",
        D + "/plain:" + D + "/other",
        D + "/dirs:",
        D + "/plain::" + D + "/exec",
        ":" + D + "/exec",
        D + "/links",
        D + "/plain",
        "exec:" + D + "/other",
        "/nonexistent:" + D + "/links",
    };
    // Names with a slash must give the same answer under every PATH. Through the links directory,
    // "dirlink" leads to a directory and "dangling" to nothing, so neither may be found.
    const std::string names[] = {"tool", "dirlink", "dangling", "missing", "sub/tool", "./tool", D + "/exec/tool",
                                 "exec/../sub/tool", "./missing"};
    for (const auto& path : paths) {
        scoped_environment env("PATH", path.c_str());
        for (const auto& name : names) {
            const auto ours = process::which(name);
            const auto theirs = shell_lookup(path, name);
            // Compared as strings because equality of paths ignores differences such as a doubled
            // slash. Two empty answers count as agreement.
            EXPECT_EQ(ours ? std::optional<std::string>(ours->string()) : std::nullopt, theirs)
                << "PATH=" << path << " name=" << name;
        }
    }
    fs::current_path(previous);
}

// The same refusals have to hold on both routes, for a bare name searched in PATH and for a full
// path tested as it is.
TEST(ProgramSearch, WhichRefusesWhatIsNotAnExecutableFile) {
    scratch_directory dir("pelk-process");
    write_file(dir.path() / "plain", "", fs::perms(0644));
    fs::create_directories(dir.path() / "directory");
    scoped_environment env("PATH", dir.path().c_str());
    EXPECT_FALSE(process::which(""));
    EXPECT_FALSE(process::which("plain"));
    EXPECT_FALSE(process::which("directory"));
    EXPECT_FALSE(process::which((dir.path() / "plain").string()));
    EXPECT_FALSE(process::which((dir.path() / "directory").string()));
}

TEST(ProgramSearch, UnsetOrEmptyPathUsesTheSystemDefaultNotTheCurrentDirectory) {
    scratch_directory dir("pelk-process");
    write_file(dir.path() / "localtool", "", fs::perms(0755));
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    // The cast gives both elements the type const char*, without which the list's type couldn't be
    // deduced from nullptr and a literal.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        scoped_environment env("PATH", value);
        // An executable of that name does lie in the current directory. A PATH that is empty as a
        // whole must not be read as one empty entry, which would find it.
        EXPECT_FALSE(process::which("localtool")) << (value ? "empty" : "unset");
        const auto sh_path = process::which("sh");
        ASSERT_TRUE(sh_path) << (value ? "empty" : "unset");
        EXPECT_TRUE(sh_path->is_absolute()) << *sh_path;
        EXPECT_EQ(sh_path->filename(), "sh");
    }
    fs::current_path(previous);
}

TEST(ProgramSearch, SearchDirectoriesAndSiblings) {
    const fs::path own = process::own_directory();
    ASSERT_FALSE(own.empty());
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Asks whether both paths lead to the same file, so a different spelling of the directory
    // doesn't matter.
    EXPECT_TRUE(fs::equivalent(own / self.filename(), self));

    {
        // Splits into "/a", an empty entry, "/b" and another empty one. The empty ones are dropped
        // here, whereas `which` takes them for the current directory.
        scoped_environment env("PATH", "/a::/b:");
        EXPECT_EQ(process::search_directories(), (std::vector<fs::path>{own, "/a", "/b"}));
    }
    {
        scoped_environment env("PATH", nullptr);
        EXPECT_EQ(process::search_directories(), (std::vector<fs::path>{own}));
    }

    scratch_directory first("pelk-process");
    scratch_directory second("pelk-process");
    // Comes first in PATH but lacks the execute bit, so the search has to go on to the second
    // directory.
    write_file(first.path() / "helper", "", fs::perms(0644));
    write_file(second.path() / "helper", "", fs::perms(0755));
    // A decoy with the test program's own name: it would be found if PATH were searched before the
    // program's directory.
    write_file(second.path() / self.filename(), "", fs::perms(0755));
    const std::string path = first.path().string() + ":" + second.path().string();
    scoped_environment env("PATH", path.c_str());
    EXPECT_EQ(process::find_sibling("helper"), second.path() / "helper");
    // The program's own directory comes before every PATH entry.
    EXPECT_EQ(process::find_sibling(self.filename().string()), own / self.filename());
    EXPECT_EQ(process::find_sibling("no-such-helper"), fs::path());
}

}  // namespace

// The signals ignored and held at start, read from the kernel's status of the thread in
// one go, are what asking for each signal says.
TEST(ChildProcess, SignalDispositionsReadAreThoseAsked) {
    namespace detail = ze::core::process::detail;
    ::signal(SIGUSR1, SIG_IGN);
    ::signal(SIGRTMIN + 2, SIG_IGN);
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR2);
    // The highest real-time signal, 64 on common Linux systems, takes bit 63 and so checks the top
    // end of the 64-bit mask.
    sigaddset(&held, SIGRTMAX);
    ::pthread_sigmask(SIG_BLOCK, &held, &before);
    // Both readings are taken while the signals are still ignored and blocked. The checks wait
    // until everything is restored, so a failed assertion that leaves the test early can't leave
    // the signals changed.
    const auto read = detail::signal_dispositions_read();
    const detail::signal_dispositions asked = detail::signal_dispositions_asked();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::signal(SIGUSR1, SIG_DFL);
    ::signal(SIGRTMIN + 2, SIG_DFL);
    ASSERT_TRUE(read.has_value());
    // Covers every signal in both masks, including what the test process inherited; the checks
    // below make sure that the two don't agree merely by both missing the signals set here.
    EXPECT_EQ(*read, asked);
    // Signal n is bit n - 1: where SIGUSR1 is 10, this tests bit 9, the value 512. The shifted 1
    // must be 64 bits wide, as the real-time signals lie beyond bit 31.
    EXPECT_NE(asked.ignored & (std::uint64_t{1} << (SIGUSR1 - 1)), 0u);
    EXPECT_NE(asked.ignored & (std::uint64_t{1} << (SIGRTMIN + 2 - 1)), 0u);
    EXPECT_NE(asked.blocked & (std::uint64_t{1} << (SIGRTMAX - 1)), 0u);
    EXPECT_NE(asked.blocked & (std::uint64_t{1} << (SIGUSR2 - 1)), 0u);
}
