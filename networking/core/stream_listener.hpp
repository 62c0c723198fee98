#pragma once
// A source of accepted byte streams: what the HTTP server serves, whatever the transport.
#include <memory>
#include <string>

#include "core/signals/event.hpp"
#include "networking/core/byte_stream.hpp"
#include "networking/core/socket_address.hpp"

namespace ze::networking::core {

class stream_listener {
public:
    virtual ~stream_listener() = default;

    virtual ze::core::events::event<>& on_listening() = 0;
    virtual ze::core::events::event<std::shared_ptr<byte_stream>>& on_accept() = 0;
    virtual ze::core::events::event<const std::string&>& on_error() = 0;
    virtual ze::core::events::event<>& on_close() = 0;

    // Stops accepting and closes the listening socket; later calls do nothing. Streams
    // already accepted stay open.
    virtual void close() = 0;
    virtual const socket_address& address() const = 0;

protected:
    // Runs inside close, after the socket is closed and before on_close.
    virtual void closed() = 0;
};

}  // namespace ze::networking::core
