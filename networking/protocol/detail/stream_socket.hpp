#pragma once
// The non-blocking socket engine under the TCP and unix-socket clients: connection
// attempts over a list of addresses, reads on the loop thread, writes that go straight
// to the kernel and queue only what it doesn't take, and the close that ends it all.
//
// connect, write, end and destroy may be called from any thread. The I/O events are
// emitted on the loop thread; destroy and a failing write emit on the calling thread,
// and from another thread they wait while the loop thread is inside one of this
// stream's callbacks, so events never overlap and nothing follows on_close.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/io/descriptor.hpp"
#include "core/io/event_loop.hpp"
#include "core/io/io_event.hpp"
#include "networking/core/byte_stream.hpp"
#include "networking/core/socket_address.hpp"

namespace ze::networking::protocol::detail {

enum class stream_state {
    idle = 0,        // no socket yet, or between connection attempts
    connecting = 1,  // an attempt is in progress
    open = 2,        // connected or accepted
    closed = 3,      // never reopened
};

class stream_socket : public networking::core::byte_stream, public std::enable_shared_from_this<stream_socket> {
public:
    using loop_pointer = std::shared_ptr<ze::core::io::event_loop>;

    // Idle, without a socket.
    explicit stream_socket(loop_pointer loop);
    // Open on an accepted descriptor (taken over); begin_reading starts the reads.
    stream_socket(loop_pointer loop, ze::core::io::descriptor::impl::posix::state adopted,
                  networking::core::socket_address peer);
    // Unregisters and closes a remaining descriptor without emitting anything.
    ~stream_socket() override;

    stream_socket(const stream_socket&) = delete;
    stream_socket& operator=(const stream_socket&) = delete;

    ze::core::events::event<>& on_connect() override { return connect_event_; }
    ze::core::events::event<const std::vector<std::byte>&>& on_data() override { return data_event_; }
    ze::core::events::event<>& on_drain() override { return drain_event_; }
    ze::core::events::event<>& on_end() override { return end_event_; }
    ze::core::events::event<const std::string&>& on_error() override { return error_event_; }
    ze::core::events::event<>& on_close() override { return close_event_; }

    bool write(std::span<const std::byte> bytes) override;
    void end() override;
    void destroy() override;
    const networking::core::socket_address& remote_address() const override { return remote; }
    std::optional<networking::core::peer_identity> peer_credentials() const override;

    // Called on the loop thread once a connection is established, before on_connect.
    virtual void opened() {}

    // Watches an adopted descriptor for input; acceptors call it for each connection.
    void begin_reading();
    // Connects to the first address of the list that accepts; only the last failure is
    // reported. Throws std::bad_weak_ptr when the stream is not held by a shared_ptr.
    void connect_to(std::vector<networking::core::socket_address> addresses);

protected:
    // Emits on_error with the reason, then closes.
    void fail(std::string reason);
    // True once the stream is closed; connection steps then do nothing.
    bool is_closed() const;

    loop_pointer loop;
    // Guards fd, state, remote, output, output_sent, ending and credentials. Never held
    // while an event is emitted; the poller's lock may be taken under it, never the reverse.
    mutable std::mutex mutex;
    ze::core::io::descriptor fd;
    stream_state state = stream_state::idle;
    networking::core::socket_address remote;
    // Loop thread only.
    std::vector<networking::core::socket_address> candidates;
    std::size_t next_candidate = 0;
    std::vector<std::byte> output;
    std::size_t output_sent = 0;
    bool ending = false;
    std::optional<networking::core::peer_identity> credentials;

private:
    void try_next_address(std::string reason);
    void start_connect(const networking::core::socket_address& address);
    void on_io(ze::core::io::io_event events);
    void check_connection();
    void flush_on_writable();
    void drain_input();
    // Sends queued output; with the lock held, released only to report a failure.
    void pump_output(std::unique_lock<std::mutex>& lock);
    // Sends from bytes, advancing sent, until done or the kernel pushes back. False when
    // the stream failed: the lock was released for the report and is not taken again.
    bool send_some(std::unique_lock<std::mutex>& lock, std::span<const std::byte> bytes, std::size_t& sent);
    bool output_pending() const { return output_sent < output.size(); }
    void drop_output();
    // With the lock held: registers fd with the poller, the handler holding a weak reference.
    void watch(ze::core::io::io_event interest);
    void read_credentials();
    // The closing step of destroy, fail and end of input.
    void close_stream();

    // Serialises the emissions of this stream: the loop thread holds it while it handles
    // readiness, a caller on another thread while destroy or a failed write reports. So a
    // descriptor is never closed under a read, and nothing is emitted after on_close.
    // Recursive, since callbacks may call destroy and write.
    std::recursive_mutex emitting_;

    ze::core::events::event<> connect_event_;
    ze::core::events::event<const std::vector<std::byte>&> data_event_;
    ze::core::events::event<> drain_event_;
    ze::core::events::event<> end_event_;
    ze::core::events::event<const std::string&> error_event_;
    ze::core::events::event<> close_event_;
};

}  // namespace ze::networking::protocol::detail
