#pragma once
// The web client's tests: the python3 peer of testdata/web_peer.py on 127.0.0.1, the raw
// requests it recorded, and a listener that only counts connections.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/scratch_directory.hpp"

namespace ze::test {

class web_peer {
public:
    // receive_buffer: the SO_RCVBUF of its connections, 0 for the system's. With a
    // certificate and its key (PEM files), it speaks https, up to the TLS version ("1.2"
    // or "1.3") when one is given.
    explicit web_peer(int receive_buffer = 0, const std::string& certificate = "", const std::string& key = "",
                      const std::string& tls_version = "")
        : https_(!certificate.empty()),
          port_(free_tcp_port()),
          process_(arguments(port_, records_.path().string(), receive_buffer, certificate, key, tls_version)) {
        wait_for_tcp_listener(port_);
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
    }

    // Every request recorded so far, oldest first.
    std::vector<std::string> requests() const {
        std::vector<std::filesystem::path> names;
        for (const auto& entry : std::filesystem::directory_iterator(records_.path())) {
            if (entry.path().extension() != ".part") names.push_back(entry.path());
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> result;
        for (const auto& name : names) result.push_back(read_file(name));
        return result;
    }
    std::string last_request() const {
        const auto all = requests();
        return all.empty() ? std::string() : all.back();
    }

    // The system's interpreter, which starts at once, where there is one.
    static std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

private:
    static std::vector<std::string> arguments(std::uint16_t port, const std::string& records, int receive_buffer,
                                              const std::string& certificate, const std::string& key,
                                              const std::string& tls_version) {
        std::vector<std::string> words = {python(), std::string(PELK_SOURCE_DIR) + "/ze/pm/web/testdata/web_peer.py",
                                          std::to_string(port), records, std::to_string(receive_buffer)};
        if (!certificate.empty()) words.insert(words.end(), {certificate, key});
        if (!tls_version.empty()) words.push_back(tls_version);
        return words;
    }

    scratch_directory records_{"pelk-web-peer"};
    bool https_;
    std::uint16_t port_;
    peer_process process_;
};

// A listening socket on 127.0.0.1 that never accepts: it tells whether anyone connected.
class counting_listener {
public:
    explicit counting_listener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, backlog);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~counting_listener() {
        for (int fd : clients_) ::close(fd);
        ::close(fd_);
    }
    counting_listener(const counting_listener&) = delete;
    counting_listener& operator=(const counting_listener&) = delete;

    std::uint16_t port() const { return port_; }
    bool connected() const {
        const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) return false;
        ::close(accepted);
        return true;
    }
    // Connects until the queue of unaccepted connections is full, so that the kernel
    // leaves further connection attempts unanswered.
    void fill_backlog() {
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port_);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            clients_.push_back(fd);
        }
        ::usleep(100000);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> clients_;
};

}  // namespace ze::test
