#include "networking/protocol/local/client.hpp"

#include <sys/socket.h>

namespace ze::networking::protocol::local {

void client::connect(const networking::core::socket_address& address) {
    if (address.family == AF_UNIX) {
        connect_to({address});
        return;
    }
    auto self = std::static_pointer_cast<client>(shared_from_this());
    loop->defer([self, text = networking::core::to_string(address)] {
        self->fail("connect: " + text + " is not a local address");
    });
}

void client::connect(std::uint16_t, std::string) {
    if (target) {
        connect(*target);
        return;
    }
    auto self = std::static_pointer_cast<client>(shared_from_this());
    loop->defer([self] { self->fail("local::client: no address"); });
}

}  // namespace ze::networking::protocol::local
