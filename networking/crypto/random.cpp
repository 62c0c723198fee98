#include "networking/crypto/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace ze::networking::crypto {

namespace detail {

namespace {

ssize_t system_getrandom(void* buffer, std::size_t length, unsigned flags) { return ::getrandom(buffer, length, flags); }

std::atomic<getrandom_function> getrandom_call{&system_getrandom};

// For kernels without getrandom: fills out from /dev/urandom or panics.
void fill_from_urandom(std::byte* out, std::size_t size) {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) entropy_panic();
    while (size > 0) {
        const ssize_t got = ::read(fd, out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(fd);
            entropy_panic();
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    ::close(fd);
}

}  // namespace

void entropy_panic() noexcept {
    constexpr std::string_view line = "ze::networking::crypto: could not obtain secure entropy\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

getrandom_function replace_getrandom(getrandom_function replacement) noexcept {
    return getrandom_call.exchange(replacement ? replacement : &system_getrandom);
}

}  // namespace detail

void random_bytes(std::span<std::byte> out) {
    std::byte* at = out.data();
    std::size_t left = out.size();
    const auto call = detail::getrandom_call.load();
    while (left > 0) {
        const ssize_t got = call(at, left, 0);
        if (got >= 0) {
            at += got;
            left -= static_cast<std::size_t>(got);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == ENOSYS) {
            detail::fill_from_urandom(at, left);
            return;
        }
        detail::entropy_panic();
    }
}

}  // namespace ze::networking::crypto
