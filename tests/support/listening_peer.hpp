#pragma once
// A server a test starts on a TCP port of 127.0.0.1, known to listen when the test goes on.
//
// A port from free_tcp_port() is free only at the moment it is asked for: another test
// can take it before the server binds it. Connecting to the port then reaches that
// process (or nothing), and the server ends with "address in use". So the wait here looks
// in the kernel's socket table for a listener the server itself holds, and a peer that
// ended first is started again on another port.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/live_processes.hpp"
#include "tests/support/peer_process.hpp"

namespace ze::test {

// The inodes of the sockets listening on the port (any address), from /proc/net/tcp and tcp6.
inline std::set<unsigned long> tcp_listener_inodes_in_proc(std::uint16_t port) {
    std::set<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(proc_text(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode"
            std::istringstream words(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
        }
    }
    return inodes;
}

// The same asked of the kernel's socket diagnostics, for listening TCP sockets alone;
// nothing when the kernel can't be asked (no diagnostics module).
inline std::optional<std::set<unsigned long>> tcp_listener_inodes_in_diagnostics(std::uint16_t port) {
    std::set<unsigned long> inodes;
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
        const int diagnostics = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (diagnostics < 0) return std::nullopt;
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } ask{};
        ask.header.nlmsg_len = sizeof ask;
        ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        ask.request.sdiag_family = family;
        ask.request.sdiag_protocol = IPPROTO_TCP;
        ask.request.idiag_states = 1U << TCP_LISTEN;
        bool answered = false;
        if (::send(diagnostics, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
            alignas(nlmsghdr) char buffer[16384];
            for (bool done = false; !done;) {
                const ssize_t got = ::recv(diagnostics, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                auto length = static_cast<unsigned>(got);
                for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, length);
                     message = NLMSG_NEXT(message, length)) {
                    if (message->nlmsg_type == NLMSG_ERROR) {
                        done = true;
                        break;
                    }
                    if (message->nlmsg_type == NLMSG_DONE) {
                        done = answered = true;
                        break;
                    }
                    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
                    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
                    if (ntohs(socket->id.idiag_sport) == port) inodes.insert(socket->idiag_inode);
                }
            }
        }
        ::close(diagnostics);
        if (!answered) return std::nullopt;
    }
    return inodes;
}

// The inodes of the sockets listening on the port (any address). The waits below poll
// this, and each read of /proc/net/tcp walks the kernel's whole table of connections (3
// ms of a core here for tcp and tcp6, however few there are): a third of a core taken
// from the very server they wait for. The socket diagnostics list listening sockets
// alone, in a fortieth of that.
inline std::set<unsigned long> tcp_listener_inodes(std::uint16_t port) {
    if (auto asked = tcp_listener_inodes_in_diagnostics(port)) return std::move(*asked);
    return tcp_listener_inodes_in_proc(port);
}

// The process and every process below it, as /proc lists their children.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t at = 0; at < tree.size(); ++at) {
        const std::string base = "/proc/" + std::to_string(tree[at]) + "/task";
        std::error_code ignored;
        for (std::filesystem::directory_iterator task(base, ignored), end; task != end; task.increment(ignored)) {
            std::istringstream children(proc_text(task->path() / "children"));
            for (pid_t child = 0; children >> child;) tree.push_back(child);
        }
    }
    return tree;
}

// Whether the process, or one it started, holds a socket listening on the port.
inline bool holds_tcp_listener(pid_t pid, std::uint16_t port) {
    const auto inodes = tcp_listener_inodes(port);
    if (inodes.empty()) return false;
    for (const pid_t member : process_tree(pid)) {
        std::error_code ignored;
        const std::filesystem::path fds = "/proc/" + std::to_string(member) + "/fd";
        for (std::filesystem::directory_iterator fd(fds, ignored), end; fd != end; fd.increment(ignored)) {
            const std::string target = std::filesystem::read_symlink(fd->path(), ignored).string();
            unsigned long inode = 0;
            if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) return true;
        }
    }
    return false;
}

enum class listener_wait { listening, ended, timed_out };

// Waits until the process itself listens on the port, or ends (looked at without reaping).
// The bound is far beyond what a start on a loaded machine takes.
inline listener_wait wait_for_own_listener(pid_t pid, std::uint16_t port,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (holds_tcp_listener(pid, port)) return listener_wait::listening;
        if (process_ended(pid)) return listener_wait::ended;
        if (std::chrono::steady_clock::now() >= deadline) return listener_wait::timed_out;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Empty when the process came to listen on the port itself; otherwise what happened instead.
inline std::string listening_failure(pid_t pid, std::uint16_t port) {
    switch (wait_for_own_listener(pid, port)) {
        case listener_wait::listening: return {};
        case listener_wait::ended: return "ended before it listened on port " + std::to_string(port);
        case listener_wait::timed_out: break;
    }
    return "did not listen on port " + std::to_string(port);
}

// A peer started by `argv(port)` on a free port, listening once made; started again on
// another port when it ends first. `process` is empty when it never listened.
struct listening_peer {
    listening_peer() = default;
    explicit listening_peer(const std::function<std::vector<std::string>(std::uint16_t)>& argv, bool quiet = false) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = free_tcp_port();
            process = std::make_unique<peer_process>(argv(port), quiet);
            const auto waited = wait_for_own_listener(process->pid(), port);
            if (waited == listener_wait::listening) return;
            process->stop(SIGKILL);
            process.reset();
            if (waited == listener_wait::timed_out) return;
        }
    }

    std::uint16_t port = 0;
    std::unique_ptr<peer_process> process;
};

}  // namespace ze::test
