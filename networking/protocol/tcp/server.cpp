/*
 * Opens a listening TCP socket for a host and port and hands it to the base acceptor's start.
 * Every setup step in listen whose result is checked reports its failure through on_error and
 * returns, so a caller sees one error and start never runs on a half-prepared socket. The local
 * descriptor holds the socket until the last line passes it on.
 */
#include "networking/protocol/tcp/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "networking/core/resolver.hpp"
#include "networking/core/socket_ops.hpp"

namespace ze::networking::protocol::tcp {

namespace {

constexpr int backlog = 1024;

}  // namespace

std::shared_ptr<server> server::create(loop_pointer loop) { return std::make_shared<server>(std::move(loop)); }

void server::prepare(client& accepted) {
    if (no_delay) accepted.set_no_delay();
}

void server::listen(std::uint16_t port, std::string host) {
    using networking::core::socket_ops::impl::posix::describe;
    const auto fail = [this](std::errc error, const char* step) { on_error().emit(describe(error, step)); };

    const auto addresses = networking::core::resolver::impl::posix::resolve(host, port, false);
    if (addresses.empty()) {
        on_error().emit("EADDRNOTAVAIL: could not resolve " + host);
        return;
    }
    const auto& address = addresses.front();
    // A family other than AF_INET6 gets an IPv4 socket. SOCK_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    ze::core::io::descriptor socket(
        ::socket(address.family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        fail(std::errc(errno), "socket");
        return;
    }
    // Must come before bind, which otherwise can refuse a port whose old connections are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reuse_port && ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == -1) {
        fail(std::errc(errno), "setsockopt(SO_REUSEPORT)");
        return;
    }
    const auto native = networking::core::impl::posix::to_sockaddr(address);
    if (native.error != std::errc{}) {
        fail(native.error, "bind");
        return;
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&native.storage), native.length) == -1) {
        fail(std::errc(errno), "bind");
        return;
    }
    if (::listen(socket.get(), backlog) == -1) {
        fail(std::errc(errno), "listen");
        return;
    }
    // The current flags are read first so that adding O_NONBLOCK keeps them. A blocking accept on
    // an empty queue would stall the loop.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags == -1 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
        fail(std::errc(errno), "listen");
        return;
    }
    start(ze::core::io::descriptor::impl::posix::state(socket.release()));
}

}  // namespace ze::networking::protocol::tcp
