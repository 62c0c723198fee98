#include "ze/pm/workspace/command_sandboxes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/process/interruption.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/workspace/command_starter.hpp"

namespace fs = std::filesystem;
using ze::pm::command_sandboxes;
using ze::pm::command_starter;
using ze::pm::confinement;
using ze::pm::process_options;
using ze::pm::process_result;
using ze::pm::process_runner;
using ze::test::scoped_environment;
using ze::test::scratch_directory;

namespace {

// The processes whose command line holds the word, on the whole machine.
std::vector<pid_t> processes_with(const std::string& word) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text = ze::test::proc_text(entry.path() / "cmdline");
        for (char& c : text) c = c == '\0' ? ' ' : c;
        if (text.find(word) != std::string::npos && static_cast<pid_t>(std::stol(name)) != ::getpid()) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// Whether the processes holding the word are all gone, waiting far longer than a loaded
// machine needs.
bool all_end(const std::string& word) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!processes_with(word).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Kills what holds the word when the test leaves, failing or not: a command still
// running would keep the test waiting on its future for ever.
struct ends_at_exit {
    std::string word;
    ~ends_at_exit() {
        for (const pid_t id : processes_with(word)) ::kill(id, SIGKILL);
    }
};

// A word no other test's process holds.
std::string unique_word(const char* what) {
    return std::string(what) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

class SharedSandboxes : public ::testing::Test {
protected:
    void SetUp() override {
        PELK_REQUIRE(process_runner::confinement_unavailable_reason().empty(),
                     "bubblewrap confinement: " + process_runner::confinement_unavailable_reason());
        PELK_REQUIRE(fs::exists(starter), "pelk built (the shared sandboxes' starter)");
        command_sandboxes::starter_program() = starter;
        writable = dir.path() / "writable";
        fs::create_directories(writable);
    }
    void TearDown() override { command_sandboxes::starter_program().clear(); }

    process_options options_for(const fs::path& place, command_sandboxes* shared) const {
        process_options options;
        options.working_directory = place;
        options.confinement = confinement{{place}, {}};
        options.sandboxes = shared;
        return options;
    }
    process_result in(command_sandboxes& shared, const std::string& script) const {
        return process_runner::run({"/bin/sh", "-c", script}, options_for(writable, &shared));
    }

    const fs::path starter = PELK_BINARY_DIR "/pelk";
    scoped_environment mode{"PELK_CONFINEMENT", "required"};
    scoped_environment extra{"PELK_CONFINEMENT_READABLE", nullptr};
    scratch_directory dir{"pelk-sandboxes"};
    fs::path writable;
};

// What a command sees and gets back is the same in a shared sandbox as in one of its
// own: statuses, both outputs, bubblewrap's and env's own failures, and the process it
// runs as (user, capabilities, signals), its mounts, environment and directories.
TEST_F(SharedSandboxes, ACommandFindsWhatItWouldInASandboxOfItsOwn) {
    const fs::path hidden = dir.path() / "hidden";
    ze::test::write_file(writable / "tool", "#!/bin/sh\necho tool in \"$(pwd)\" \"$@\"\n", fs::perms(0755));
    ze::test::write_file(writable / "plain", "#!/bin/sh\necho never\n", fs::perms(0644));
    struct row {
        std::vector<std::string> argv;
        fs::path directory;
        std::vector<std::pair<std::string, std::string>> environment;
    };
    const std::string status_lines =
        "grep -E '^(Uid|Gid|Groups|Cap[A-Za-z]*|NoNewPrivs|Seccomp|SigBlk|SigIgn):' /proc/self/status";
    // Mount identities and peer groups differ from one sandbox to the next, and the
    // order of the table with them, and what lies hidden below another mount (the last
    // at each place shows); what is mounted where, how and from what may not.
    const std::string mounts =
        "awk '{ for (i = 7; $i != \"-\"; ++i); shown[$5] = $4 \" \" $5 \" \" $6 \" \" $(i+1) \" \" $(i+2) \" \" $(i+3) }"
        " END { for (place in shown) print shown[place] }' /proc/self/mountinfo | sort";
    const row rows[] = {
        {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, writable, {}},
        {{"/bin/sh", "-c", "echo partial; kill -SEGV $$"}, writable, {}},
        {{"/bin/sh", "-c", "pwd; echo \"$PWD\"; ls -A /tmp; env | sort"}, writable, {}},
        {{"/bin/sh", "-c", "pwd; echo \"$PWD\""}, {}, {}},
        // A shell sets PWD anew; these print it as they got it.
        {{"printenv", "PWD"}, {}, {}},
        {{"env"}, writable, {}},
        {{"/bin/sh", "-c", "pwd; echo \"$PWD $A $B\"; env | sort"}, writable, {{"A", "1"}, {"B", "x y"}, {"A", "2"}}},
        {{"/bin/sh", "-c", "echo \"$PATH\""}, {}, {{"PATH", "/usr/bin:/bin"}}},
        {{"true"}, writable, {{"PATH", dir.path().string()}}},
        {{"/bin/sh", "-c", status_lines}, writable, {}},
        {{"/bin/sh", "-c", mounts}, writable, {}},
        {{"./tool", "a b"}, writable, {}},
        {{"./plain"}, writable, {}},
        {{"PELK_SET=1", "/bin/sh", "-c", "echo $PELK_SET"}, writable, {}},
        {{"-i"}, writable, {}},
        {{"pelk-no-such-program"}, {}, {}},
        {{"pelk-no-such-program"}, writable, {}},
        {{"/bin/sh", "-c", "echo never"}, hidden, {}},
        {{"/bin/sh", "-c", "cat /proc/net/dev | wc -l; ls /root /home 2>&1 | wc -l"}, writable, {}},
    };
    // Bubblewrap starts a command in our directory when the sandbox shows it, else in
    // HOME when it does, else in "/", and says which in PWD, whatever PWD said before.
    const fs::path ours = fs::current_path();
    struct place {
        fs::path directory;
        std::string home;
    };
    const place places[] = {{ours, "/nowhere"}, {ours, writable.string()}, {writable, "/nowhere"}};
    command_sandboxes shared;
    for (const place& p : places) {
        scoped_environment home("HOME", p.home.c_str());
        scoped_environment pwd("PWD", "/not/where/we/are");
        fs::current_path(p.directory);
        for (const row& r : rows) {
            process_options options = options_for(writable, nullptr);
            options.working_directory = r.directory;
            options.environment = r.environment;
            const process_result own = process_runner::run(r.argv, options);
            options.sandboxes = &shared;
            const process_result in_shared = process_runner::run(r.argv, options);
            const std::string shown =
                process_runner::join(r.argv) + " in " + r.directory.string() + " from " + p.directory.string();
            EXPECT_EQ(in_shared.status, own.status) << shown;
            EXPECT_EQ(in_shared.out, own.out) << shown;
            EXPECT_EQ(in_shared.err, own.err) << shown;
        }
        fs::current_path(ours);
    }
    // Neither holds a capability, whoever runs pelk (uid 0 too).
    for (command_sandboxes* where : {&shared, static_cast<command_sandboxes*>(nullptr)}) {
        const process_result capabilities = process_runner::run(
            {"/bin/sh", "-c", "grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' /proc/self/status"}, options_for(writable, where));
        EXPECT_EQ(capabilities.out,
                  "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
                  "CapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\n")
            << (where != nullptr ? "shared" : "own");
    }
}

// Commands with the same binds share a sandbox; commands with other binds get one of
// their own and never see the first ones' directories, nor do they see theirs.
TEST_F(SharedSandboxes, OneSandboxForEachSetOfBinds) {
    const fs::path other = dir.path() / "other";
    fs::create_directories(other);
    command_sandboxes shared;
    const auto namespace_of = [&](const fs::path& place) {
        const auto result =
            process_runner::run({"readlink", "/proc/self/ns/net"}, options_for(place, &shared));
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    };
    const std::string first = namespace_of(writable);
    EXPECT_EQ(namespace_of(writable), first);
    const std::string second = namespace_of(other);
    EXPECT_NE(second, first);
    EXPECT_EQ(namespace_of(other), second);

    const auto sees = [&](const fs::path& place, const fs::path& seen) {
        return process_runner::run({"test", "-e", seen.string()}, options_for(place, &shared)).status == 0;
    };
    EXPECT_TRUE(sees(writable, writable));
    EXPECT_FALSE(sees(writable, other));
    EXPECT_FALSE(sees(other, writable));

    // A directory made anew is bound anew: what a command writes lands in it.
    fs::remove_all(writable);
    fs::create_directories(writable);
    EXPECT_NE(namespace_of(writable), first);
    EXPECT_EQ(in(shared, "echo made > made.txt").status, 0);
    EXPECT_TRUE(fs::exists(writable / "made.txt"));
}

// No more than `kept` sandboxes run at once: the least recently used idle one ends.
TEST_F(SharedSandboxes, OnlySoManySandboxesKeepRunning) {
    const auto ours = [] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = ze::test::proc_text(entry.path() / "stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos || stat.find("(bwrap)") == std::string::npos) continue;
            count += std::stol(stat.substr(close + 4)) == ::getpid();
        }
        return count;
    };
    command_sandboxes shared;
    for (std::size_t i = 0; i < command_sandboxes::kept + 3; ++i) {
        const fs::path place = dir.path() / std::to_string(i);
        fs::create_directories(place);
        const auto result = process_runner::run({"true"}, options_for(place, &shared));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_LE(ours(), command_sandboxes::kept);
    }
}

// When no sandbox can be shared (no starter, or a program that is none), each command
// gets one of its own, as before.
TEST_F(SharedSandboxes, WithoutAStarterEachCommandGetsASandbox) {
    for (const char* program : {"/nonexistent/pelk", "/bin/true"}) {
        command_sandboxes::starter_program() = program;
        command_sandboxes shared;
        for (int i = 0; i < 2; ++i) {
            const auto result = in(shared, "readlink /proc/self/ns/pid; echo err >&2; exit 5");
            EXPECT_EQ(result.status, 5) << program;
            EXPECT_EQ(result.err, "err\n") << program;
            EXPECT_EQ(result.out.rfind("pid:[", 0), 0u) << program << result.out;
        }
    }
}

TEST_F(SharedSandboxes, CommandsRunningTogetherKeepTheirOwnStatusAndOutput) {
    command_sandboxes shared;
    std::vector<std::future<process_result>> running;
    for (int i = 0; i < 16; ++i) {
        running.push_back(std::async(std::launch::async, [&, i] {
            return in(shared, "sleep 0.$((RANDOM % 3)) 2>/dev/null; printf 'out %s' " + std::to_string(i) +
                                  "; printf 'err %s' " + std::to_string(i) + " >&2; exit " + std::to_string(i));
        }));
    }
    for (int i = 0; i < 16; ++i) {
        const process_result result = running[i].get();
        EXPECT_EQ(result.status, i);
        EXPECT_EQ(result.out, "out " + std::to_string(i));
        EXPECT_EQ(result.err, "err " + std::to_string(i));
    }
}

// Starts overlap in the starter: a command that ends, or fails to execute, before the
// starter has read how its start went is still told as started and ended with its own
// status, or as not executed, and never as another's.
TEST_F(SharedSandboxes, CommandsThatEndAsSoonAsTheyStartKeepTheirOwnStatus) {
    command_sandboxes shared;
    const process_result missing_alone =
        process_runner::run({"pelk-no-such-program"}, options_for(writable, nullptr));
    std::vector<std::future<process_result>> running;
    for (int i = 0; i < 48; ++i) {
        running.push_back(std::async(std::launch::async, [&, i] {
            if (i % 4 == 3) return process_runner::run({"pelk-no-such-program"}, options_for(writable, &shared));
            return process_runner::run({"/bin/sh", "-c", "exit " + std::to_string(i)}, options_for(writable, &shared));
        }));
    }
    for (int i = 0; i < 48; ++i) {
        const process_result result = running[i].get();
        if (i % 4 == 3) {
            EXPECT_EQ(result.status, missing_alone.status) << i;
            EXPECT_EQ(result.err, missing_alone.err) << i;
        } else {
            EXPECT_EQ(result.status, i) << result.err;
        }
    }
}

// The sandbox's bubblewrap starts as any child does, whatever thread starts it: with the
// signals the program started with, not a thread's blocked ones, which would keep an
// interruption's SIGTERM from reaching it.
TEST_F(SharedSandboxes, TheSandboxStartsWithTheSignalsTheProgramStartedWith) {
    std::promise<std::vector<std::string>> masks;
    std::thread blocked([&] {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        command_sandboxes shared;
        EXPECT_EQ(in(shared, "exit 0").status, 0);
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string status = ze::test::proc_text(entry.path() / "status");
            if (status.find("Name:\tbwrap\n") == std::string::npos) continue;
            if (status.find("\nPPid:\t" + std::to_string(::getpid()) + "\n") == std::string::npos) continue;
            const auto at = status.find("\nSigBlk:\t");
            if (at != std::string::npos) found.push_back(status.substr(at + 9, 16));
        }
        masks.set_value(found);
    });
    blocked.join();
    const std::vector<std::string> found = masks.get_future().get();
    ASSERT_EQ(found.size(), 1u) << "one sandbox, our child";
    // Bubblewrap blocks SIGCHLD itself; the signals blocked above must not be.
    const unsigned long long mask = std::stoull(found[0], nullptr, 16);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) EXPECT_EQ(mask >> (signal - 1) & 1, 0u) << found[0];
}

// A command's own sandbox ended with it, and whatever it had started with it: so does
// the rest of its session in a shared one. What left the session ends with the sandbox.
TEST_F(SharedSandboxes, WhatACommandLeavesRunningEndsWithIt) {
    const std::string stays = unique_word("pelk-left-running");
    const std::string escapes = unique_word("pelk-left-session");
    {
        command_sandboxes shared;
        const auto result = in(shared, "sh -c 'sleep 1000; : " + stays + "' >/dev/null 2>&1 & "
                                       "setsid sh -c 'sleep 1000; : " + escapes + "' >/dev/null 2>&1 & echo started");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "started\n");
        EXPECT_TRUE(all_end(stays));
    }
    EXPECT_TRUE(all_end(escapes));
}

// SIGINT and SIGTERM in an interruptible operation end its commands, as they end the
// sandbox of each command of its own: the command reports bubblewrap's status.
TEST_F(SharedSandboxes, AnInterruptionEndsTheCommandsInTheSandbox) {
    for (const int signal : {SIGTERM, SIGINT}) {
        const std::string word = unique_word("pelk-interrupted");
        command_sandboxes shared;
        std::future<process_result> running;
        const ends_at_exit cleanup{word};
        {
            const ze::core::process::interruption::scope scope;
            running = std::async(std::launch::async, [&] {
                return in(shared, "touch started; sleep 1000; : " + word);
            });
            for (int i = 0; i < 2400 && !fs::exists(writable / "started"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            ASSERT_TRUE(fs::exists(writable / "started"));
            ::kill(::getpid(), signal);
            ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        }
        EXPECT_EQ(running.get().status, 128 + SIGTERM) << signal;
        EXPECT_TRUE(all_end(word));
        fs::remove(writable / "started");
    }
}

// The starter that a signal ends (or that ends on its own) ends what it started; the
// next command gets a new sandbox.
TEST_F(SharedSandboxes, AStarterThatGoesTakesItsCommandsAlong) {
    const std::string word = unique_word("pelk-starter-gone");
    command_sandboxes shared;
    ASSERT_EQ(in(shared, "true").status, 0);
    std::future<process_result> running =
        std::async(std::launch::async, [&] { return in(shared, "touch started; sleep 1000; : " + word); });
    const ends_at_exit cleanup{word};
    for (int i = 0; i < 2400 && !fs::exists(writable / "started"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(fs::exists(writable / "started"));
    // Until sleep is executed, the shell's fork for it bears the shell's command line too.
    std::vector<pid_t> sleeping = processes_with(word);
    for (int i = 0; i < 2400 && sleeping.size() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        sleeping = processes_with(word);
    }
    ASSERT_EQ(sleeping.size(), 1u);
    // The command's parent is the first process of its namespaces, whose parent is the
    // starter (env became the shell).
    const auto parent_of = [](pid_t child) {
        const std::string stat = ze::test::proc_text("/proc/" + std::to_string(child) + "/stat");
        if (stat.rfind(')') == std::string::npos) return pid_t{0};
        return static_cast<pid_t>(std::stol(stat.substr(stat.rfind(')') + 4)));
    };
    const pid_t starter = parent_of(parent_of(sleeping.front()));
    ASSERT_GT(starter, 0) << "the command ended too soon";
    ::kill(starter, SIGTERM);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(running.get().status, 128 + SIGTERM);
    EXPECT_TRUE(all_end(word));
    EXPECT_EQ(in(shared, "echo again").out, "again\n");
}

TEST(CommandStarterRequest, RoundTripsAndRefusesWhatIsMalformed) {
    command_starter::request request;
    request.directory = "/w d";
    request.argv = {"env", "-C", "/w", "cc", "", "x y"};
    request.environment = {"A=1", "EMPTY="};
    const std::string bytes = request.encode();
    EXPECT_EQ(command_starter::request::encoded_size(bytes), bytes.size());
    EXPECT_EQ(command_starter::request::encoded_size(bytes.substr(0, 3)), std::nullopt);
    const auto back = command_starter::request::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->directory, request.directory);
    EXPECT_EQ(back->argv, request.argv);
    EXPECT_EQ(back->environment, request.environment);

    const auto with_counts = [](std::uint32_t words, std::uint32_t entries, const std::string& texts) {
        std::string payload;
        for (std::uint32_t value : {words, entries}) {
            for (int i = 0; i < 4; ++i) payload += static_cast<char>((value >> (8 * i)) & 0xff);
        }
        payload += texts;
        std::string bytes;
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
        return bytes + payload;
    };
    EXPECT_TRUE(command_starter::request::decode(with_counts(1, 0, std::string("/\0sh\0", 5))));
    const std::string malformed[] = {
        "",
        bytes.substr(0, bytes.size() - 1),
        bytes + "x",
        with_counts(0, 0, std::string("/\0", 2)),                 // nothing to run
        with_counts(2, 0, std::string("/\0sh\0", 5)),             // a word missing
        with_counts(1, 0, std::string("/\0sh", 4)),               // no end to the word
        with_counts(1, 1, std::string("/\0sh\0", 5)),             // an entry missing
        with_counts(1, 0, std::string("/\0sh\0extra\0", 11)),     // bytes left over
        with_counts(0xffffffff, 0, std::string("/\0sh\0", 5)),    // more words than bytes
        with_counts(1, 0xffffffff, std::string("/\0sh\0", 5)),
    };
    for (const auto& each : malformed) EXPECT_EQ(command_starter::request::decode(each), std::nullopt) << each.size();
}

}  // namespace
