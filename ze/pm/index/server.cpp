#include "ze/pm/index/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "ze/pm/index/package_index.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::index {

namespace {

// Fills the buffer from /dev/urandom; false when it can't be read whole.
bool random_bytes(unsigned char* into, std::size_t size) {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(fd, into + filled, size - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return filled == size;
}

}  // namespace

std::string server::account_add(const std::filesystem::path& database, std::string_view name) {
    if (!package_index::plain_name_valid(name)) {
        throw runtime_exception("'{}' can't be an account name: use lower-case letters, digits and + . _ -", name);
    }
    unsigned char secret[32];
    if (!random_bytes(secret, sizeof secret)) throw runtime_exception("Couldn't read /dev/urandom to make a token");
    static constexpr char hex[] = "0123456789abcdef";
    std::string token = "pelk_";
    for (unsigned char byte : secret) {
        token.push_back(hex[byte >> 4]);
        token.push_back(hex[byte & 15]);
    }
    std::filesystem::create_directories(database / "packages");
    package_index(database, "").account_set(name, token);
    return token;
}

}  // namespace ze::pm::index
