#pragma once
// A blocking TCP client for tests that speak raw bytes to a server on 127.0.0.1: sends
// what it is given and reads what comes back, up to the end of the stream or a time-out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ze::test {

class raw_http_client {
public:
    explicit raw_http_client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~raw_http_client() { ::close(fd_); }
    raw_http_client(const raw_http_client&) = delete;
    raw_http_client& operator=(const raw_http_client&) = delete;

    bool connected() const { return connected_; }
    int descriptor() const { return fd_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Reads until the peer ends the stream (then ended() is true), until `until` appears in
    // what was read, or until nothing arrives for the time-out.
    std::string read(std::chrono::milliseconds timeout = std::chrono::seconds(10), std::string_view until = {}) {
        timeval limit{};
        limit.tv_sec = timeout.count() / 1000;
        limit.tv_usec = (timeout.count() % 1000) * 1000;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string got;
        char buffer[65536];
        for (;;) {
            if (!until.empty() && got.find(until) != std::string::npos) break;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) {
                ended_ = true;
                break;
            }
            if (n < 0 && errno == EINTR) continue;
            // A peer that closes with bytes of ours still unread resets the connection
            // instead: it ended the stream all the same.
            if (n < 0 && errno == ECONNRESET) {
                ended_ = true;
                break;
            }
            if (n < 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    bool ended() const { return ended_; }

private:
    int fd_;
    bool connected_ = false;
    bool ended_ = false;
};

// How often a text occurs in another.
inline std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace ze::test
