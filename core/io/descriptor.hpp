#pragma once
// An owned file descriptor: movable, not copyable, closed when its owner goes away.
#include <utility>

namespace ze::core::io {

class descriptor {
public:
    struct impl {
        struct posix {
            // One int, -1 when it owns nothing; moving leaves -1 behind.
            class state {
            public:
                state() noexcept = default;
                explicit state(int fd) noexcept : fd_(fd) {}
                state(state&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
                state& operator=(state&& other) noexcept {
                    if (this != &other) {
                        close();
                        fd_ = std::exchange(other.fd_, -1);
                    }
                    return *this;
                }
                state(const state&) = delete;
                state& operator=(const state&) = delete;
                ~state() { close(); }

                int get() const noexcept { return fd_; }
                int release() noexcept { return std::exchange(fd_, -1); }
                void close() noexcept;

            private:
                int fd_ = -1;
            };
        };
    };

    descriptor() noexcept = default;
    explicit descriptor(int fd) noexcept : state_(fd) {}
    descriptor(impl::posix::state&& state) noexcept : state_(std::move(state)) {}

    // The number, or -1.
    int get() const noexcept { return state_.get(); }
    bool valid() const noexcept { return state_.get() != -1; }
    // Gives up ownership without closing; returns the number.
    int release() noexcept { return state_.release(); }

private:
    impl::posix::state state_;
};

}  // namespace ze::core::io
