#pragma once
// Small socket helpers: error texts, and the unix-socket files that servers bind.
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "networking/core/socket_address.hpp"

namespace ze::networking::core::socket_ops {

// The one file a server bound, so that only that file is ever removed.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

enum class transport {
    stream = 0,
    datagram = 1,
};

// One accepted connection; owns its descriptor until someone takes it.
struct accepted {
    int descriptor = -1;
    socket_address peer;

    accepted() = default;
    accepted(int fd, socket_address from) : descriptor(fd), peer(std::move(from)) {}
    accepted(accepted&& other) noexcept
        : descriptor(std::exchange(other.descriptor, -1)), peer(std::move(other.peer)) {}
    accepted& operator=(accepted&& other) noexcept;
    accepted(const accepted&) = delete;
    accepted& operator=(const accepted&) = delete;
    ~accepted();
};

namespace impl::posix {

// "<step>: <system message>".
std::string describe(std::errc error, const char* step);

// Readies a unix-socket path for bind: 0 when it is free or held a stale socket (which is
// then unlinked); EADDRINUSE when a server answers there; EEXIST when it is no socket.
// Nothing but a stale socket is ever removed. Non-unix and abstract addresses give 0.
std::errc reclaim(const socket_address& address, transport kind);

// Unlinks the path only while it still names the file with that identity.
void remove(const socket_address& address, const file_identity& identity);

}  // namespace impl::posix

}  // namespace ze::networking::core::socket_ops
