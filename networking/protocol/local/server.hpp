#pragma once
// A unix-socket listener. Whoever binds the socket records the file here, and the server
// removes that file when it is closed or destroyed, in the binding process only and only
// while the path still names the same file.
#include <cstdint>
#include <memory>
#include <optional>

#include "networking/core/socket_ops.hpp"
#include "networking/protocol/detail/acceptor.hpp"
#include "networking/protocol/local/client.hpp"

namespace ze::networking::protocol::local {

class server : public detail::acceptor<client> {
public:
    static std::shared_ptr<server> create(loop_pointer loop);

    using detail::acceptor<client>::acceptor;
    ~server() override;

    std::optional<networking::core::socket_address> socket_file;
    networking::core::socket_ops::file_identity socket_identity;
    std::int64_t owner_pid = -1;

protected:
    void closed() override;

private:
    void remove_socket_file();
};

}  // namespace ze::networking::protocol::local
