#pragma once
// Host name resolution, and the process-wide pool that runs it off the event loops.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/threading/thread_pool.hpp"
#include "networking/core/socket_address.hpp"

namespace ze::networking::core::resolver {

namespace impl::posix {

// Every address getaddrinfo gives for the host and port, in its order; empty when the
// name does not resolve. Blocks the caller for as long as the lookup takes.
std::vector<socket_address> resolve(const std::string& host, std::uint16_t port, bool datagram);

}  // namespace impl::posix

// Four workers shared by every TCP client of the process, made on first use.
std::shared_ptr<ze::core::threading::thread_pool> lookup_pool();

}  // namespace ze::networking::core::resolver
