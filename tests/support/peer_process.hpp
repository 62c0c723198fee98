#pragma once
// A peer program (socat, iperf3, ...) running beside a test, stopped by its PID.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ze::test {

class peer_process {
public:
    // Starts argv[0] (searched in PATH) with standard input from /dev/null, and standard
    // output too when quiet.
    explicit peer_process(std::vector<std::string> argv, bool quiet = false) {
        std::vector<char*> pointers;
        for (auto& word : argv) pointers.push_back(word.data());
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (quiet) ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int error = ::posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("can't start " + argv[0]);
    }
    ~peer_process() { stop(SIGTERM); }
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;

    pid_t pid() const { return pid_; }

    // Sends the signal and reaps the process; later calls do nothing.
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Reaps the process once it has ended by itself.
    void wait() {
        if (pid_ <= 0) return;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Whether a TCP port of 127.0.0.1 can be bound at the moment (0: the kernel's pick).
// Gives the port bound, or 0 when it could not be.
inline std::uint16_t bindable_tcp_port(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(probe);
    return bound ? ntohs(address.sin_port) : 0;
}

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
//
// It is taken below the kernel's range for clients' own ports when there is room there:
// a port of that range can be given to any connection another test makes before the
// server binds it, and under load (many tests at once) that happened.
inline std::uint16_t free_tcp_port() {
    unsigned low = 0, high = 0;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%u %u", &low, &high) != 2) low = 0;
        std::fclose(range);
    }
    constexpr unsigned first = 10000;
    if (low > first + 1000 && low <= 65536) {
        static thread_local std::mt19937 random{std::random_device{}()};
        std::uniform_int_distribution<unsigned> pick(first, low - 1);
        for (int attempt = 0; attempt < 100; ++attempt)
            if (const auto port = bindable_tcp_port(static_cast<std::uint16_t>(pick(random)))) return port;
    }
    return bindable_tcp_port(0);
}

// Waits until a TCP connection to 127.0.0.1:port succeeds; false after the timeout.
inline bool wait_for_tcp_listener(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits until a unix-socket listener answers at a path, or at an abstract name (a leading
// NUL); false after the timeout.
inline bool wait_for_unix_listener(const std::string& name,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name.data(), name.size());
    // Abstract names are counted, paths end at their NUL.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] != '\0'));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), length) == 0;
        ::close(probe);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether a socket listens on a unix-socket path, or an abstract name (a leading NUL), as
// the kernel lists them in /proc/net/unix: asked without connecting, so that a peer that
// serves a single connection is not used up, and a listener that the killed peer's children
// still hold counts until the last of them closes it.
inline bool unix_listener_present(const std::string& name) {
    if (name.empty()) return false;
    const std::string shown = name[0] == '\0' ? "@" + name.substr(1) : name;
    const int fd = ::open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string table;
    char buffer[8192];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) table.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    // "Num: RefCount Protocol Flags Type St Inode Path": the flag 0x10000 (__SO_ACCEPTCON)
    // marks a listener; the path is the rest of the line.
    constexpr unsigned long accepting = 0x10000;
    std::size_t line_start = table.find('\n');
    while (line_start != std::string::npos) {
        ++line_start;
        const std::size_t line_end = table.find('\n', line_start);
        const std::string line = table.substr(line_start, line_end - line_start);
        unsigned long flags = 0;
        int path = -1;
        if (std::sscanf(line.c_str(), "%*s %*s %*s %lx %*s %*s %*s %n", &flags, &path) == 1 && path >= 0 &&
            (flags & accepting) != 0 && line.compare(static_cast<std::size_t>(path), std::string::npos, shown) == 0)
            return true;
        line_start = line_end;
    }
    return false;
}

// Waits until a socket listens on the name, or until none does any more; false when the
// timeout passed first. The bound is far beyond what a loaded machine takes.
inline bool wait_for_unix_listener_state(const std::string& name, bool present,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (unix_listener_present(name) != present) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace ze::test
