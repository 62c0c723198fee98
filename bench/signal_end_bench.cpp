// How soon everything ends once pelk is signalled in the middle of a build: a project of
// 16 sources whose compiler is a wrapper that marks its start and sleeps a minute, built
// with 16 jobs, confined and not; the signal goes to pelk's process id once all 16
// compiles run. For each signal: the time until pelk has ended (its exit status is
// checked: 128 + the signal), and the time until no process carrying the build's mark in
// its environment is left (compilers, what they started, sandboxes, pelk's own helpers).
// The goal is two seconds for both, whatever the signal.
//
//   signal_end_bench [--repetitions R] [--dir D] [--pelk P]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/text/format.hpp"
#include "tests/support/live_processes.hpp"

extern char** environ;

namespace {

using ze::bench::median;
using ze::bench::read_file;
using ze::bench::write_file;
using ze::core::text::format;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int sources = 16;

struct settings {
    int repetitions = 5;
    fs::path directory = fs::temp_directory_path() / "pelk-signal-bench";
    std::string pelk = PELK_BINARY_DIR "/pelk";
};

std::size_t entries(const fs::path& directory) {
    std::error_code ignored;
    std::size_t count = 0;
    for (fs::directory_iterator it(directory, ignored), end; it != end; it.increment(ignored)) ++count;
    return count;
}

// Whether a live process carries the mark in its environment.
bool marked(const std::string& mark) { return !ze::test::processes_carrying(mark).empty(); }

// The project and the toolchain "slow" whose compiler waits.
void project(const settings& s) {
    fs::remove_all(s.directory);
    const fs::path root = s.directory / "project";
    std::string list;
    for (int i = 0; i < sources; ++i) {
        write_file(root / format("s{}.cpp", i), format("int f{}() {{ return {}; }}\n", i, i));
        list += format("{}\"s{}.cpp\"", i == 0 ? "" : ", ", i);
    }
    write_file(root / "main.cpp", "int main() { return 0; }\n");
    write_file(root / "package.json", format(R"({{"schema": 6, "target": {{"name": "app", "version": "1.0.0",
        "type": "executable", "toolchain": "slow", "sources": [{}, "main.cpp"]}}}})" "\n", list));
    write_file(root / "slowcc", "#!/bin/sh\nmktemp '" + (root / "started").string() +
                               "/compile.XXXXXX' > /dev/null\nsleep 60\nexec c++ \"$@\"\n");
    fs::permissions(root / "slowcc", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                         fs::perms::group_exec | fs::perms::others_exec);
    std::string toolchain = read_file(PELK_SOURCE_DIR "/ze/pm/toolchain/toolchains/g++/toolchain.json");
    toolchain.replace(toolchain.find("\"g++\""), 5, "\"slow\"");
    const std::string compiler = "\"compiler_executable\": \"/usr/bin/c++\"";
    toolchain.replace(toolchain.find(compiler), compiler.size(),
                      "\"compiler_executable\": \"" + (root / "slowcc").string() + "\"");
    write_file(s.directory / "toolchains/slow/toolchain.json", toolchain);
}

struct timing {
    double exited = 0;  // seconds from the signal to pelk's end
    double gone = 0;    // seconds from the signal to the last marked process's end
    int status = -1;
};

timing once(const settings& s, int signal, const char* confinement, int run) {
    const fs::path root = s.directory / "project";
    fs::remove_all(root / "started");
    fs::create_directories(root / "started");
    const std::string mark = format("PELK_SIGNAL_BENCH={}-{}-{}", ::getpid(), signal, run);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(mark);
    environment.push_back("PELK_CONFINEMENT=" + std::string(confinement));
    environment.push_back("PELK_INDEX=off");
    environment.push_back("pelk_BUILD_EXTRA_MODULES_PATH=" + (s.directory / "toolchains").string());
    std::vector<std::string> words{s.pelk, "build", "--force", "--jobs", std::to_string(sources)};
    std::vector<char*> argv, envp;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pelk = ::fork();
    if (pelk == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        if (::chdir(root.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    timing result;
    while (entries(root / "started") < static_cast<std::size_t>(sources)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto sent = clock_type::now();
    ::kill(pelk, signal);
    int status = 0;
    ::waitpid(pelk, &status, 0);
    result.exited = std::chrono::duration<double>(clock_type::now() - sent).count();
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    while (marked(mark) && clock_type::now() - sent < std::chrono::seconds(90)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.gone = std::chrono::duration<double>(clock_type::now() - sent).count();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--repetitions") s.repetitions = std::atoi(argv[i + 1]);
        else if (option == "--dir") s.directory = argv[i + 1];
        else if (option == "--pelk") s.pelk = argv[i + 1];
    }
    project(s);
    std::printf("| confinement | signal | pelk ended | everything ended | exit status |\n|---|---|---|---|---|\n");
    for (const char* confinement : {"", "off"}) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
            std::vector<double> exited, gone;
            std::string statuses;
            for (int run = 0; run < s.repetitions; ++run) {
                const timing t = once(s, signal, confinement, run);
                exited.push_back(t.exited);
                gone.push_back(t.gone);
                if (statuses.find(std::to_string(t.status)) == std::string::npos) {
                    statuses += (statuses.empty() ? "" : ", ") + std::to_string(t.status);
                }
            }
            std::printf("| %s | %s | %.3f s | %.3f s | %s |\n", *confinement == '\0' ? "bubblewrap" : "off",
                        ::sigabbrev_np(signal), median(exited), median(gone), statuses.c_str());
            std::fflush(stdout);
        }
    }
    std::error_code ignored;
    fs::remove_all(s.directory, ignored);
    return 0;
}
