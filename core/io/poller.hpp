#pragma once
// The descriptor registry of one event loop: interests and handlers per descriptor,
// the epoll or poll backend, and the eventfd that wakes the loop.
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/io/io_event.hpp"

namespace ze::core::io {

enum class io_backend {
    epoll,
    poll,
};

// ZE_CORE_IO_BACKEND, else ZE_NETWORKING_IO_BACKEND: exactly "poll" picks poll; anything
// else, unset or empty, picks epoll. A set ZE_CORE_IO_BACKEND decides even when empty.
io_backend io_backend_from_environment();

class poller {
public:
    using handler = std::function<void(io_event)>;

    struct impl {
        struct posix {
            struct entry {
                io_event interest = io_event::none;
                handler callback;
            };

            class state {
            public:
                // Creates the eventfd (and the epoll instance); throws std::system_error
                // when either can't be made, since a loop without them can't be woken.
                explicit state(io_backend backend);
                ~state();
                state(const state&) = delete;
                state& operator=(const state&) = delete;

                // Registers or replaces the interest and handler of a descriptor; wakes the loop.
                void add(int fd, io_event interest, handler callback);
                // Changes the interest of a registered descriptor; ignores unknown ones.
                void modify(int fd, io_event interest);
                // Unregisters a descriptor and drops its handler; ignores unknown ones.
                // The descriptor is not closed: its owner does that, after removing it.
                void remove(int fd);
                // Unregisters every descriptor and drops the handlers, closing none.
                void clear();

                // Makes the loop's current or next wait return at once.
                void wake() noexcept;

                // Waits up to timeout_ms (negative: no limit) and calls the handlers of the
                // ready descriptors. Run by the loop thread only.
                void wait_and_dispatch(int timeout_ms);

                io_backend backend() const noexcept { return backend_; }

            private:
                void drain_wake() noexcept;
                void epoll_control(int fd, io_event interest, bool known);
                void dispatch(int fd, io_event ready);
                void wait_epoll(int timeout_ms);
                void wait_poll(int timeout_ms);

                std::mutex mutex_;  // guards handlers_
                std::unordered_map<int, entry> handlers_;
                io_backend backend_;
                int wake_fd_ = -1;
                int epoll_fd_ = -1;
            };
        };
    };
};

}  // namespace ze::core::io
