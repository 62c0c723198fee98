#pragma once
// A TCP stream over IPv4 or IPv6 on an event loop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "networking/protocol/detail/stream_socket.hpp"

namespace ze::networking::protocol::tcp {

class client : public detail::stream_socket {
public:
    // An unconnected client owned by a shared_ptr.
    static std::shared_ptr<client> create(loop_pointer loop);

    using detail::stream_socket::stream_socket;

    // Resolves the host on the lookup pool, then tries each of its addresses in turn;
    // returns at once. A name that gives nothing fails with
    // "ENOTFOUND: getaddrinfo returned no results".
    void connect(std::uint16_t port, std::string host) override;
    void opened() override;

    // Turns on TCP_NODELAY now (when a socket is open) and for the connection to come.
    void set_no_delay();

private:
    std::atomic<bool> no_delay{false};
};

}  // namespace ze::networking::protocol::tcp
