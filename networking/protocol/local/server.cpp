#include "networking/protocol/local/server.hpp"

#include <unistd.h>

#include <utility>

namespace ze::networking::protocol::local {

std::shared_ptr<server> server::create(loop_pointer loop) { return std::make_shared<server>(std::move(loop)); }

server::~server() { remove_socket_file(); }

void server::closed() { remove_socket_file(); }

void server::remove_socket_file() {
    if (!socket_file) return;
    if (owner_pid == static_cast<std::int64_t>(::getpid())) {
        networking::core::socket_ops::impl::posix::remove(*socket_file, socket_identity);
    }
    socket_file.reset();
}

}  // namespace ze::networking::protocol::local
