#pragma once
// A TCP listener: binds a host and port, then accepts tcp::client streams on the loop.
#include <cstdint>
#include <memory>
#include <string>

#include "networking/protocol/detail/acceptor.hpp"
#include "networking/protocol/tcp/client.hpp"

namespace ze::networking::protocol::tcp {

class server : public detail::acceptor<client> {
public:
    static std::shared_ptr<server> create(loop_pointer loop);

    using detail::acceptor<client>::acceptor;

    // Resolves the host on the calling thread and listens on its first address; reports a
    // failure through on_error and success through on_listening before it returns.
    void listen(std::uint16_t port, std::string host);

    // Set before listen.
    bool no_delay = false;    // TCP_NODELAY on every accepted client
    bool reuse_port = false;  // SO_REUSEPORT on the listening socket

protected:
    void prepare(client& accepted) override;
};

}  // namespace ze::networking::protocol::tcp
