#include "core/process/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process/interruption.hpp"
#include "core/process/process_status.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/scratch_directory.hpp"

namespace fs = std::filesystem;
namespace process = ze::core::process;

namespace {

// A field of /proc/self/status as the child reads it, in hexadecimal.
std::uint64_t status_field(const std::string& status, const std::string& name) {
    const auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) return ~std::uint64_t{0};
    return std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

constexpr std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// The child's pid and process group, as it reads them from /proc/self/stat.
std::pair<long, long> pid_and_group(bool terminal = false, bool transaction = false) {
    process::options how;
    how.terminal = terminal;
    how.transaction = transaction;
    const auto stat = process::run_captured("/bin/cat", {"cat", "/proc/self/stat"}, how);
    std::istringstream in(stat.out.substr(stat.out.rfind(')') + 1));
    long pid = std::stol(stat.out);
    char state = 0;
    long parent = 0;
    long group = 0;
    in >> state >> parent >> group;
    return {pid, group};
}

// Runs the body in a child process in a session of its own (so without a controlling
// terminal) and returns its exit status, or -1.
int in_own_session(const std::function<int()>& body) {
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::setsid();
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(helper, &status, 0) != helper || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool eventually_ended(const std::vector<pid_t>& pids) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        bool all = true;
        for (const pid_t pid : pids) all = all && ze::test::process_ended(pid);
        if (all) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Whatever a thread of ours blocked and whatever we handle or ignore since we started,
// the program starts with the signals as we did: none caught, none of those blocked or
// ignored (a program that does not expect a blocked SIGTERM never ends by it).
TEST(ChildLaunch, TheProgramStartsWithTheSignalsWeStartedWith) {
    struct sigaction handled {}, ignored {}, before_usr1 {}, before_usr2 {};
    handled.sa_handler = [](int) {};
    ignored.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &handled, &before_usr1);
    ::sigaction(SIGUSR2, &ignored, &before_usr2);
    std::string status;
    std::thread starter([&status] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        status = process::run_captured("/bin/cat", {"cat", "/proc/self/status"}).out;
    });
    starter.join();
    ::sigaction(SIGUSR1, &before_usr1, nullptr);
    ::sigaction(SIGUSR2, &before_usr2, nullptr);
    EXPECT_EQ(status_field(status, "SigCgt"), 0u) << status;
    EXPECT_EQ(status_field(status, "SigBlk") & (bit(SIGTERM) | bit(SIGINT)), 0u) << status;
    EXPECT_EQ(status_field(status, "SigIgn") & bit(SIGUSR2), 0u) << status;
}

// Makes a pseudo-terminal our controlling terminal, our group its foreground (we lead a
// session without one); the terminal's descriptor, or -1.
int take_a_terminal() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
    const int slave = ::open(::ptsname(master), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::tcsetpgrp(slave, ::getpgrp()) != 0) return -1;
    return slave;
}

// In a forked child: a session of its own, with a terminal of its own when asked; the
// terminal, or -1. A child that can't have one ends with 1.
int session_of_its_own(bool at_a_terminal) {
    ::setsid();
    const int terminal = at_a_terminal ? take_a_terminal() : -1;
    if (at_a_terminal && terminal < 0) ::_exit(1);
    return terminal;
}

// In a forked child of that session: a process group of its own, the terminal's foreground
// group when there is one. A child that can't be ends with 1.
void foreground_group_of_its_own(int terminal) {
    ::setpgid(0, 0);
    if (terminal < 0) return;
    ::signal(SIGTTOU, SIG_IGN);
    if (::tcsetpgrp(terminal, ::getpgrp()) != 0) ::_exit(1);
    ::signal(SIGTTOU, SIG_DFL);
}

// The ids listed in the file, once it exists (empty after 20 s).
std::vector<pid_t> ids_in(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<pid_t> ids;
    std::istringstream lines(ze::test::read_file(file));
    for (pid_t pid = 0; lines >> pid;) ids.push_back(pid);
    return ids;
}

// A session of its own, at a terminal of its own or without one, whose program runs in
// the foreground group (it does not lead the session: the leader's end would hang up the
// terminal's group) and runs `body` from a thread that waits for it, as the build's
// workers do. The program's id goes to `program_id`; the session's leader stays until it
// is killed.
pid_t session_with_program(bool at_a_terminal, const fs::path& program_id, const std::function<void()>& body) {
    const pid_t session = ::fork();
    if (session == 0) {
        const int terminal = session_of_its_own(at_a_terminal);
        const pid_t program = ::fork();
        if (program == 0) {
            foreground_group_of_its_own(terminal);
            std::thread worker(body);
            worker.join();
            ::_exit(0);
        }
        ze::test::write_file(program_id.string() + ".new", std::to_string(program));
        fs::rename(program_id.string() + ".new", program_id);
        ::waitpid(program, nullptr, 0);
        ::pause();
        ::_exit(0);
    }
    return session;
}

// A child leads a group of its own, where a signal reaches what it starts in turn; under
// a terminal whose foreground is our group one that may use the terminal stays in ours,
// where the terminal's keys and job control reach it as they reach us. A package tool's
// transaction is not one of those.
TEST(ChildLaunch, AChildLeadsItsOwnGroupUnlessOursHasTheTerminal) {
    EXPECT_EQ(in_own_session([] {
                  const auto [pid, group] = pid_and_group();
                  const auto [asking_pid, asking_group] = pid_and_group(true);
                  return pid == group && asking_pid == asking_group ? 0 : 1;
              }),
              0);
    EXPECT_EQ(in_own_session([] {
                  const int slave = take_a_terminal();
                  if (slave < 0) return 11;
                  const auto [pid, group] = pid_and_group(true);
                  if (group != ::getpgrp()) return 2;
                  // One that does not use the terminal leads its own, which the guardian ends.
                  const auto [quiet_pid, quiet_group] = pid_and_group();
                  if (quiet_pid != quiet_group) return 4;
                  // So does a package tool's transaction: the terminal's keys (Ctrl-C, Ctrl-\ and
                  // the like) reach us alone, and the tool gets the one interruption it is safe against.
                  const auto [tool_pid, tool_group] = pid_and_group(false, true);
                  if (tool_pid != tool_group) return 5;
                  // Another group takes the terminal: ours is in the background of it, and
                  // children lead their own groups again.
                  const pid_t other = ::fork();
                  if (other == 0) {
                      ::setpgid(0, 0);
                      ::pause();
                      ::_exit(0);
                  }
                  ::setpgid(other, other);
                  ::signal(SIGTTOU, SIG_IGN);
                  if (::tcsetpgrp(slave, other) != 0) return 12;
                  const auto [background_pid, background_group] = pid_and_group(true);
                  ::kill(other, SIGKILL);
                  ::waitpid(other, nullptr, 0);
                  return background_pid == background_group ? 0 : 3;
              }),
              0);
}

// A program that ends normally leaves not even its guardian behind: by the time whoever
// waits for the program has it back, the guardian has ended too (what waits for us
// looks at what is left right then). A pipe carries its id out, since the program forks
// it on its first child. The program is this test program started afresh, running this
// test alone: a forked copy of the test program would end the static objects of the tests
// before it too (a thread pool's, whose threads exist only in the original), where a
// program has only its own.
TEST(ChildLaunch, TheGuardianEndsBeforeTheProgramDoes) {
    constexpr const char* as_the_program = "PELK_TEST_GUARDIAN_REPORT_TO";
    if (const char* report_to = std::getenv(as_the_program)) {
        process::run_captured("/bin/true", {"true"}, {});
        const pid_t guardian = process::child_guardian::id();
        (void)!::write(std::atoi(report_to), &guardian, sizeof guardian);
        std::exit(0);  // a normal end, with the program's static objects ended
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string only_this = "--gtest_filter=ChildLaunch.TheGuardianEndsBeforeTheProgramDoes";
    for (int round = 0; round < 5; ++round) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        std::vector<std::string> environment{std::string(as_the_program) + "=" + std::to_string(ends[1])};
        for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(only_this.c_str()), nullptr};
        const pid_t program = ::fork();
        if (program == 0) {
            ::close(ends[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execve(self.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(ends[1]);
        pid_t guardian = 0;
        ASSERT_EQ(::read(ends[0], &guardian, sizeof guardian), static_cast<ssize_t>(sizeof guardian));
        ::close(ends[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
        ASSERT_GT(guardian, 0);
        EXPECT_TRUE(::kill(guardian, 0) != 0 && errno == ESRCH) << "round " << round << ": guardian " << guardian;
    }
}

// SIGKILL of the program leaves nothing of what it started: the child gets its
// parent-death signal, and the guardian kills the child's group, with what the child
// started in it; at a terminal as without one.
TEST(ChildLaunch, WhatTheChildStartedEndsWhenTheProgramIsKilled) {
    for (const bool at_a_terminal : {false, true}) {
        SCOPED_TRACE(at_a_terminal ? "at a terminal" : "without a terminal");
        ze::test::scratch_directory dir("pelk-child-launch");
        const fs::path pids = dir.path() / "pids";
        const fs::path program_id = dir.path() / "program";
        const pid_t session = session_with_program(at_a_terminal, program_id, [&pids] {
            process::run_captured("/bin/sh", {"sh", "-c", "sleep 60 & echo $! > '" + pids.string() + ".new'; echo $$ >> '" +
                                                              pids.string() + ".new'; mv '" + pids.string() + ".new' '" +
                                                              pids.string() + "'; wait"});
        });
        ASSERT_GT(session, 0);
        const std::vector<pid_t> started = ids_in(pids);
        ASSERT_EQ(started.size(), 2u);
        const std::vector<pid_t> program = ids_in(program_id);
        ASSERT_EQ(program.size(), 1u);
        ::kill(program.front(), SIGKILL);
        EXPECT_TRUE(eventually_ended(started));
        ::kill(session, SIGKILL);
        ::waitpid(session, nullptr, 0);
        for (const pid_t pid : started) ::kill(pid, SIGKILL);
    }
}

// A program in the foreground group of a terminal it doesn't lead: the session's leader
// opens the terminal (whose master end the test keeps) and stays until the test ends it,
// so that its end hangs nothing up. The program writes its id to `program_id`, runs
// `body` in an interruption scope and exits.
struct program_at_a_terminal {
    int master = -1;
    pid_t session = -1;
    pid_t program = -1;

    program_at_a_terminal(const fs::path& program_id, const std::function<void()>& body) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        const std::string slave_name = ::ptsname(master);
        session = ::fork();
        if (session == 0) {
            ::setsid();
            const int slave = ::open(slave_name.c_str(), O_RDWR);
            if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(1);
            const pid_t child = ::fork();
            if (child == 0) {
                ::setpgid(0, 0);
                ::signal(SIGTTOU, SIG_IGN);
                if (::tcsetpgrp(slave, ::getpgrp()) != 0) ::_exit(1);
                ::signal(SIGTTOU, SIG_DFL);
                {
                    const process::interruption::scope scope;
                    body();
                }
                ::_exit(0);
            }
            ze::test::write_file(program_id.string() + ".new", std::to_string(child));
            fs::rename(program_id.string() + ".new", program_id);
            ::pause();
            ::_exit(0);
        }
    }
    ~program_at_a_terminal() {
        if (session > 0) {
            ::kill(session, SIGKILL);
            ::waitpid(session, nullptr, 0);
        }
        if (program > 0) ::kill(program, SIGKILL);
        if (master >= 0) ::close(master);
    }
    // Presses a key on the terminal.
    void press(char key) const { [[maybe_unused]] const ssize_t written = ::write(master, &key, 1); }
};

// A package tool's transaction outlives the program that started it: killed (SIGKILL),
// the program leaves it SIGINT, which it finishes its transaction on, never SIGKILL; at a
// terminal (its parent-death signal) as without one (the guardian's). The tool alone gets
// it: its maintainer script, in its group with SIGINT's default action, finishes its work,
// and writes its output without dying of a pipe that lost its reader (rpm gives its
// scriptlets SIGPIPE's default action back).
TEST(ChildLaunch, ATransactionIsInterruptedNotKilledWhenTheProgramIsKilled) {
    // Nor does the end of the reader of its output end it, when it writes.
    process::options transaction;
    transaction.transaction = true;
    const std::string status = process::run_captured("/bin/cat", {"cat", "/proc/self/status"}, transaction).out;
    EXPECT_EQ(status_field(status, "SigIgn") & bit(SIGPIPE), bit(SIGPIPE)) << status;
    for (const bool at_a_terminal : {false, true}) {
        SCOPED_TRACE(at_a_terminal ? "at a terminal" : "without a terminal");
        ze::test::scratch_directory dir("pelk-child-launch");
        const std::string started = (dir.path() / "started").string();
        const std::string finished = (dir.path() / "finished").string();
        const std::string go = (dir.path() / "go").string();
        const std::string script_done = (dir.path() / "script").string();
        const fs::path program_id = dir.path() / "program";
        const fs::path guardian_id = dir.path() / "guardian";
        // The script names the tool (its parent) once it runs: interrupted before it has
        // started, the tool would only run its trap.
        const std::string script = "echo $PPID > \"" + started + ".new\"; mv \"" + started + ".new\" \"" + started +
                                   "\"; until [ -e \"" + go + "\" ]; do sleep 0.02; done; echo to the output; echo " +
                                   "written > \"" + script_done + "\"";
        const std::string tool = "trap 'echo interrupted > \"" + finished + ".new\"; mv \"" + finished + ".new\" \"" +
                                 finished + "\"; exit 0' INT; env --default-signal=PIPE sh -c '" + script +
                                 "'; while :; do sleep 0.05; done";
        const pid_t session = session_with_program(at_a_terminal, program_id, [&tool, &guardian_id] {
            process::run_captured("/bin/true", {"true"});
            ze::test::write_file(guardian_id.string() + ".new", std::to_string(process::child_guardian::id()));
            fs::rename(guardian_id.string() + ".new", guardian_id);
            process::options how;
            how.transaction = true;
            process::run_captured("/bin/sh", {"sh", "-c", tool}, how);
        });
        ASSERT_GT(session, 0);
        const std::vector<pid_t> tool_id = ids_in(started);
        const std::vector<pid_t> program = ids_in(program_id);
        const std::vector<pid_t> guardian = ids_in(guardian_id);
        ASSERT_EQ(tool_id.size(), 1u);
        ASSERT_EQ(program.size(), 1u);
        ASSERT_EQ(guardian.size(), 1u);
        ::kill(program.front(), SIGKILL);
        // Once both have gone, whatever they send on our end has been sent.
        EXPECT_TRUE(eventually_ended({program.front(), guardian.front()}));
        ze::test::write_file(go, "");
        ids_in(finished);  // waits for it
        EXPECT_EQ(ze::test::read_file(finished), "interrupted\n");
        // The tool's shell may run its trap before or after its script ends: the script's
        // work is waited for, however late it comes.
        EXPECT_EQ(ze::test::read_file_once_it_holds(script_done, "written\n", 0, std::chrono::seconds(60)), "written\n");
        EXPECT_TRUE(eventually_ended(tool_id));
        ::kill(session, SIGKILL);
        ::waitpid(session, nullptr, 0);
        ::kill(tool_id.front(), SIGKILL);
    }
}

// A transaction leads a session of its own, away from our terminal and its job control,
// and ignores hang-ups, as under nohup: stopped with the program (Ctrl-Z) and left behind
// when the program is killed, it gets no SIGHUP from the kernel (which a stopped group
// orphaned in the program's session would), but the guardian's SIGINT and continuation,
// and it and its script run to their end.
TEST(ChildLaunch, ATransactionOutlivesCtrlZAndTheProgramsDeath) {
    process::options transaction;
    transaction.transaction = true;
    const std::string status = process::run_captured("/bin/cat", {"cat", "/proc/self/status"}, transaction).out;
    EXPECT_EQ(status_field(status, "SigIgn") & bit(SIGHUP), bit(SIGHUP)) << status;
    const std::string stat = process::run_captured("/bin/cat", {"cat", "/proc/self/stat"}, transaction).out;
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    long parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    EXPECT_EQ(session, std::stol(stat)) << stat;

    ze::test::scratch_directory dir("pelk-child-launch");
    const std::string started = (dir.path() / "started").string();
    const std::string finished = (dir.path() / "finished").string();
    const std::string go = (dir.path() / "go").string();
    const std::string script_done = (dir.path() / "script").string();
    // The script has SIGHUP's default action back, as a tool's scripts may.
    const std::string script = "trap - HUP; echo $PPID $$ > \"" + started + ".new\"; mv \"" + started + ".new\" \"" +
                               started + "\"; until [ -e \"" + go + "\" ]; do sleep 0.02; done; echo written > \"" +
                               script_done + "\"";
    const std::string tool = "trap 'echo interrupted > \"" + finished + ".new\"; mv \"" + finished + ".new\" \"" +
                             finished + "\"; exit 0' INT; sh -c '" + script + "'; while :; do sleep 0.05; done";
    program_at_a_terminal at(dir.path() / "program", [&tool] {
        process::options how;
        how.transaction = true;
        process::run_captured("/bin/sh", {"sh", "-c", tool}, how);
    });
    ASSERT_GT(at.session, 0);
    const std::vector<pid_t> ids = ids_in(started);
    ASSERT_EQ(ids.size(), 2u);
    const std::vector<pid_t> program = ids_in(dir.path() / "program");
    ASSERT_EQ(program.size(), 1u);
    at.press('\x1a');
    const auto stopped = [](pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ze::test::process_state(pid) != 'T') {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    ASSERT_TRUE(stopped(program.front()));
    // The tool, waiting for its script (which may be held between a vfork and an exec,
    // where a stop takes it later): its group has a stopped process.
    EXPECT_TRUE(stopped(ids.front()));
    ::kill(program.front(), SIGKILL);
    EXPECT_TRUE(eventually_ended(program));
    ze::test::write_file(go, "");
    EXPECT_EQ(ze::test::read_file_once_it_holds(script_done, "written\n", 0, std::chrono::seconds(60)), "written\n");
    ids_in(finished);  // waits for it
    EXPECT_EQ(ze::test::read_file(finished), "interrupted\n");
    EXPECT_TRUE(eventually_ended({ids.front()}));
    for (const pid_t pid : ids) ::kill(pid, SIGKILL);
}

// Ctrl-C ends a task's shell in the foreground; its background jobs, which ignore SIGINT
// as a non-interactive shell's do, end with the program too.
TEST(ChildLaunch, CtrlCEndsTheBackgroundJobsOfAForegroundShell) {
    ze::test::scratch_directory dir("pelk-child-launch");
    const fs::path jobs = dir.path() / "jobs";
    program_at_a_terminal at(dir.path() / "program", [&jobs] {
        process::options how;
        how.foreground = true;
        process::run_io("/bin/sh",
                        {"sh", "-c",
                         "sleep 301 & echo $! > '" + jobs.string() + ".new'; sleep 302 & echo $! >> '" +
                             jobs.string() + ".new'; mv '" + jobs.string() + ".new' '" + jobs.string() + "'; wait"},
                        {}, {}, {}, how);
    });
    ASSERT_GT(at.session, 0);
    const std::vector<pid_t> started = ids_in(jobs);
    ASSERT_EQ(started.size(), 2u);
    at.press('\x03');
    EXPECT_TRUE(eventually_ended(started));
    for (const pid_t pid : started) ::kill(pid, SIGKILL);
}

// Ctrl-Z stops the program with what it started, whatever group or session that is in (a
// sandbox's command has a session of its own), and they go on when it does.
TEST(ChildLaunch, CtrlZStopsTheChildrenWithTheProgram) {
    ze::test::scratch_directory dir("pelk-child-launch");
    const fs::path child = dir.path() / "child";
    program_at_a_terminal at(dir.path() / "program", [&child] {
        const std::string loop = "while :; do sleep 0.05; done";
        process::run_captured("/bin/sh", {"sh", "-c",
                                          "setsid -f sh -c 'echo $$ > \"$0\"; " + loop + "' '" + child.string() +
                                              ".own'; until [ -s '" + child.string() + ".own' ]; do sleep 0.01; done; " +
                                              "{ echo $$; cat '" + child.string() + ".own'; } > '" + child.string() +
                                              ".new'; mv '" + child.string() + ".new' '" + child.string() + "'; " + loop});
    });
    ASSERT_GT(at.session, 0);
    const std::vector<pid_t> started = ids_in(child);
    ASSERT_EQ(started.size(), 2u);
    const std::vector<pid_t> program = ids_in(dir.path() / "program");
    ASSERT_EQ(program.size(), 1u);
    at.program = program[0];
    const auto state_becomes = [](pid_t pid, char state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ze::test::process_state(pid) != state) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    // The shell starts its commands with vfork: stopped between vfork and exec, the child
    // holds its parent in the kernel (D), where no signal stops it, and where it runs
    // nothing until the child goes on.
    const auto held = [](pid_t pid) {
        const char state = ze::test::process_state(pid);
        if (state == 'T') return true;
        if (state != 'D') return false;
        bool stopped_child = false;
        process::process_status::each([&](const process::process_status& status) {
            if (status.parent == pid && status.state == 'T') stopped_child = true;
        });
        return stopped_child;
    };
    const auto becomes_held = [&held](pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!held(pid)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    at.press('\x1a');
    EXPECT_TRUE(state_becomes(program[0], 'T'));
    for (const pid_t pid : started) EXPECT_TRUE(becomes_held(pid)) << pid;
    ::kill(program[0], SIGCONT);
    EXPECT_TRUE(state_becomes(program[0], 'S'));
    // Going on, the shells sleep and wake by turns.
    for (const pid_t pid : started) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ze::test::process_state(pid) == 'T' && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_NE(ze::test::process_state(pid), 'T') << pid;
        ::kill(-pid, SIGKILL);
    }
}

// A program that can't be started, or a directory that can't be entered, is said as the
// child would say it, on the error stream, with 126; nothing is left registered.
TEST(ChildLaunch, AChildThatCannotStartIsReportedAsTheSystemSaysIt) {
    std::vector<std::string> words{"nowhere"};
    std::vector<char*> argv = process::detail::argv_of(words);
    process::child_launch request;
    request.program = "/nonexistent/program";
    request.argv = argv.data();
    const process::launched missing = process::launch(request);
    EXPECT_EQ(missing.id, -1);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_FALSE(missing.in_directory);
    request.program = "/bin/true";
    request.directory = "/nonexistent/directory";
    const process::launched elsewhere = process::launch(request);
    EXPECT_EQ(elsewhere.id, -1);
    EXPECT_EQ(elsewhere.error, ENOENT);
    EXPECT_TRUE(elsewhere.in_directory);
}

}  // namespace
