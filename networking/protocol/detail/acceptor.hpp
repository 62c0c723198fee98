#pragma once
// Accepts connections on a socket that is already bound and listening, wraps each in a
// client stream of type C on the loop and hands it out through on_accept.
//
// start and close may be called from any thread. Accepting and its events run on the loop
// thread; close waits while an accept pass is running, so that nothing is accepted after
// on_close and no accept ever touches a closed (or reused) descriptor number. When the
// process or the system runs out of descriptors or memory, the listener is unwatched and
// tried again from a timer, with one on_error per such episode.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/io/descriptor.hpp"
#include "core/io/event_loop.hpp"
#include "networking/core/stream_listener.hpp"

namespace ze::networking::protocol::detail {

template <class C>
class acceptor : public networking::core::stream_listener, public std::enable_shared_from_this<acceptor<C>> {
public:
    using loop_pointer = std::shared_ptr<ze::core::io::event_loop>;

    explicit acceptor(loop_pointer loop);
    // Closes a listening socket still held, without closed() and without on_close.
    ~acceptor() override;

    acceptor(const acceptor&) = delete;
    acceptor& operator=(const acceptor&) = delete;

    ze::core::events::event<>& on_listening() override { return listening_event_; }
    ze::core::events::event<std::shared_ptr<networking::core::byte_stream>>& on_accept() override {
        return accept_event_;
    }
    ze::core::events::event<const std::string&>& on_error() override { return error_event_; }
    ze::core::events::event<>& on_close() override { return close_event_; }
    // Each accepted client just before on_accept, in its own type.
    ze::core::events::event<std::shared_ptr<C>>& on_client() { return client_event_; }

    // Takes over a bound, listening socket, starts accepting and emits on_listening.
    void start(ze::core::io::descriptor::impl::posix::state listening);
    void close() override;
    const networking::core::socket_address& address() const override { return address_; }

    // The accepted clients that have not closed yet.
    std::vector<std::shared_ptr<C>> clients() const;
    // Forgets a client (it closed).
    void drop(const std::shared_ptr<C>& client);

protected:
    // Called with each new client before it starts reading.
    virtual void prepare(C& client) { (void)client; }
    void closed() override {}

    loop_pointer loop;

private:
    void accept_ready();
    // Unwatches the listener after a shortage of descriptors or memory and sets the retry.
    void back_off(const std::string& reason);
    void retry();
    void watch();

    ze::core::events::event<const std::string&> error_event_;
    // Guards fd_, clients_ and the back-off state; never held while an event is emitted.
    mutable std::mutex mutex_;
    ze::core::io::descriptor fd_;
    networking::core::socket_address address_;
    std::vector<std::shared_ptr<C>> clients_;
    // Held by the loop thread for a whole accept pass and by close: close from another
    // thread waits for the pass. Recursive, since callbacks may call close.
    std::recursive_mutex emitting_;
    std::uint64_t retry_timer_ = 0;
    std::chrono::milliseconds retry_delay_{0};  // 0: not backing off

    ze::core::events::event<> listening_event_;
    ze::core::events::event<std::shared_ptr<C>> client_event_;
    ze::core::events::event<std::shared_ptr<networking::core::byte_stream>> accept_event_;
    ze::core::events::event<> close_event_;
};

}  // namespace ze::networking::protocol::detail
