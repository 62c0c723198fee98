/*
 * Keeps a table of descriptors with their interests and handlers, waits on them through epoll or
 * poll, and calls the handlers of those that are ready. Changes are made under the mutex, mirrored
 * in the kernel's set when epoll is in use, and followed in add, modify and remove by a write to
 * an eventfd that ends the current wait. The loop thread turns kernel flags back into io_event
 * bits and passes them to dispatch, which looks the descriptor up again because the table may have
 * changed since the wait began.
 */
#include "core/io/poller.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace ze::core::io {

io_backend io_backend_from_environment() {
    const char* value = std::getenv("ZE_CORE_IO_BACKEND");
    if (!value) value = std::getenv("ZE_NETWORKING_IO_BACKEND");
    return value && std::string_view(value) == "poll" ? io_backend::poll : io_backend::epoll;
}

namespace {

// Limits one pass, not the number of descriptors: with 200 ready, 128 are handled now and the
// level-triggered rest are reported by the next wait.
constexpr int max_events = 128;

// Error and hangup have no flag here because epoll reports both unasked. An interest of none gives
// 0, which keeps the descriptor watched for those two alone.
std::uint32_t to_epoll(io_event interest) {
    std::uint32_t flags = 0;
    if (has(interest, io_event::readable)) flags |= EPOLLIN;
    if (has(interest, io_event::writable)) flags |= EPOLLOUT;
    return flags;
}

io_event from_epoll(std::uint32_t flags) {
    io_event ready = io_event::none;
    if (flags & EPOLLIN) ready |= io_event::readable;
    if (flags & EPOLLOUT) ready |= io_event::writable;
    if (flags & EPOLLERR) ready |= io_event::error;
    if (flags & (EPOLLHUP | EPOLLRDHUP)) ready |= io_event::hangup;
    return ready;
}

short to_poll(io_event interest) {
    short flags = 0;
    if (has(interest, io_event::readable)) flags |= POLLIN;
    if (has(interest, io_event::writable)) flags |= POLLOUT;
    return flags;
}

io_event from_poll(short flags) {
    io_event ready = io_event::none;
    if (flags & POLLIN) ready |= io_event::readable;
    if (flags & POLLOUT) ready |= io_event::writable;
    // poll sets POLLNVAL for a number that isn't open, so a handler whose descriptor was closed
    // while still registered is told of an error.
    if (flags & (POLLERR | POLLNVAL)) ready |= io_event::error;
    if (flags & POLLHUP) ready |= io_event::hangup;
    return ready;
}

}  // namespace

poller::impl::posix::state::state(io_backend backend) : backend_(backend) {
    // Non-blocking for both directions: drain_wake ends its loop on the failed read, and wake must
    // not stall its caller when the counter is full.
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ == -1) {
        throw std::system_error(errno, std::generic_category(), "event_loop: can't create the wake-up eventfd");
    }
    if (backend_ == io_backend::epoll) {
        epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd_ == -1) {
            // Saved first, since close may overwrite errno. The descriptors are closed by hand
            // because a constructor that throws doesn't get its destructor run.
            int error = errno;
            ::close(wake_fd_);
            throw std::system_error(error, std::generic_category(), "event_loop: can't create the epoll instance");
        }
        // The eventfd is watched by the kernel but never entered in handlers_, so clear leaves it
        // in place and wait_epoll has to recognise it by number.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake_fd_;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) == -1) {
            int error = errno;
            ::close(epoll_fd_);
            ::close(wake_fd_);
            throw std::system_error(error, std::generic_category(), "event_loop: can't watch the wake-up eventfd");
        }
    }
}

poller::impl::posix::state::~state() {
    if (wake_fd_ != -1) ::close(wake_fd_);
    if (epoll_fd_ != -1) ::close(epoll_fd_);
}

// Callers hold mutex_, so the kernel's set changes in the same order as the table.
void poller::impl::posix::state::epoll_control(int fd, io_event interest, bool known) {
    epoll_event event{};
    event.events = to_epoll(interest);
    event.data.fd = fd;
    // The registry and the kernel's set can disagree when an owner closed a descriptor
    // without removing it and the number came back: fall back to the other operation
    // rather than leave the descriptor unwatched.
    if (known) {
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == -1 && errno == ENOENT) {
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
        }
    } else {
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == -1 && errno == EEXIST) {
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
        }
    }
}

void poller::impl::posix::state::add(int fd, io_event interest, handler callback) {
    // Declared outside the locked block: destroying a handler may run destructors of what it
    // captured, and one that called back into this object would deadlock on the non-recursive
    // mutex.
    handler replaced;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(fd);
        bool known = it != handlers_.end();
        if (known) {
            replaced = std::move(it->second.callback);  // destroyed after the lock is released
            it->second = entry{interest, std::move(callback)};
        } else {
            handlers_.emplace(fd, entry{interest, std::move(callback)});
        }
        if (backend_ == io_backend::epoll) epoll_control(fd, interest, known);
    }
    // Needed above all by the poll backend, whose running wait uses an array built earlier;
    // returning makes the loop build a new one. epoll applies the change even in the middle of a
    // wait.
    wake();
}

void poller::impl::posix::state::modify(int fd, io_event interest) {
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(fd);
        if (it == handlers_.end()) return;
        it->second.interest = interest;
        if (backend_ == io_backend::epoll) epoll_control(fd, interest, true);
    }
    wake();
}

void poller::impl::posix::state::remove(int fd) {
    handler dropped;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(fd);
        if (it == handlers_.end()) return;
        dropped = std::move(it->second.callback);
        handlers_.erase(it);
        // The result is ignored: the kernel drops a descriptor by itself once its last reference
        // is closed, so there may be nothing left to delete.
        if (backend_ == io_backend::epoll) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    }
    wake();
}

void poller::impl::posix::state::clear() {
    std::unordered_map<int, entry> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(handlers_);  // destroyed after the lock is released
    if (backend_ == io_backend::epoll) {
        for (const auto& [fd, registered] : dropped) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    }
}

void poller::impl::posix::state::wake() noexcept {
    std::uint64_t one = 1;
    // A full counter means a wake-up is pending already.
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void poller::impl::posix::state::drain_wake() noexcept {
    std::uint64_t value;
    // One read returns the whole counter and resets it, so three wakes are taken as a single 3;
    // the next read fails with EAGAIN and ends the loop.
    while (::read(wake_fd_, &value, sizeof value) > 0) {
    }
}

void poller::impl::posix::state::dispatch(int fd, io_event ready) {
    handler callback;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(fd);
        if (it == handlers_.end()) return;  // removed by an earlier handler of this pass
        // The copy also keeps the handler alive when it removes itself. A remove from another
        // thread can therefore return while a call already copied here is still running.
        callback = it->second.callback;
    }
    // Called on a copy with no lock held, so it may add, modify or remove any descriptor.
    callback(ready);
}

void poller::impl::posix::state::wait_and_dispatch(int timeout_ms) {
    // epoll_wait documents only -1 as waiting without limit, so other negative values are folded
    // into it.
    if (timeout_ms < 0) timeout_ms = -1;
    if (backend_ == io_backend::epoll) {
        wait_epoll(timeout_ms);
    } else {
        wait_poll(timeout_ms);
    }
}

void poller::impl::posix::state::wait_epoll(int timeout_ms) {
    epoll_event events[max_events];
    int count = ::epoll_wait(epoll_fd_, events, max_events, timeout_ms);
    // A timeout gives 0 and an interrupted wait -1; either way the loop body is skipped and the
    // caller simply waits again when it chooses.
    for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_fd_) {
            drain_wake();
            continue;
        }
        dispatch(fd, from_epoll(events[i].events));
    }
}

void poller::impl::posix::state::wait_poll(int timeout_ms) {
    std::vector<pollfd> entries;
    {
        // The lock covers building the array but not the wait, or add and remove would block for
        // as long as the loop sleeps.
        std::lock_guard lock(mutex_);
        entries.reserve(handlers_.size() + 1);
        // Slot 0 belongs to the eventfd, which is why the dispatch loop below starts at 1.
        entries.push_back(pollfd{wake_fd_, POLLIN, 0});
        for (const auto& [fd, registered] : handlers_) {
            entries.push_back(pollfd{fd, to_poll(registered.interest), 0});
        }
    }
    int count = ::poll(entries.data(), entries.size(), timeout_ms);
    if (count <= 0) return;
    if (entries[0].revents & POLLIN) drain_wake();
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].revents != 0) dispatch(entries[i].fd, from_poll(entries[i].revents));
    }
}

}  // namespace ze::core::io
