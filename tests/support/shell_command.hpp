#pragma once
// Running a peer program through the system shell, for tests that check their output
// with real tools.
#include <stdio.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace ze::test {

struct command_result {
    int status = -1;     // exit status, 128 + the signal for a killed command, -1 if it didn't start
    std::string output;  // standard output and standard error together
};

// Runs a shell command line; the caller quotes what needs quoting.
inline command_result run_shell(const std::string& command) {
    command_result result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Whether the shell finds the program on the path.
inline bool have_program(const std::string& name) { return run_shell("command -v " + name + " >/dev/null").status == 0; }

}  // namespace ze::test
