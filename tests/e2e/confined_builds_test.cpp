// Confined builds: the compiles and the link of a target share one sandbox, and each
// still sees and reaches only what a sandbox of its own gave it; a failure is still its
// own, and a signal to pelk still ends every tool.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/require_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A toolchain named "probe" whose compiler and linker is the shell script `body`: it
// gets the words -MF DEP, -c SOURCE and -o OUTPUT in $dep, $src and $out (a link only
// $out, and its objects in $objects).
void write_probe_toolchain(const fs::path& directory, const fs::path& script, const std::string& body) {
    // Options that take a value shift once for it, and the common shift at the bottom drops the
    // option itself. With -MMD -MF a.d -c a.cpp -o a.o, -MMD falls to the -* case and is ignored,
    // and the three values land in dep, src and out. The -* case has to stay below the named ones,
    // or it would swallow them.
    write_file(script,
               "#!/bin/sh\n"
               "dep= src= out= objects=\n"
               "while [ $# -gt 0 ]; do\n"
               "  case $1 in\n"
               "    -MF) dep=$2; shift ;;\n"
               "    -c) src=$2; shift ;;\n"
               "    -o) out=$2; shift ;;\n"
               "    -*) ;;\n"
               "    *) objects=\"$objects $1\" ;;\n"
               "  esac\n"
               "  shift\n"
               "done\n" +
                   body);
    // The script is started as a program itself, so it needs the execute bits, which a newly
    // written file doesn't have.
    fs::permissions(script, fs::perms(0755));
    // One script serves as compiler and linker, so a body tells a link from a compile only by its
    // empty $src and $dep.
    write_file(directory / "probe/toolchain.json",
               R"({"schema": 6, "name": "probe", "version": "1", "language": "c++", "compiler_executable": ")" +
                   script.string() + R"(", "linker_executable": ")" + script.string() +
                   R"(", "archiver_executable": "/usr/bin/ar", "archiver_options": ["rcs"],)"
                   R"( "dependency_file_options": ["-MMD", "-MF"], "sysroot": "/"})" "\n");
}

void write_project(const fs::path& directory, const std::string& name, const std::vector<std::string>& sources) {
    for (const auto& source : sources) write_file(directory / "src" / source, "int x;\n");
    write_file(directory / "package.json",
               R"({"schema": 6, "target": {"name": ")" + name +
                   R"(", "type": "executable", "version": "1.0.0", "sources": ["src/*.cpp"]}})" "\n");
}

// A listening socket on 127.0.0.1, which only the host's network reaches.
class listener {
public:
    listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves the port 0, which makes bind pick a free one; getsockname then reads back
        // which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The order matters: each call needs the one before it, and the chain stops at the first
        // that fails. Nothing ever accepts; the kernel completes connections into the backlog,
        // which is enough for a client to see success.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~listener() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(confined_builds, the_tools_of_a_target_share_a_sandbox_that_shows_them_only_their_directories) {
    PELK_REQUIRE_PEER(bubblewrap_works(), "bubblewrap");
    temp_dir work;
    const fs::path root = work.path() / "workspace";
    const fs::path home = work.path() / "home";
    const fs::path elsewhere = work.path() / "elsewhere";
    // The secret and the directory below must really exist on the host, or "home hidden" and
    // "outside refused" would be reported without any confinement.
    write_file(home / ".secret", "secret\n");
    fs::create_directories(elsewhere);
    const listener outside_world;
    // Shows that the port can be reached from outside a sandbox, so that "network unreachable"
    // below is the sandbox's doing. It takes bash because /dev/tcp is a redirection of bash, not a
    // real file.
    ASSERT_EQ(run({"bash", "-c", "echo > /dev/tcp/127.0.0.1/" + std::to_string(outside_world.port())}).status, 0);

    // Every compile and the link write what they saw into their output; the link also
    // gathers its objects'.
    write_probe_toolchain(root / "toolchains", root / "tools/cc",
                          "{\n"
                          "  echo \"sandbox $(readlink /proc/self/ns/net)\"\n"
                          "  echo \"started by $(tr '\\0' ' ' < /proc/$PPID/cmdline)\"\n"
                          "  test -e \"$HOME/.secret\" && echo home seen || echo home hidden\n"
                          "  (echo x > " + (elsewhere / "written").string() +
                              ") 2>/dev/null && echo outside written || echo outside refused\n"
                          "  bash -c 'echo > /dev/tcp/127.0.0.1/" + std::to_string(outside_world.port()) + "' "
                          "2>/dev/null && echo network reached || echo network unreachable\n"
                          "} > \"$out.seen\"\n"
                          "case $src in *bad.cpp) echo \"$src:1: error: this one fails\" >&2; exit 4 ;; esac\n"
                          "[ -n \"$dep\" ] && echo \"$out: $src\" > \"$dep\"\n"
                          "for o in $objects; do cat \"$o.seen\" >> \"$out.seen\"; done\n"
                          "echo built > \"$out\"\n");
    // The numbers of sources differ so that the report counts below do too: four compiles and a
    // link for one, two compiles and a link for two.
    write_project(root / "one", "one", {"a.cpp", "b.cpp", "c.cpp", "d.cpp"});
    write_project(root / "two", "two", {"a.cpp", "b.cpp"});
    write_file(root / "package.json", "{\"schema\": 6, \"members\": [\"one\", \"two\"]}\n");
    fs::create_directories(root / ".git");

    run_options options = project_run(root);
    options.set["PELK_CONFINEMENT"] = "required";
    options.set["pelk_BUILD_EXTRA_MODULES_PATH"] = (root / "toolchains").string();
    // The probe looks for $HOME/.secret, so HOME has to name the directory that holds the secret
    // written above.
    options.set["HOME"] = home.string();
    const run_result built = run_pelk({"build", "--toolchain", "probe", "--jobs", "4"}, options);
    ASSERT_EQ(built.status, 0) << built.err;

    std::set<std::string> sandboxes;
    for (const char* name : {"one", "two"}) {
        SCOPED_TRACE(name);
        // The link's output is named after the target, and the probe writes its report beside its
        // output with .seen added.
        const std::string text = read_file(root / ".pelk/build" / name / (std::string(name) + ".seen"));
        const std::vector<std::string> reports = lines_of(text);
        // The link's report, then each object's.
        ASSERT_EQ(reports.size(), 5u * (std::string(name) == "one" ? 5 : 3)) << text;
        // The first line of each report names the tool's network namespace. Tools in one sandbox
        // print the same name, so the set's size is the number of sandboxes used.
        std::set<std::string> of_target;
        for (std::size_t i = 0; i < reports.size(); i += 5) {
            of_target.insert(reports[i]);
            // The second line is the command line of the tool's parent process, with its NULs
            // turned into spaces.
            EXPECT_TRUE(has(reports[i + 1], "--start-confined-commands")) << reports[i + 1];
            EXPECT_EQ(reports[i + 2], "home hidden");
            EXPECT_EQ(reports[i + 3], "outside refused");
            EXPECT_EQ(reports[i + 4], "network unreachable");
        }
        EXPECT_EQ(of_target.size(), 1u) << "the compiles and the link of a target share one sandbox";
        sandboxes.insert(of_target.begin(), of_target.end());
    }
    // If both targets had run in one sandbox, their names would fall together here and leave one
    // entry.
    EXPECT_EQ(sandboxes.size(), 2u) << "each target has a sandbox of its own";
    // The host's own view of the directory backs up what the probes said about it.
    EXPECT_FALSE(fs::exists(elsewhere / "written"));

    // A compile that fails reports its own command, output and status; the others of
    // its target still compile.
    write_file(root / "one/src/bad.cpp", "int y;\n");
    const run_result failed = run_pelk({"build", "--toolchain", "probe", "--jobs", "4"}, options);
    // The tool's 4 is not passed on: pelk's own status for a failed build is 1.
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_TRUE(has(failed.err, "Compiling src/bad.cpp\n")) << failed.err;
    EXPECT_TRUE(has(failed.err, (root / "one/src/bad.cpp").string() + ":1: error: this one fails\n")) << failed.err;
    EXPECT_TRUE(has(failed.err, "Failed to build one")) << failed.err;
    EXPECT_FALSE(fs::exists(root / ".pelk/build/one/objects/src/bad.cpp.o.cmd"));
}

// The pid of the installed pelk that this process started, once it runs; 0 if none.
pid_t running_pelk() {
    // The exe links in /proc hold resolved paths, so a prefix reached through a symlink would
    // never compare equal without this.
    const fs::path program = fs::canonical(prefix() / "bin" / "pelk");
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        // A process may end during the scan, or its link may not be readable; the error overload
        // turns both into a skip instead of an exception.
        if (fs::read_symlink(entry.path() / "exe", error) != program || error) continue;
        const std::string text = ze::test::proc_text(entry.path() / "stat");
        if (text.rfind(')') == std::string::npos) continue;  // gone meanwhile
        // The program name in stat stands in parentheses and may itself hold spaces or
        // parentheses, so the fields are counted from the last one. From "123 (pelk) S 99 1" this
        // leaves "S 99 1"; dropping two more characters leaves the parent's pid, 99.
        const std::string fields = text.substr(text.rfind(')') + 2);
        // The parent is this process even though another thread spawns pelk, since threads share
        // one pid. The test rules out a pelk started by anyone else.
        if (std::stol(fields.substr(2)) == ::getpid()) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// The processes whose command line names the path.
std::size_t processes_naming(const fs::path& path) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // The path is looked for anywhere in the command line, so callers must pass one that no
        // unrelated process names, such as a fresh temporary directory.
        if (has(ze::test::proc_text(entry.path() / "cmdline"), path.string())) ++count;
    }
    return count;
}

TEST(confined_builds, a_signal_to_pelk_ends_every_tool_in_the_shared_sandboxes) {
    PELK_REQUIRE_PEER(bubblewrap_works(), "bubblewrap");
    // SIGKILL can't be caught, so in that round the tools' end can't depend on a handler in pelk.
    // Each round has a directory of its own, which keeps markers and processes of an earlier one
    // out of its counts.
    for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(signal);
        temp_dir work;
        const fs::path root = work.path();
        // The marker tells the test that this tool has started; the sleep outlasts every wait
        // below, so a tool doesn't finish by itself in time to pass for one that was ended.
        write_probe_toolchain(root / "toolchains", root / "tools/cc",
                              "touch \"$out.started\"\nsleep 1000\n");
        write_project(root, "slow", {"a.cpp", "b.cpp", "c.cpp"});
        fs::create_directories(root / ".git");
        run_options options = project_run(root);
        options.set["PELK_CONFINEMENT"] = "required";
        options.set["pelk_BUILD_EXTRA_MODULES_PATH"] = (root / "toolchains").string();

        // The waiting loop reads this while the build thread may set it. The result itself is no
        // atomic and may be read only after the join.
        std::atomic<bool> done = false;
        run_result built;
        std::thread build([&] {
            // Three jobs for three sources: all the compiles have to run at once, as none of them
            // ends to make room for another.
            built = run_pelk({"build", "--toolchain", "probe", "--jobs", "3"}, options);
            done = true;
        });
        const auto started = [&] {
            std::size_t count = 0;
            for (const char* source : {"a", "b", "c"}) {
                count += fs::exists(root / ".pelk/build/slow/objects/src" / (std::string(source) + ".cpp.o.started"));
            }
            return count;
        };
        pid_t pelk = 0;
        // Waits up to 1200 times 25 ms, about 30 seconds, for both the three markers and the pid,
        // and gives up early if the build ends by itself.
        for (int i = 0; i < 1200 && !done && (started() < 3 || pelk == 0); ++i) {
            if (pelk == 0) pelk = running_pelk();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_EQ(started(), 3u);
        ASSERT_NE(pelk, 0);
        // Proves that the count does find the running tools, without which the zero expected at
        // the end would mean nothing.
        EXPECT_GT(processes_naming(root), 0u);
        ::kill(pelk, signal);
        build.join();
        // SIGINT gives 130, SIGKILL 137 and SIGTERM 143. The run helper reports a death by signal
        // in this form, so pelk may die of the signal or exit with that number.
        EXPECT_EQ(built.status, 128 + signal) << built.err;
        std::size_t left = 0;
        // Processes may take a moment to disappear, so this polls for up to 5 seconds; the
        // assignment keeps the last count for the check below.
        for (int i = 0; i < 200 && (left = processes_naming(root)) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_EQ(left, 0u) << "tools still running after pelk ended";
    }
}

}  // namespace
