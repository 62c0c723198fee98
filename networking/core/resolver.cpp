/*
 * Asks getaddrinfo for the addresses of a host and copies each entry into a value the caller owns,
 * so nothing of the system's list outlives the call.
 */
#include "networking/core/resolver.hpp"

#include <netdb.h>

namespace ze::networking::core::resolver {

namespace impl::posix {

std::vector<socket_address> resolve(const std::string& host, std::uint16_t port, bool datagram) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With the type fixed, getaddrinfo does not list an address once for each socket type.
    hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo* found = nullptr;
    // Each kind of lookup failure looks the same to the caller: an empty list.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
    std::vector<socket_address> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        addresses.push_back(core::impl::posix::from_sockaddr(entry->ai_addr, entry->ai_addrlen));
    }
    ::freeaddrinfo(found);
    return addresses;
}

}  // namespace impl::posix

std::shared_ptr<ze::core::threading::thread_pool> lookup_pool() {
    // Initialising a function-local static is thread-safe, so callers racing for first use get the
    // same pool.
    static const auto pool = std::make_shared<ze::core::threading::thread_pool>(4);
    return pool;
}

}  // namespace ze::networking::core::resolver
