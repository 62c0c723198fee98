#pragma once
// The processes of the machine as /proc shows them, for tests that check what a program
// left running: a test puts a mark in the environment of what it starts, and looks for
// live processes that carry it.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ze::test {

// The text of a file of /proc; empty when the process is gone (reading a vanishing
// process's file fails with ESRCH, which a stream buffer iterator would throw).
inline std::string proc_text(const std::filesystem::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// The state letter of /proc/PID/stat ('Z' for a zombie), 0 when the process is gone.
inline char process_state(pid_t pid) {
    const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Whether the process has ended: gone, or a zombie nobody reaped yet.
inline bool process_ended(pid_t pid) {
    const char state = process_state(pid);
    return state == 0 || state == 'Z';
}

// The live processes whose environment holds the entry (NAME=value), each as its id, ": "
// and its command line.
inline std::vector<std::string> processes_carrying(const std::string& entry) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (std::filesystem::directory_iterator it("/proc", ignored), end; it != end; it.increment(ignored)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (proc_text(it->path() / "environ").find(entry + '\0') == std::string::npos) continue;
        if (process_ended(std::stoi(name))) continue;
        std::string line = proc_text(it->path() / "cmdline");
        for (char& c : line) c = c == '\0' ? ' ' : c;
        found.push_back(name + ": " + line);
    }
    return found;
}

}  // namespace ze::test
