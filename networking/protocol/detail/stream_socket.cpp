#include "networking/protocol/detail/stream_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "networking/core/socket_ops.hpp"

namespace ze::networking::protocol::detail {

namespace {

using ze::core::io::has;
using ze::core::io::io_event;
using networking::core::socket_ops::impl::posix::describe;

constexpr std::size_t read_size = 65536;
// Reads per readiness report: the level-triggered poller reports the rest again, so one
// fast sender can't hold a loop that other connections share.
constexpr int reads_per_report = 16;
// Queued output larger than this is given back to the allocator once it has been sent.
constexpr std::size_t kept_output_capacity = 4 << 20;

constexpr char not_open[] = "ERR_STREAM_WRITE_AFTER_END: socket is not open";

std::errc errc_of(int error) { return static_cast<std::errc>(error); }

}  // namespace

stream_socket::stream_socket(loop_pointer loop) : loop(std::move(loop)) {}

stream_socket::stream_socket(loop_pointer loop, ze::core::io::descriptor::impl::posix::state adopted,
                             networking::core::socket_address peer)
    : loop(std::move(loop)), fd(std::move(adopted)), state(stream_state::open), remote(std::move(peer)) {
    if (remote.family == AF_UNIX) read_credentials();
}

stream_socket::~stream_socket() {
    if (fd.valid()) loop->poller().remove(fd.get());
}

std::optional<networking::core::peer_identity> stream_socket::peer_credentials() const {
    std::lock_guard lock(mutex);
    return credentials;
}

bool stream_socket::is_closed() const {
    std::lock_guard lock(mutex);
    return state == stream_state::closed;
}

void stream_socket::read_credentials() {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
        credentials = networking::core::peer_identity{peer.pid, peer.uid, peer.gid};
    }
}

void stream_socket::watch(io_event interest) {
    std::weak_ptr<stream_socket> weak = weak_from_this();
    loop->poller().add(fd.get(), interest, [weak](io_event events) {
        if (auto self = weak.lock()) self->on_io(events);
    });
}

void stream_socket::begin_reading() {
    std::lock_guard lock(mutex);
    if (state == stream_state::open && fd.valid()) watch(io_event::readable);
}

void stream_socket::connect_to(std::vector<networking::core::socket_address> addresses) {
    auto self = shared_from_this();
    loop->defer([self, addresses = std::move(addresses)]() mutable {
        std::lock_guard emitting(self->emitting_);
        if (self->is_closed()) return;
        if (addresses.empty()) {
            self->fail("connect: no address to try");
            return;
        }
        self->candidates = std::move(addresses);
        self->next_candidate = 0;
        self->try_next_address({});
    });
}

void stream_socket::try_next_address(std::string reason) {
    if (is_closed()) return;
    if (next_candidate < candidates.size()) {
        const auto address = candidates[next_candidate++];
        start_connect(address);
    } else {
        fail(reason.empty() ? "connect: no address to try" : std::move(reason));
    }
}

void stream_socket::start_connect(const networking::core::socket_address& address) {
    const int domain = address.family == AF_UNIX ? AF_UNIX : address.family == AF_INET6 ? AF_INET6 : AF_INET;
    ze::core::io::descriptor socket(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        try_next_address(describe(errc_of(errno), "socket"));
        return;
    }
    const auto native = networking::core::impl::posix::to_sockaddr(address);
    int error = static_cast<int>(native.error);
    if (error == 0 && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&native.storage), native.length) == -1) {
        error = errno;
    }
    // An interrupted non-blocking connect goes on in the background, as one in progress does.
    if (error != 0 && error != EINPROGRESS && error != EINTR) {
        socket = ze::core::io::descriptor();
        if (address.family != AF_UNIX) {
            try_next_address(describe(errc_of(error), "connect"));
        } else {
            // Built by hand: a path may hold a NUL, which a C-string step would cut off.
            const std::string step = "connect: " + networking::core::to_string(address);
            try_next_address(step + ": " +
                             (error == EAGAIN ? "listener backlog full" : std::generic_category().message(error)));
        }
        return;
    }
    std::lock_guard lock(mutex);
    if (state == stream_state::closed) return;
    if (fd.valid()) loop->poller().remove(fd.get());
    fd = std::move(socket);
    state = stream_state::connecting;
    remote = address;
    // Registered under the lock, so that a close on another thread finds it to remove.
    // A connect that succeeded at once completes through this first writable report too.
    watch(io_event::writable);
}

void stream_socket::on_io(io_event events) {
    std::lock_guard emitting(emitting_);
    stream_state now;
    {
        std::lock_guard lock(mutex);
        now = state;
    }
    if (now == stream_state::connecting) {
        check_connection();
    } else if (now == stream_state::open) {
        if (has(events, io_event::writable)) flush_on_writable();
        // A pending socket error surfaces through the read. An error bit is read too: the
        // level-triggered poller would report it again and again, never heard.
        if (has(events, io_event::readable | io_event::hangup | io_event::error)) drain_input();
    }
}

void stream_socket::check_connection() {
    int error = 0;
    {
        std::lock_guard lock(mutex);
        if (state != stream_state::connecting || !fd.valid()) return;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == -1) error = errno;
        if (error != 0) {
            loop->poller().remove(fd.get());
            fd = ze::core::io::descriptor();
            state = stream_state::idle;
        } else {
            state = stream_state::open;
            if (remote.family == AF_UNIX) read_credentials();
            loop->poller().modify(fd.get(), io_event::readable);
        }
    }
    if (error != 0) {
        try_next_address(describe(errc_of(error), "connect"));
        return;
    }
    opened();
    connect_event_.emit();
    // Output written from inside on_connect that the kernel didn't take.
    std::lock_guard lock(mutex);
    if (state == stream_state::open && fd.valid() && output_pending()) {
        loop->poller().modify(fd.get(), io_event::readable | io_event::writable);
    }
}

void stream_socket::flush_on_writable() {
    std::unique_lock lock(mutex);
    if (state != stream_state::open || !fd.valid()) return;
    if (!output_pending()) {
        // Nothing was queued: no drain to report, only the interest to settle.
        loop->poller().modify(fd.get(), io_event::readable);
        return;
    }
    pump_output(lock);
    if (state != stream_state::open || output_pending()) return;
    loop->poller().modify(fd.get(), io_event::readable);
    lock.unlock();
    drain_event_.emit();
    lock.lock();
    // Output written inside on_drain goes out before the write side is shut down.
    if (ending && state == stream_state::open && fd.valid() && !output_pending()) ::shutdown(fd.get(), SHUT_WR);
}

void stream_socket::drain_input() {
    std::byte buffer[read_size];
    for (int reads = 0; reads < reads_per_report;) {
        ssize_t got;
        int error = 0;
        {
            // The read holds the lock so that no other thread can close the descriptor,
            // and another connection take its number, between the check and the recv.
            std::lock_guard lock(mutex);
            if (state != stream_state::open || !fd.valid()) return;
            got = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (got < 0) error = errno;
        }
        if (got < 0) {
            if (error == EINTR) continue;
            if (error != EAGAIN && error != EWOULDBLOCK) fail(describe(errc_of(error), "recv"));
            return;
        }
        if (got == 0) {
            // The stream doesn't stay half-open: output still queued is dropped.
            end_event_.emit();
            close_stream();
            return;
        }
        ++reads;
        const std::vector<std::byte> bytes(buffer, buffer + got);
        data_event_.emit(bytes);
    }
}

bool stream_socket::send_some(std::unique_lock<std::mutex>& lock, std::span<const std::byte> bytes,
                              std::size_t& sent) {
    while (sent < bytes.size()) {
        const ssize_t done = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (done > 0) {
            sent += static_cast<std::size_t>(done);
            continue;
        }
        const int error = done == 0 ? 0 : errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return true;
        lock.unlock();
        fail(describe(errc_of(error), "send"));
        return false;
    }
    return true;
}

void stream_socket::pump_output(std::unique_lock<std::mutex>& lock) {
    if (!send_some(lock, output, output_sent)) {
        lock.lock();
        return;
    }
    if (!output_pending()) drop_output();
}

void stream_socket::drop_output() {
    if (output.capacity() > kept_output_capacity) {
        std::vector<std::byte>().swap(output);
    } else {
        output.clear();
    }
    output_sent = 0;
}

bool stream_socket::write(std::span<const std::byte> bytes) {
    std::unique_lock lock(mutex);
    if (state != stream_state::open || !fd.valid()) {
        lock.unlock();
        fail(not_open);
        return false;
    }
    if (output_pending()) {
        // Writable interest is on already, from when output became pending.
        output.insert(output.end(), bytes.begin(), bytes.end());
        return false;
    }
    // Straight to the kernel; only what it doesn't take is queued.
    std::size_t sent = 0;
    // On failure the lock is released and the stream may be gone: touch nothing more.
    if (!send_some(lock, bytes, sent)) return false;
    if (sent == bytes.size()) return true;
    output.assign(bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end());
    output_sent = 0;
    loop->poller().modify(fd.get(), io_event::readable | io_event::writable);
    return false;
}

void stream_socket::end() {
    std::lock_guard lock(mutex);
    ending = true;
    if (state == stream_state::open && fd.valid() && !output_pending()) ::shutdown(fd.get(), SHUT_WR);
}

void stream_socket::destroy() { close_stream(); }

void stream_socket::fail(std::string reason) {
    // A callback may drop the last owner of the stream; it lives until the report is done.
    const auto keep = weak_from_this().lock();
    std::lock_guard emitting(emitting_);
    error_event_.emit(reason);
    close_stream();
}

void stream_socket::close_stream() {
    const auto keep = weak_from_this().lock();
    std::lock_guard emitting(emitting_);
    int number;
    {
        std::lock_guard lock(mutex);
        const bool had_socket = state != stream_state::closed && fd.valid();
        state = stream_state::closed;
        if (!had_socket) return;
        number = fd.get();
    }
    loop->poller().remove(number);
    {
        std::lock_guard lock(mutex);
        fd = ze::core::io::descriptor();
        drop_output();
    }
    close_event_.emit();
}

}  // namespace ze::networking::protocol::detail
