/*
 * Converts between socket_address and the kernel's sockaddr structures, and renders addresses as
 * text. to_sockaddr branches on the family and leaves unix paths to unix_to_native; from_sockaddr
 * goes the other way. For unix sockets the length carries meaning both ways: it tells an unnamed
 * socket from a named one and marks where an abstract name ends.
 */
#include "networking/core/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

namespace ze::networking::core {

namespace {

constexpr std::size_t path_capacity = sizeof(sockaddr_un::sun_path);  // 108
constexpr socklen_t path_offset = offsetof(sockaddr_un, sun_path);    // 2

// Tells three forms apart by size and first byte: unnamed, file path and abstract name. On error
// the length stays 0.
void unix_to_native(const std::string& path, native_address& result) {
    auto* un = reinterpret_cast<sockaddr_un*>(&result.storage);
    un->sun_family = AF_UNIX;
    const std::size_t n = path.size();
    if (n == 0) {
        result.length = path_offset;
    } else if (path[0] != '\0') {
        // A path needs room for its terminating NUL, which the kernel looks for.
        if (path.find('\0') != std::string::npos) {
            // Tested before the length, so a path that both holds a NUL and is too long reports
            // invalid_argument.
            result.error = std::errc::invalid_argument;
        } else if (n > path_capacity - 1) {
            result.error = std::errc::filename_too_long;
        } else {
            std::memcpy(un->sun_path, path.data(), n);
            un->sun_path[n] = '\0';
            // The terminator counts: the longest path gives 2 + 107 + 1 = 110, the whole
            // sockaddr_un.
            result.length = static_cast<socklen_t>(path_offset + n + 1);
        }
    } else if (n > path_capacity) {
        // An abstract name may fill all 108 bytes, its leading NUL included, since no terminator
        // follows.
        result.error = std::errc::filename_too_long;
    } else {
        // Abstract names are counted bytes, not terminated.
        std::memcpy(un->sun_path, path.data(), n);
        // Exactly the name's bytes: one more would be part of the name and so make it a different
        // one.
        result.length = static_cast<socklen_t>(path_offset + n);
    }
}

}  // namespace

namespace impl::posix {

native_address to_sockaddr(const socket_address& address) {
    native_address result;
    if (address.family == AF_UNIX) {
        unix_to_native(address.address, result);
    } else if (address.family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        // inet_pton returns 1 on success and 0 for text that is no literal of this family, such as
        // "localhost".
        if (::inet_pton(AF_INET6, address.address.c_str(), &in6->sin6_addr) != 1) {
            result.error = std::errc::invalid_argument;
        }
        result.length = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&result.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(address.port);
        if (::inet_pton(AF_INET, address.address.c_str(), &in->sin_addr) != 1) {
            result.error = std::errc::invalid_argument;
        }
        result.length = sizeof(sockaddr_in);
    }
    return result;
}

socket_address from_sockaddr(const sockaddr* address, unsigned int length) {
    socket_address result;
    if (address->sa_family == AF_UNIX) {
        result.family = AF_UNIX;
        // With no byte past the family the address stays empty; the subtraction below would wrap
        // for a shorter length.
        if (length > path_offset) {
            const auto* un = reinterpret_cast<const sockaddr_un*>(address);
            // The caller's length may exceed the structure: 128 for a sockaddr_storage gives 126,
            // cut to 108.
            const std::size_t m = std::min<std::size_t>(length - path_offset, path_capacity);
            if (un->sun_path[0] != '\0') {
                // Stops at the terminator, or at m when the path fills its space without one.
                result.address.assign(un->sun_path, ::strnlen(un->sun_path, m));
            } else {
                // NULs are ordinary bytes in an abstract name, so the length alone ends it.
                result.address.assign(un->sun_path, m);
            }
        }
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        result.address = text;
        result.port = ntohs(in6->sin6_port);
        result.family = AF_INET6;
    } else {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        result.address = text;
        result.port = ntohs(in->sin_port);
        result.family = AF_INET;
    }
    return result;
}

}  // namespace impl::posix

std::string to_string(const socket_address& address) {
    if (address.family == AF_UNIX) {
        const std::string& path = address.address;
        if (path.empty()) return "(unnamed)";
        if (path[0] != '\0') return path;
        // Abstract names may hold any byte: keep the text printable and unambiguous.
        static constexpr char hex[] = "0123456789abcdef";
        std::string text = "@";
        // Starts at 1 because the "@" stands for the leading NUL.
        for (std::size_t i = 1; i < path.size(); ++i) {
            const auto byte = static_cast<unsigned char>(path[i]);
            // The backslash is escaped too; otherwise a name holding the four characters \x01
            // would read the same as one holding the byte 1.
            if (byte < 32 || byte > 126 || byte == '\\') {
                text += "\\x";
                // High half first: byte 0x7f gives "7", then "f".
                text += hex[byte >> 4];
                text += hex[byte & 0xf];
            } else {
                text += static_cast<char>(byte);
            }
        }
        return text;
    }
    // The brackets keep the colon before the port apart from those inside the address.
    if (address.family == AF_INET6) return "[" + address.address + "]:" + std::to_string(address.port);
    return address.address + ":" + std::to_string(address.port);
}

}  // namespace ze::networking::core
