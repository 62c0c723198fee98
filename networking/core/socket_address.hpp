#pragma once
// Socket addresses of the transport: IPv4, IPv6 and unix-socket endpoints, their
// conversions to and from the system's structures, and their text.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <system_error>

namespace ze::networking::core {

struct socket_address {
    // IP families: the numeric text inet_ntop writes (no brackets, no scope). Unix family:
    // the raw path bytes; empty is an unnamed socket, a leading NUL an abstract name.
    std::string address;
    std::uint16_t port = 0;  // host byte order; 0 for unix sockets
    int family = AF_INET;    // AF_UNIX, AF_INET or AF_INET6; anything else counts as IPv4

    bool operator==(const socket_address&) const = default;
};

// A system address made from a socket_address. When error is set, storage and length
// must not be used.
struct native_address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::errc error{};
};

namespace impl::posix {

// Only numeric IP literals convert; names are resolved beforehand. Unix paths longer than
// 107 bytes (abstract names longer than 108) give ENAMETOOLONG, a path holding NUL EINVAL.
native_address to_sockaddr(const socket_address& address);
socket_address from_sockaddr(const sockaddr* address, unsigned int length);

}  // namespace impl::posix

// "127.0.0.1:80", "[2001:db8::1]:443", a path, "@" and an escaped abstract name, or "(unnamed)".
std::string to_string(const socket_address& address);

}  // namespace ze::networking::core
