// pelk's shell starting up beside bash and python3: `pelk repl` (1,000 lines of history,
// no index), `bash --norc --noprofile -i` and `python3 -I -q`, each in a 120x40
// pseudo-terminal of its own and in a tmux pane (capture-pane polled every 2 ms): the time
// to the first prompt, and for pelk and bash the time from Enter after `pwd` to the next
// prompt. Medians of several runs, the programs taking turns.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"

namespace {

using ze::bench::median;

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int runs = 15;

struct program {
    std::string name;
    std::vector<std::string> argv;
    std::string prompt;     // the text that ends a prompt, without the blank after it (tmux drops it)
    bool has_pwd = false;   // runs pwd as a command
};

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}


// Counts the prompts in the text seen so far.
std::size_t prompts_in(const std::string& seen, const std::string& prompt) {
    std::size_t count = 0;
    for (std::size_t at = seen.find(prompt); at != std::string::npos; at = seen.find(prompt, at + prompt.size()))
        ++count;
    return count;
}

// pwd's output (the working directory) and a prompt after it.
bool answered(const std::string& text, const std::string& prompt) {
    const std::string directory = std::filesystem::current_path().string();
    std::size_t at = text.find(directory + "\r");
    if (at == std::string::npos) at = text.find(directory + "\n");
    return at != std::string::npos && text.find(prompt, at + directory.size()) != std::string::npos;
}

struct timing {
    double first_prompt = 0;
    double pwd = 0;
};

timing in_pty(const program& p, const std::vector<std::string>& environment) {
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 40;
    int master = -1;
    const auto start = clock_type::now();
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
        for (const auto& e : environment) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : p.argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    std::string seen;
    const auto wait_for = [&](const std::function<bool()>& done) {
        const auto deadline = clock_type::now() + std::chrono::seconds(20);
        while (!done()) {
            if (clock_type::now() > deadline) throw std::runtime_error(p.name + ": no prompt in " + seen);
            pollfd ready{master, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[65536];
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) throw std::runtime_error(p.name + ": ended");
            seen.append(buffer, static_cast<std::size_t>(got));
        }
    };
    timing t;
    wait_for([&] { return prompts_in(seen, p.prompt) >= 1; });
    t.first_prompt = ms_since(start);
    if (p.has_pwd) {
        // Let the prompt settle, then type the line and time from its Enter to the prompt
        // after pwd's output.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::write(master, "pwd", 3) != 3) throw std::runtime_error("write");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t from = seen.size();
        const auto enter = clock_type::now();
        if (::write(master, "\r", 1) != 1) throw std::runtime_error("write");
        wait_for([&] { return answered(seen.substr(from), p.prompt); });
        t.pwd = ms_since(enter);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return t;
}

std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[8192];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

timing in_tmux(const program& p, const std::vector<std::string>& environment, int serial) {
    const std::string socket = "pelk-shell-bench-" + std::to_string(::getpid()) + "-" + std::to_string(serial);
    std::string command = "env";
    for (const auto& e : environment) command += " '" + e + "'";
    for (const auto& a : p.argv) command += " '" + a + "'";
    const std::string tmux = "tmux -f /dev/null -L " + socket + " ";
    // The screen shows the prompt without its colours.
    const auto wait_for = [&](const std::function<bool(const std::string&)>& done) {
        const auto deadline = clock_type::now() + std::chrono::seconds(20);
        for (;;) {
            const std::string screen = run_capture(tmux + "capture-pane -p -t 0 2>/dev/null");
            if (done(screen)) return;
            if (clock_type::now() > deadline) throw std::runtime_error(p.name + ": no prompt in tmux: " + screen);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    timing t;
    const auto start = clock_type::now();
    if (std::system((tmux + "new-session -d -x 120 -y 40 \"" + command + "\"").c_str()) != 0)
        throw std::runtime_error("tmux new-session");
    wait_for([&](const std::string& screen) { return prompts_in(screen, p.prompt) >= 1; });
    t.first_prompt = ms_since(start);
    if (p.has_pwd) {
        (void)std::system((tmux + "send-keys -t 0 -l pwd").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto enter = clock_type::now();
        (void)std::system((tmux + "send-keys -t 0 Enter").c_str());
        wait_for([&](const std::string& screen) { return answered(screen, p.prompt); });
        t.pwd = ms_since(enter);
    }
    (void)std::system((tmux + "kill-server 2>/dev/null").c_str());
    return t;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path scratch = fs::temp_directory_path() / ("pelk-shell-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "state" / "pelk");
    {
        std::ofstream history(scratch / "state" / "pelk" / "shell_history");
        for (int i = 0; i < 1000; ++i) history << "build --jobs " << i % 8 + 1 << " project-" << i << "\n";
    }
    fs::permissions(scratch / "state" / "pelk" / "shell_history", fs::perms::owner_read | fs::perms::owner_write);
    fs::current_path(scratch);
    const std::string dir = scratch.filename().string();
    const std::vector<std::string> environment{
        "HOME=" + scratch.string(), "XDG_STATE_HOME=" + (scratch / "state").string(), "PELK_INDEX=off",
        "PS1=bench$ ", "TERM=xterm", "LC_ALL=C.UTF-8", "NO_COLOR=1"};
    const std::vector<program> programs{
        {"pelk repl", {std::string(PELK_BINARY_DIR) + "/pelk", "repl"}, dir + ">", true},
        {"bash", {"bash", "--norc", "--noprofile", "-i"}, "bench$", true},
        {"python3", {"python3", "-I", "-q"}, ">>>", false},
    };
    std::printf("%-10s %-5s %16s %14s\n", "program", "where", "first prompt", "pwd round trip");
    int serial = 0;
    for (const char* where : {"pty", "tmux"}) {
        // The programs take turns, run by run, so that a change in the shared machine's
        // load falls on all of them alike.
        std::vector<std::vector<double>> first(programs.size());
        std::vector<std::vector<double>> pwd(programs.size());
        for (int i = 0; i < runs; ++i) {
            for (std::size_t k = 0; k < programs.size(); ++k) {
                const program& p = programs[k];
                const timing t = std::string(where) == "pty" ? in_pty(p, environment) : in_tmux(p, environment, serial++);
                first[k].push_back(t.first_prompt);
                pwd[k].push_back(t.pwd);
            }
        }
        for (std::size_t k = 0; k < programs.size(); ++k) {
            std::printf("%-10s %-5s %13.2f ms %11.2f ms\n", programs[k].name.c_str(), where, median(first[k]),
                        programs[k].has_pwd ? median(pwd[k]) : 0.0);
        }
    }
    fs::current_path("/");
    fs::remove_all(scratch);
}
