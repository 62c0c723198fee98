/*
 * Accepts connections from a listening socket and hands each on as a client object through events,
 * for TCP and local sockets alike. The poller reports the socket readable and connections are
 * taken until none waits; a shortage of resources takes the socket out of the poller until a timer
 * puts it back. mutex_ guards the descriptor, timer, delay and client list and is released before
 * events are emitted. emitting_ is taken before mutex_ where both are needed, and must allow
 * relocking by its own thread, since a retry holds it while accepting.
 */
#include "networking/protocol/detail/acceptor.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "networking/core/socket_ops.hpp"
#include "networking/protocol/local/client.hpp"
#include "networking/protocol/tcp/client.hpp"

namespace ze::networking::protocol::detail {

namespace {

using networking::core::socket_ops::impl::posix::describe;

// Doubled after each further failure up to the cap below: 100, 200, then 250 instead of 400
// milliseconds.
constexpr std::chrono::milliseconds first_retry{100};
constexpr std::chrono::milliseconds longest_retry{250};

// Shortages that clear by themselves once other connections close: waiting is the cure,
// and the level-triggered poller would otherwise report the waiting connection forever.
bool is_shortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

}  // namespace

// The object must be owned by a shared_ptr before start: callbacks reach it through a weak
// pointer, which would stay empty otherwise, and no connection would be accepted.
template <class C>
acceptor<C>::acceptor(loop_pointer loop) : loop(std::move(loop)) {}

template <class C>
acceptor<C>::~acceptor() {
    if (retry_timer_ != 0) loop->clear_timeout(retry_timer_);
    if (fd_.valid()) loop->poller().remove(fd_.get());
}

// Call with mutex_ held and the descriptor valid and not registered. The weak pointer keeps the
// poller from prolonging the acceptor's life.
template <class C>
void acceptor<C>::watch() {
    std::weak_ptr<acceptor> weak = this->weak_from_this();
    loop->poller().add(fd_.get(), ze::core::io::io_event::readable, [weak](ze::core::io::io_event) {
        if (auto self = weak.lock()) self->accept_ready();
    });
}

// May be called again to switch sockets: the old descriptor leaves the poller and a pending retry
// is cancelled before the new one takes over. If the address can't be read, an empty one is
// stored.
template <class C>
void acceptor<C>::start(ze::core::io::descriptor::impl::posix::state listening) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    networking::core::socket_address bound{{}, 0, 0};
    if (::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
        bound = networking::core::impl::posix::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
    }
    {
        std::lock_guard emitting(emitting_);
        std::lock_guard lock(mutex_);
        if (fd_.valid()) loop->poller().remove(fd_.get());
        if (retry_timer_ != 0) loop->clear_timeout(std::exchange(retry_timer_, 0));
        retry_delay_ = std::chrono::milliseconds{0};
        fd_ = ze::core::io::descriptor(std::move(listening));
        address_ = std::move(bound);
        watch();
    }
    listening_event_.emit();
}

template <class C>
void acceptor<C>::accept_ready() {
    // An event handler may drop the last outside reference. Declared before the lock, this is
    // destroyed after it, so the mutex outlives its guard.
    const auto keep = this->shared_from_this();
    std::lock_guard emitting(emitting_);
    for (;;) {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        int accepted;
        int error = 0;
        {
            // Under the lock, so that a close on another thread can't slip between the
            // check and the accept.
            std::lock_guard lock(mutex_);
            if (!fd_.valid()) return;
            accepted = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (accepted < 0) error = errno;
        }
        if (accepted < 0) {
            // A signal or a peer that left early says nothing about the listening socket, so the
            // next connection is tried at once.
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            if (is_shortage(error)) {
                back_off(describe(static_cast<std::errc>(error), "accept"));
            } else {
                error_event_.emit(describe(static_cast<std::errc>(error), "accept"));
            }
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // A success ends the shortage: the next one starts at the shortest delay and is
            // reported again.
            retry_delay_ = std::chrono::milliseconds{0};
        }
        auto peer = networking::core::impl::posix::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
        auto client = std::make_shared<C>(loop, ze::core::io::descriptor::impl::posix::state(accepted), std::move(peer));
        prepare(*client);
        client->begin_reading();
        {
            std::lock_guard lock(mutex_);
            clients_.push_back(client);
        }
        // Weak on both sides, since a client whose own close event held it strongly could never be
        // freed.
        std::weak_ptr<acceptor> weak_self = this->weak_from_this();
        std::weak_ptr<C> weak_client = client;
        client->on_close() += [weak_self, weak_client] {
            if (auto self = weak_self.lock()) self->drop(weak_client.lock());
        };
        client_event_.emit(client);
        accept_event_.emit(client);
    }
}

template <class C>
void acceptor<C>::back_off(const std::string& reason) {
    bool first;
    {
        std::lock_guard lock(mutex_);
        if (!fd_.valid()) return;
        // A delay of zero means no shortage is under way; only the first failure of a run emits an
        // error.
        first = retry_delay_.count() == 0;
        retry_delay_ = first ? first_retry : std::min(retry_delay_ * 2, longest_retry);
        loop->poller().remove(fd_.get());
        std::weak_ptr<acceptor> weak = this->weak_from_this();
        retry_timer_ = loop->set_timeout(retry_delay_, [weak] {
            if (auto self = weak.lock()) self->retry();
        });
    }
    if (first) error_event_.emit(reason);
}

template <class C>
void acceptor<C>::retry() {
    const auto keep = this->shared_from_this();
    std::lock_guard emitting(emitting_);
    {
        std::lock_guard lock(mutex_);
        // The timer has fired, so its id is forgotten before anything could try to cancel it.
        retry_timer_ = 0;
        if (!fd_.valid()) return;
        watch();
    }
    accept_ready();
}

template <class C>
void acceptor<C>::close() {
    // Unlike shared_from_this, this doesn't throw when no shared_ptr owns the object. A second
    // close finds no valid descriptor and emits nothing.
    const auto keep = this->weak_from_this().lock();
    std::lock_guard emitting(emitting_);
    {
        std::lock_guard lock(mutex_);
        if (!fd_.valid()) return;
        loop->poller().remove(fd_.get());
        fd_ = ze::core::io::descriptor();
        if (retry_timer_ != 0) loop->clear_timeout(std::exchange(retry_timer_, 0));
        retry_delay_ = std::chrono::milliseconds{0};
    }
    closed();
    close_event_.emit();
}

// Returns a copy, so callers can walk it while clients come and go.
template <class C>
std::vector<std::shared_ptr<C>> acceptor<C>::clients() const {
    std::lock_guard lock(mutex_);
    return clients_;
}

template <class C>
void acceptor<C>::drop(const std::shared_ptr<C>& client) {
    std::lock_guard lock(mutex_);
    std::erase(clients_, client);
}

// The member bodies are visible only here, so a further client type needs its own line.
template class acceptor<tcp::client>;
template class acceptor<local::client>;

}  // namespace ze::networking::protocol::detail
