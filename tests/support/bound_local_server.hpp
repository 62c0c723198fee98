#pragma once
// A unix-socket listener bound and started the way the index service does it: the socket
// bound and listening on a path, the file recorded in the server, then start.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "networking/protocol/local/server.hpp"

namespace ze::test {

// Binds into the given server (made by local::server::create) and starts it; the file is
// recorded as owned by the process `owner`. False when the bind or listen failed.
inline bool bind_and_start(networking::protocol::local::server& listener, const std::string& path,
                           std::int64_t owner = ::getpid()) {
    const networking::core::socket_address address{path, 0, AF_UNIX};
    core::io::descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto native = networking::core::impl::posix::to_sockaddr(address);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&native.storage), native.length) != 0) return false;
    struct stat file {};
    ::stat(path.c_str(), &file);
    ::chmod(path.c_str(), 0600);
    if (::listen(socket.get(), 1024) != 0) return false;
    listener.socket_file = address;
    listener.socket_identity = {static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino)};
    listener.owner_pid = owner;
    listener.start(core::io::descriptor::impl::posix::state(socket.release()));
    return true;
}

}  // namespace ze::test
