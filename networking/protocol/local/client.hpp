#pragma once
// A unix-domain stream socket (a filesystem path or an abstract name) on an event loop.
#include <cstdint>
#include <optional>
#include <string>

#include "networking/protocol/detail/stream_socket.hpp"

namespace ze::networking::protocol::local {

class client : public detail::stream_socket {
public:
    using detail::stream_socket::stream_socket;

    // Connects to a unix-family address; any other fails on the loop thread.
    void connect(const networking::core::socket_address& address);
    // Ignores port and host: connects to target, or fails with "local::client: no address".
    void connect(std::uint16_t port, std::string host) override;

    // Where connect with port and host goes.
    std::optional<networking::core::socket_address> target;
};

}  // namespace ze::networking::protocol::local
