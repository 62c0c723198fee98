// pelk ends everything it started when a service manager, `timeout`, a CI runner or a
// user signals it: on SIGINT, SIGTERM and SIGHUP it ends its children with what they
// started, cleans up and exits with 128 + the signal; on SIGKILL its children end by
// themselves. Each process pelk starts carries a mark in its environment, by which the
// test finds whatever is left.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/repl/test_programs/tmux_pane.hpp"
#include "tests/e2e/e2e.hpp"
#include "tests/support/git_http_server.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/listening_peer.hpp"
#include "tests/support/program_root.hpp"
#include "tests/support/require_peer.hpp"

extern char** environ;

namespace {

using namespace pelk::e2e;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Generous: the product's own times are measured in bench/. A wait may span a build, a
// pack and an install on a loaded machine; it ends as soon as what it waits for holds.
constexpr auto patience = std::chrono::seconds(120);
// How long a run that may have finished before a poll saw it at work is watched before it
// is made again.
constexpr auto retry_patience = std::chrono::seconds(30);

// pelk started as a service manager or a CI runner starts it: a session of its own,
// no terminal, its output in files.
class started_pelk {
public:
    // With `input`, the standard input is that file; otherwise /dev/null.
    started_pelk(const std::vector<std::string>& arguments, const run_options& options, const fs::path& output,
                 const fs::path& input = "/dev/null") {
        std::vector<std::string> words{(prefix() / "bin" / "pelk").string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool dropped = options.set.count(name) != 0;
            for (const auto& unset : options.unset) dropped = dropped || unset == name;
            if (!dropped) environment.push_back(text);
        }
        for (const auto& [name, value] : options.set) environment.push_back(name + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string out = (output / "out").string(), err = (output / "err").string(), in = input.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const int null = ::open(in.c_str(), O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(null, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (::chdir(options.directory.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        err_path_ = err;
    }
    ~started_pelk() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    started_pelk(const started_pelk&) = delete;
    started_pelk& operator=(const started_pelk&) = delete;

    pid_t pid() const { return pid_; }
    std::string err() const { return read_file(err_path_); }
    // Whether pelk has ended, leaving it to wait() to collect.
    bool ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    // The exit status as a shell reports it, or -1 when pelk did not end in time.
    int wait() {
        const auto deadline = clock_type::now() + patience;
        int status = 0;
        while (clock_type::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    fs::path err_path_;
};

// Whether something holds once a poll finds it, within `patience`. Polled often: an
// optimised pelk packs 64 MiB in a few tens of milliseconds.
template <class Condition>
bool eventually(Condition condition, clock_type::duration limit = patience) {
    const auto deadline = clock_type::now() + limit;
    while (!condition()) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::size_t entries(const fs::path& directory) {
    std::error_code ignored;
    std::size_t count = 0;
    for (fs::directory_iterator it(directory, ignored), end; it != end; it.increment(ignored)) ++count;
    return count;
}

void executable(const fs::path& path, const std::string& text) {
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// What pelk is doing when the signal comes.
struct situation {
    const char* name;
    std::vector<std::string> command;
    const char* confinement;  // PELK_CONFINEMENT
    std::size_t started;      // processes that have begun their long work by then
    const char* input;        // lines for the shell, for `repl`; nullptr: none
};

void PrintTo(const situation& s, std::ostream* out) { *out << s.name; }

// A workspace where every long step writes a file into "started" and then sleeps: a
// compiler wrapper (the toolchain "slow"), a test, a task and the archiver a pacman
// package is made with (on PATH before the real one).
class ending : public testing::TestWithParam<situation> {
protected:
    void SetUp() override {
        project_ = work_.path() / "project";
        started_ = project_ / "started";
        const std::string started = started_.string();
        write_file(project_ / "package.json",
                   R"({"schema": 6, "tests": ["tests/unit"], "target": {"name": "app", "version": "1.0.0",
                       "type": "executable", "sources": ["a.cpp", "b.cpp", "main.cpp"]},
                       "tasks": {"nap": "touch ')" + started + R"(/task'; sleep 60"}})" "\n");
        write_file(project_ / "a.cpp", "int a() { return 1; }\n");
        write_file(project_ / "b.cpp", "int b() { return 2; }\n");
        write_file(project_ / "main.cpp", "int main() { return 0; }\n");
        write_file(project_ / "tests/unit/package.json",
                   R"({"schema": 6, "target": {"name": "unit", "version": "1.0.0", "type": "executable",
                       "sources": ["unit.cpp"]}})" "\n");
        write_file(project_ / "tests/unit/unit.cpp", "#include <fstream>\n#include <unistd.h>\nint main() { std::ofstream(\"" +
                                                         started + "/test\") << 1; sleep(60); }\n");
        // Inside the project, where a confined compile sees it.
        // Each confined compile is process 2 of a namespace of its own: mktemp names it.
        executable(project_ / "slowcc",
                   "#!/bin/sh\nmktemp '" + started + "/compile.XXXXXX' > /dev/null\nsleep 60\nexec c++ \"$@\"\n");
        write_toolchain_compiled_by(work_.path() / "toolchains", "slow", project_ / "slowcc");
        executable(work_.path() / "bin/bsdtar", "#!/bin/sh\ntouch '" + started + "/pack'\nsleep 60\n");
        executable(work_.path() / "bin/pacman", "#!/bin/sh\nexit 0\n");
        options_ = project_run(project_);
        options_.set["pelk_BUILD_EXTRA_MODULES_PATH"] = (work_.path() / "toolchains").string();
        options_.set["PATH"] = (work_.path() / "bin").string() + ":" + std::getenv("PATH");
        options_.set["PELK_BUILD_JOBS"] = "4";
    }

    temp_dir work_;
    fs::path project_;
    fs::path started_;
    run_options options_;
};

TEST_P(ending, every_process_pelk_started_ends_with_it) {
    const situation& s = GetParam();
    if (std::string(s.confinement) == "required") {
        PELK_REQUIRE_PEER(run({"bwrap", "--unshare-user", "--unshare-net", "--ro-bind", "/", "/", "true"}).status == 0,
                          "bubblewrap that can make namespaces");
    }
    // The steps before the one that is signalled, done once: the package's build, and the
    // tests project's for the run of its test.
    ASSERT_EQ(run_pelk({"build"}, options_).status, 0);
    if (std::string(s.name) == "test while a test runs") {
        ASSERT_EQ(run_pelk({"build", "tests/unit"}, options_).status, 0);
    }
    std::mt19937_64 random(std::random_device{}());
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        fs::remove_all(started_);
        fs::create_directories(started_);
        const std::string mark = "PELK_E2E_MARK=" + std::to_string(random());
        run_options options = options_;
        options.set["PELK_CONFINEMENT"] = s.confinement;
        options.set[mark.substr(0, mark.find('='))] = mark.substr(mark.find('=') + 1);
        fs::path input = "/dev/null";
        if (s.input != nullptr) {
            // The shell ignores SIGINT sent to it alone while a line runs, as a shell does.
            if (signal == SIGINT) continue;
            input = work_.path() / "lines";
            write_file(input, s.input);
        }
        started_pelk pelk(s.command, options, work_.path(), input);
        ASSERT_TRUE(eventually([&] { return entries(started_) >= s.started; })) << pelk.err();
        ::kill(pelk.pid(), signal);
        EXPECT_EQ(pelk.wait(), 128 + signal) << pelk.err();
        if (signal != SIGKILL && s.input == nullptr) {
            // The steps the signal cut are not failures: one line says why pelk stopped.
            const std::string err = pelk.err();
            EXPECT_EQ(err.find("Failed to build"), std::string::npos) << err;
            EXPECT_NE(err.find(std::string("Interrupted by SIG") + ::sigabbrev_np(signal)), std::string::npos) << err;
        }
        std::vector<std::string> left;
        EXPECT_TRUE(eventually([&] { return (left = ze::test::processes_carrying(mark)).empty(); })) << testing::PrintToString(left);
        // Nothing of pelk's own half-written under a final name; its temporaries go too
        // when it could clean up.
        for (const auto& entry : fs::recursive_directory_iterator(project_ / ".pelk")) {
            const std::string name = entry.path().filename().string();
            if (signal != SIGKILL) {
                EXPECT_EQ(name.find(".tmp."), std::string::npos) << entry.path();
            }
            EXPECT_FALSE(name.starts_with("app-1.0.0-1")) << entry.path();
        }
    }
}

const situation situations[] = {
    {"build while compiling", {"build", "--toolchain", "slow", "--force"}, "", 3, nullptr},
    {"build while compiling unconfined", {"build", "--toolchain", "slow", "--force"}, "off", 3, nullptr},
    {"test while compiling", {"test", "--toolchain", "slow", "--force"}, "", 3, nullptr},
    {"test while a test runs", {"test"}, "", 1, nullptr},
    {"run of a long task", {"run", "nap"}, "", 1, nullptr},
    {"pack", {"pack", "--package-manager", "pacman"}, "", 1, nullptr},
    {"shell running a long task", {"repl"}, "", 1, "run nap\n"},
};

INSTANTIATE_TEST_SUITE_P(signals, ending, testing::ValuesIn(situations),
                         [](const testing::TestParamInfo<situation>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) c = c == ' ' ? '_' : c;
                             return name;
                         });

// How often the line says pelk was interrupted.
std::size_t interrupted_lines(const std::string& err) {
    std::size_t count = 0;
    for (std::size_t at = err.find("Interrupted by SIG"); at != std::string::npos; at = err.find("Interrupted by SIG", at + 1))
        ++count;
    return count;
}

// Whether a client holds a connection to the port on 127.0.0.1 (the server's own side,
// which names the port as its local one, does not count).
bool connected_to(std::uint16_t port) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (remote.ends_with(wanted) && state == "01") return true;
    }
    return false;
}

// connected_to, looked at no more than every 20 ms: each look walks the kernel's whole
// table of connections (1.6 ms of a core here, however few there are), and the plans'
// conditions are polled every millisecond, which took a core from the pelk polled for. The
// connection, once made, stays (its server never answers), so a later look finds it too.
std::function<bool()> connection_to(std::uint16_t port) {
    return [port, next = std::chrono::steady_clock::time_point{}]() mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now < next) return false;
        next = now + std::chrono::milliseconds(20);
        return connected_to(port);
    };
}

// What pelk works on when a signal lands in its own work, with no child of its own
// running to be ended: the command, its environment, when it is in that work, and
// whether it unwound from there (its partial output gone) rather than being cut off.
struct own_work_plan {
    std::vector<std::string> command;
    run_options options;
    std::function<bool()> in_work;
    std::function<bool()> unwound = [] { return true; };
    std::shared_ptr<void> peers;  // servers that live as long as the plan
};

struct own_work {
    const char* name;
    std::function<own_work_plan(const fs::path& work)> plan;
    bool (*available)() = [] { return true; };
    const char* needs = "";
};

void PrintTo(const own_work& w, std::ostream* out) { *out << w.name; }

class ending_in_own_work : public testing::TestWithParam<own_work> {};

// A fetch of a dependency from a git http-backend that takes its time to answer, once
// the checkout is laid out and pelk waits for the server.
own_work_plan slow_git_fetch(const fs::path& work) {
    const fs::path http = work / "http";
    executable(work / "slow-backend", "#!/bin/sh\nsleep 20\nexec /usr/lib/git-core/git-http-backend\n");
    auto server = std::make_shared<ze::test::git_http_server>(
        http, ze::test::git_http_server::backend(http, "slow", "      fastcgi_param HTTP_GIT_PROTOCOL $http_git_protocol;\n",
                                                 (work / "slow-backend").string()));
    const fs::path source = work / "dep";
    write_file(source / "package.json", R"({"schema": 6, "target": {"name": "dep", "type": "static-library", "sources": ["dep.cpp"]}})" "\n");
    write_file(source / "dep.cpp", "int dep() { return 7; }\n");
    const std::string git = "git -c init.defaultBranch=main -c user.name=t -c user.email=t@t ";
    run_options in_source;
    in_source.directory = source;
    const run_result made = run({"sh", "-c", git + "init -q && " + git + "add -A && " + git + "commit -q -m one && " +
                                                 git + "clone -q --bare . '" + (server->repositories() / "dep.git").string() + "'"},
                                in_source);
    EXPECT_EQ(made.status, 0) << made.err;
    const fs::path project = work / "app";
    write_file(project / "main.cpp", "int main() { return 0; }\n");
    write_file(project / "package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable", "sources": ["main.cpp"],
        "dependencies": [{"name": "dep", "repository": ")" + server->url("/slow/dep.git") + R"(", "revision": "main"}]}})" "\n");
    const fs::path partial = project / ".pelk/sources/dep.partial";
    own_work_plan plan;
    plan.command = {"fetch"};
    plan.options = project_run(project);
    plan.in_work = [partial, connected = connection_to(server->port())] { return fs::exists(partial) && connected(); };
    plan.unwound = [partial] { return !fs::exists(partial); };
    plan.peers = server;
    return plan;
}

// A publish to a `pelk serve` that has stopped answering (it is stopped, by its PID).
own_work_plan publish_to_stopped_index(const fs::path& work) {
    const std::uint16_t port = ze::test::free_tcp_port();
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    struct stopped_index {
        ze::test::peer_process server;
        explicit stopped_index(std::vector<std::string> argv) : server(std::move(argv), true) {}
        // Stopped, it would never take the signal that ends it.
        ~stopped_index() { ::kill(server.pid(), SIGCONT); }
    };
    auto index = std::make_shared<stopped_index>(std::vector<std::string>{
        (prefix() / "bin" / "pelk").string(), "serve", "--listen", "127.0.0.1:" + std::to_string(port),
        "--database-path", (work / "index").string()});
    EXPECT_EQ(ze::test::listening_failure(index->server.pid(), port), "") << "pelk serve";
    ::kill(index->server.pid(), SIGSTOP);
    const fs::path project = work / "app";
    write_file(project / "package.json", R"({"schema": 6, "target": {"name": "app", "version": "1.0.0", "type": "executable", "sources": ["main.cpp"]}})" "\n");
    write_file(project / "main.cpp", "int main() { return 0; }\n");
    write_file(project / ".pelk/packages/app_1.0.0_amd64.deb", std::string(1 << 20, 'd'));
    own_work_plan plan;
    plan.command = {"publish", "--index", address};
    plan.options = project_run(project);
    plan.options.set["PELK_TOKEN"] = "a-token";
    plan.options.set["XDG_CONFIG_HOME"] = (work / "config").string();
    plan.options.set["NO_PROXY"] = "*";
    plan.in_work = connection_to(port);
    plan.peers = index;
    return plan;
}

// An install while it packs a data file of 64 MiB, before it installs anything.
own_work_plan install_while_packing(const fs::path& work) {
    const fs::path project = work / "app";
    write_file(project / "package.json", R"({"schema": 6, "target": {"name": "app", "version": "1.0.0", "type": "executable",
        "sources": ["main.cpp"], "data": [{"source": "big.bin", "destination": "share/app"}]}})" "\n");
    write_file(project / "main.cpp", "int main() { return 0; }\n");
    write_file(project / "big.bin", std::string(64u << 20, 'b'));
    EXPECT_EQ(run_pelk({"build"}, project_run(project)).status, 0);
    const fs::path packages = project / ".pelk/packages";
    const auto temporary = [packages] {
        std::error_code ignored;
        for (fs::directory_iterator it(packages, ignored), end; it != end; it.increment(ignored)) {
            if (it->path().filename().string().find(".tmp.") != std::string::npos) return true;
        }
        return false;
    };
    own_work_plan plan;
    plan.command = {"install", "--package-manager", "archive", "--root", (work / "root").string()};
    plan.options = project_run(project);
    plan.in_work = temporary;
    plan.unwound = [temporary] { return !temporary(); };
    return plan;
}

TEST_P(ending_in_own_work, says_once_that_it_was_interrupted) {
    PELK_REQUIRE_PEER(GetParam().available(), GetParam().needs);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        // An optimised pelk can finish its work before a poll sees it under way: such a
        // run shows nothing either way, so it is made again, from the start.
        std::unique_ptr<temp_dir> work;  // outlives the pelk that writes into it
        std::unique_ptr<started_pelk> started;
        own_work_plan plan;
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            started.reset();
            work = std::make_unique<temp_dir>();
            plan = GetParam().plan(work->path());
            if (testing::Test::HasFailure()) return;
            started = std::make_unique<started_pelk>(plan.command, plan.options, work->path());
            // A run that ended unseen is made again at once.
            eventually([&] { return (caught = plan.in_work()) || started->ended(); }, retry_patience);
            if (!caught) {
                ::kill(started->pid(), SIGKILL);
                started->wait();
            }
        }
        started_pelk& pelk = *started;
        ASSERT_TRUE(caught) << pelk.err();
        ::kill(pelk.pid(), signal);
        EXPECT_EQ(pelk.wait(), 128 + signal) << pelk.err();
        const std::string err = pelk.err();
        EXPECT_EQ(interrupted_lines(err), 1u) << err;
        EXPECT_NE(err.find(std::string("Interrupted by SIG") + ::sigabbrev_np(signal) + "\n"), std::string::npos) << err;
        EXPECT_TRUE(plan.unwound()) << err;
    }
}

const own_work own_works[] = {
    {"git fetch over http", slow_git_fetch, ze::test::git_http_server::available, "nginx-light, fcgiwrap and git"},
    {"publish", publish_to_stopped_index},
    {"install while packing", install_while_packing},
};

INSTANTIATE_TEST_SUITE_P(signals, ending_in_own_work, testing::ValuesIn(own_works),
                         [](const testing::TestParamInfo<own_work>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) c = c == ' ' ? '_' : c;
                             return name;
                         });

// A project whose tests project runs the program given; the library it tests is trivial.
void tested_project(const fs::path& project, const std::string& test_source, const std::string& tasks = "{}") {
    write_file(project / "package.json",
               R"({"schema": 6, "tests": ["tests/unit"], "target": {"name": "lib", "version": "1.0.0",
                   "type": "static-library", "sources": ["lib.cpp"]}, "tasks": )" + tasks + "}\n");
    write_file(project / "lib.cpp", "int lib() { return 1; }\n");
    write_file(project / "tests/unit/package.json",
               R"({"schema": 6, "target": {"name": "unit", "version": "1.0.0", "type": "executable",
                   "sources": ["unit.cpp"]}})" "\n");
    write_file(project / "tests/unit/unit.cpp", test_source);
}

// An interrupted test gets the grace the guide promises: SIGTERM, and the time to clean
// up (here 0.1 s of the second's grace, so that a loaded machine's slow wake-up still
// fits in it) before anything is killed; pelk ends once the test has.
TEST(interrupted_test, cleans_up_before_pelk_ends) {
    temp_dir work;
    const fs::path project = work.path() / "project";
    const std::string started = (work.path() / "started").string();
    const std::string cleaned = (work.path() / "cleaned").string();
    tested_project(project, "#include <signal.h>\n#include <unistd.h>\n#include <fstream>\n"
                            "int main() {\n"
                            "    sigset_t ending;\n"
                            "    sigemptyset(&ending);\n"
                            "    sigaddset(&ending, SIGTERM);\n"
                            "    sigprocmask(SIG_BLOCK, &ending, nullptr);\n"
                            "    std::ofstream(\"" + started + "\") << 1;\n"
                            "    int signal = 0;\n"
                            "    sigwait(&ending, &signal);\n"
                            "    usleep(100000);\n"
                            "    std::ofstream(\"" + cleaned + "\") << signal;\n"
                            "    return 1;\n"
                            "}\n");
    const run_options options = project_run(project);
    ASSERT_EQ(run_pelk({"build", "tests/unit"}, options).status, 0);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        fs::remove(started);
        fs::remove(cleaned);
        started_pelk pelk({"test"}, options, work.path());
        ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << pelk.err();
        ::kill(pelk.pid(), signal);
        EXPECT_EQ(pelk.wait(), 128 + signal) << pelk.err();
        EXPECT_EQ(read_file(cleaned), std::to_string(SIGTERM)) << pelk.err();
    }
}

// Nothing of what pelk started runs 2 s after pelk is killed (SIGKILL), however it
// detached: a test's daemon in a session of its own, and a task's grandchild when pelk
// runs at a terminal (where what it starts shares its process group).
TEST(killed_pelk, leaves_nothing_running) {
    temp_dir work;
    const fs::path project = work.path() / "project";
    const std::string started = (work.path() / "started").string();
    tested_project(project,
                   "#include <unistd.h>\n#include <fstream>\n#include <sys/wait.h>\n"
                   "int main() {\n"
                   "    const pid_t first = fork();\n"
                   "    if (first == 0) {\n"
                   "        setsid();\n"
                   "        if (fork() != 0) _exit(0);\n"
                   "        close(0); close(1); close(2);\n"
                   "        std::ofstream(\"" + started + "\") << 1;\n"
                   "        for (;;) pause();\n"
                   "    }\n"
                   "    waitpid(first, nullptr, 0);\n"
                   "    for (;;) pause();\n"
                   "}\n",
                   R"({"nap": "sh -c 'sleep 300' & touch ')" + started + R"('; wait"})");
    ASSERT_EQ(run_pelk({"build", "tests/unit"}, project_run(project)).status, 0);
    std::mt19937_64 random(std::random_device{}());
    const auto gone_within_2s = [](const std::string& mark) {
        const auto deadline = clock_type::now() + std::chrono::seconds(2);
        std::vector<std::string> left;
        while (!(left = ze::test::processes_carrying(mark)).empty() && clock_type::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return left;
    };
    {
        SCOPED_TRACE("a test's daemon");
        fs::remove(started);
        const std::string mark = std::to_string(random());
        run_options options = project_run(project);
        options.set["PELK_E2E_MARK"] = mark;
        started_pelk pelk({"test"}, options, work.path());
        ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << pelk.err();
        ::kill(pelk.pid(), SIGKILL);
        EXPECT_EQ(pelk.wait(), 128 + SIGKILL);
        EXPECT_EQ(gone_within_2s("PELK_E2E_MARK=" + mark), std::vector<std::string>{});
    }
    if (ze::test::have_program("tmux")) {
        SCOPED_TRACE("a task's grandchild at a terminal");
        fs::remove(started);
        const std::string mark = std::to_string(random());
        const std::string pid_file = (work.path() / "pelk.pid").string();
        // bash leads the terminal's session and stays; pelk runs in its foreground group.
        ze::test::tmux_pane pane("cd \"" + project.string() + "\" && bash -c \"echo \\$\\$ > " + pid_file +
                                 "; exec env PELK_E2E_MARK=" + mark + " PELK_INDEX=off " +
                                 (prefix() / "bin/pelk").string() + " run nap\"; sleep 600");
        ASSERT_TRUE(eventually([&] { return fs::exists(started) && fs::exists(pid_file); })) << pane.screen();
        const pid_t pelk = std::stoi(read_file(pid_file));
        ::kill(pelk, SIGKILL);
        EXPECT_EQ(gone_within_2s("PELK_E2E_MARK=" + mark), std::vector<std::string>{}) << pane.screen();
    }
}

// A project whose package's post-install script runs in the root the package is installed
// into: it says it began in /tmp/installing, and waits for /tmp/go; `then` runs after that.
void held_package_project(const fs::path& project, const std::string& then = {}) {
    write_file(project / "package.json",
               R"({"schema": 6, "target": {"name": "held", "version": "1.0.0", "type": "executable",
                   "sources": ["main.cpp"]}, "tasks": {"package_post_install":
                   "touch /tmp/installing; while [ ! -e /tmp/go ]; do sleep 0.05; done)" + then + "\"}}\n");
    write_file(project / "main.cpp", "int main() { return 0; }\n");
}

// A package tool changing its database is never killed for pelk: SIGQUIT sent to pelk
// (taken as SIGTERM is) or SIGKILL while pacman installs leaves pacman SIGINT, on which it
// finishes its transaction; its database stays whole and unlocked, and the next install
// works without repair.
TEST(interrupted_install, leaves_the_package_database_whole) {
    PELK_REQUIRE_PEER(ze::test::have_program("pacman") && ze::test::have_program("bsdtar"),
                      "pacman-package-manager and libarchive-tools");
    PELK_REQUIRE(::geteuid() == 0, "root");
    temp_dir work;
    const fs::path project = work.path() / "project";
    const fs::path root = work.path() / "root";
    // The install script runs inside pacman's transaction, in the root: it says so, and
    // waits to be let go.
    held_package_project(project);
    ze::test::programs_copy(root, {"/bin/sh", "/bin/touch", "/bin/sleep", "/bin/mktemp", "/bin/cat", "/bin/rm"});
    fs::create_directories(root / "tmp");
    const std::vector<std::string> install{"install", "--root", root.string(), "--package-manager", "pacman"};
    const std::string database = (root / "var/lib/pacman").string();
    std::mt19937_64 random(std::random_device{}());
    for (const int signal : {SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        fs::remove(root / "tmp/installing");
        fs::remove(root / "tmp/go");
        const std::string mark = std::to_string(random());
        run_options options = project_run(project);
        options.set["PELK_E2E_MARK"] = mark;
        started_pelk pelk(install, options, work.path());
        ASSERT_TRUE(eventually([&] { return fs::exists(root / "tmp/installing"); })) << pelk.err();
        ::kill(pelk.pid(), signal);
        write_file(root / "tmp/go", "");
        EXPECT_EQ(pelk.wait(), 128 + signal) << pelk.err();
        if (signal != SIGKILL) {
            EXPECT_NE(pelk.err().find("Interrupted by SIGQUIT\n"), std::string::npos) << pelk.err();
        }
        // pacman ends by itself, pelk gone or not.
        EXPECT_TRUE(eventually([&] { return ze::test::processes_carrying("PELK_E2E_MARK=" + mark).empty(); }));
        EXPECT_FALSE(fs::exists(root / "var/lib/pacman/db.lck"));
        const run_result again = run_pelk(install, project_run(project));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(run({"pacman", "-Q", "--root", root.string(), "--dbpath", database, "held"}).out, "held 1.0.0-1\n");
    }
}

// An install stopped while the package's post-install script runs: whether pelk is sent
// SIGTERM or killed, the package tool alone is interrupted (dpkg and rpm hold SIGINT off
// until their scripts are done, which have its default action in the tool's group), so the
// script finishes its work and writes its output, and the package is installed.
struct script_interruption {
    const char* manager;
    int signal;
};

void PrintTo(const script_interruption& c, std::ostream* out) { *out << c.manager << " " << ::strsignal(c.signal); }

class interrupted_install_script : public testing::TestWithParam<script_interruption> {};

TEST_P(interrupted_install_script, finishes_and_the_package_is_installed) {
    const script_interruption c = GetParam();
    const bool deb = std::string(c.manager) == "deb";
    const std::string tool = deb ? "dpkg" : "rpm";
    PELK_REQUIRE_PEER(ze::test::have_program(tool) && (deb || ze::test::have_program("rpmbuild")),
                      deb ? "dpkg" : "rpm");
    PELK_REQUIRE(::geteuid() == 0, "root");
    temp_dir work;
    const fs::path project = work.path() / "project";
    const fs::path root = work.path() / "root";
    held_package_project(project, "; echo configured; echo done > /tmp/done");
    ze::test::programs_copy(root, {"/bin/sh", "/bin/touch", "/bin/sleep"});
    fs::create_directories(root / "tmp");
    const std::string mark = std::to_string(std::random_device{}());
    run_options options = project_run(project);
    options.set["PELK_E2E_MARK"] = mark;
    started_pelk pelk({"install", "--root", root.string(), "--package-manager", c.manager}, options, work.path());
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "tmp/installing"); })) << pelk.err();
    ::kill(pelk.pid(), c.signal);
    // The script is let go once the tool has been interrupted: by pelk, which says it waits
    // for the tool, or by pelk's guardian, which is gone once it has.
    if (c.signal == SIGKILL) {
        EXPECT_TRUE(eventually([&] {
            for (const std::string& left : ze::test::processes_carrying("PELK_E2E_MARK=" + mark)) {
                if (left.find("/bin/pelk") != std::string::npos) return false;
            }
            return true;
        }));
    } else {
        EXPECT_TRUE(eventually([&] {
            return pelk.err().find("warning: Waiting for " + tool + " to finish its transaction; interrupt again to "
                                   "kill it, which may leave its database to mend\n") != std::string::npos;
        })) << pelk.err();
    }
    write_file(root / "tmp/go", "");
    EXPECT_EQ(pelk.wait(), 128 + c.signal) << pelk.err();
    if (c.signal != SIGKILL) {
        EXPECT_NE(pelk.err().find("Interrupted by SIGTERM\n"), std::string::npos) << pelk.err();
    }
    EXPECT_TRUE(eventually([&] { return ze::test::processes_carrying("PELK_E2E_MARK=" + mark).empty(); }));
    EXPECT_EQ(read_file(root / "tmp/done"), "done\n");
    if (deb) {
        EXPECT_EQ(run({"dpkg-query", "--admindir", (root / "var/lib/dpkg").string(), "--show", "--showformat",
                       "${db:Status-Abbrev}", "held"})
                      .out,
                  "ii ");
    } else {
        EXPECT_EQ(run({"rpm", "--query", "--queryformat", "%{NAME} %{VERSION}", "--root", root.string(), "--dbpath",
                       "/var/lib/rpm", "held"})
                      .out,
                  "held 1.0.0");
    }
}

const script_interruption script_interruptions[] = {
    {"deb", SIGTERM},
    {"deb", SIGKILL},
    {"rpm", SIGTERM},
    {"rpm", SIGKILL},
};

INSTANTIATE_TEST_SUITE_P(signals, interrupted_install_script, testing::ValuesIn(script_interruptions),
                         [](const testing::TestParamInfo<script_interruption>& info) {
                             return std::string(info.param.manager) + "_" + ::sigabbrev_np(info.param.signal);
                         });

}  // namespace
