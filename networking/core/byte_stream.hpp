#pragma once
// A connected byte stream: what every transport offers (TCP, unix sockets, TLS) and
// what the HTTP layer and the web client read and write through.
//
// The contract every implementation keeps:
// - on_connect at most once, before any on_data; accepted streams never emit it.
// - A connection attempt that fails on every address emits on_error alone, no on_close.
// - Bytes arrive in order through on_data.
// - on_drain follows a write that returned false, once everything queued has been sent.
// - When the peer ends its side: on_end, then on_close at once.
// - An I/O error: on_error, then on_close.
// - on_close at most once; after it nothing more is emitted, except on_error for each
//   write made on the closed stream.
// - destroy may be called inside any callback: the stream closes at once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/signals/event.hpp"
#include "networking/core/socket_address.hpp"

namespace ze::networking::core {

// The process at the other end of a unix socket, as the kernel reports it.
struct peer_identity {
    std::int64_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;

    bool operator==(const peer_identity&) const = default;
};

class byte_stream {
public:
    virtual ~byte_stream() = default;

    virtual ze::core::events::event<>& on_connect() = 0;
    virtual ze::core::events::event<const std::vector<std::byte>&>& on_data() = 0;
    virtual ze::core::events::event<>& on_drain() = 0;
    virtual ze::core::events::event<>& on_end() = 0;
    virtual ze::core::events::event<const std::string&>& on_error() = 0;
    virtual ze::core::events::event<>& on_close() = 0;

    // Starts connecting and returns at once; streams that can't connect ignore it.
    virtual void connect(std::uint16_t port, std::string host) {
        (void)port;
        (void)host;
    }
    // True when every byte written so far has been handed on; false asks the caller to
    // wait for on_drain (or, on a stream that is not open, reports a failure).
    virtual bool write(std::span<const std::byte> bytes) = 0;
    // Finishes the sending side once queued output has gone; reading goes on.
    virtual void end() = 0;
    // Closes at once, dropping queued output.
    virtual void destroy() = 0;
    virtual const socket_address& remote_address() const = 0;
    virtual std::optional<peer_identity> peer_credentials() const { return std::nullopt; }
};

}  // namespace ze::networking::core
