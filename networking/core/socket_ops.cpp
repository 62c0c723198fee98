/*
 * Closes accepted descriptors with their owner, and looks after the files that unix sockets leave
 * on disk. reclaim comes before a bind and connects to a socket file to learn whether a server
 * still answers; remove serves the end of a server's life and goes by the identity of the file it
 * bound. Both leave addresses without a file alone.
 */
#include "networking/core/socket_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/io/descriptor.hpp"

namespace ze::networking::core::socket_ops {

// Closes the descriptor held so far and leaves the other at -1, so one object owns each. Without
// the self check, a self-move would close the descriptor and then keep its number.
accepted& accepted::operator=(accepted&& other) noexcept {
    if (this != &other) {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = std::exchange(other.descriptor, -1);
        peer = std::move(other.peer);
    }
    return *this;
}

accepted::~accepted() {
    if (descriptor >= 0) ::close(descriptor);
}

namespace impl::posix {

namespace {

// Paths on disk only: unnamed and abstract unix addresses have no file.
bool names_a_file(const socket_address& address) {
    return address.family == AF_UNIX && !address.address.empty() && address.address[0] != '\0';
}

// An inode number is unique only within its device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string describe(std::errc error, const char* step) {
    return std::string(step) + ": " + std::generic_category().message(static_cast<int>(error));
}

std::errc reclaim(const socket_address& address, transport kind) {
    if (!names_a_file(address)) return std::errc{};
    const char* path = address.address.c_str();
    struct stat found {};
    // lstat does not follow links, so a symbolic link is refused below as no socket, even when it
    // points to one.
    if (::lstat(path, &found) == -1) return errno == ENOENT ? std::errc{} : std::errc(errno);
    if (!S_ISSOCK(found.st_mode)) return std::errc::file_exists;

    const native_address native = core::impl::posix::to_sockaddr(address);
    if (native.error != std::errc{}) return native.error;
    // Non-blocking, so that a server with a full backlog can't hold up the probe. The type has to
    // match the server's, or connect fails for that reason and says nothing about whether anyone
    // listens.
    const int type = (kind == transport::datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
    ze::core::io::descriptor probe(::socket(AF_UNIX, type, 0));
    if (!probe.valid()) return std::errc(errno);
    // errno is saved at once, because closing the probe may change it.
    const int error = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&native.storage), native.length) == 0
                          ? 0
                          : errno;
    probe = ze::core::io::descriptor();

    // EAGAIN means a full backlog, so a server is there even though it did not take the probe.
    if (error == 0 || error == EAGAIN || error == EINPROGRESS) return std::errc::address_in_use;
    if (error != ECONNREFUSED) return std::errc(error);
    // Nobody listens: the file is stale. Unlink it only while the path still names the
    // socket looked at above, so that a file put there meanwhile is never taken.
    struct stat now {};
    if (::lstat(path, &now) == -1) return errno == ENOENT ? std::errc{} : std::errc(errno);
    if (!S_ISSOCK(now.st_mode) || !same_file(found, now)) return std::errc::file_exists;
    // If the file has gone in the meantime, the path is free all the same.
    if (::unlink(path) == -1 && errno != ENOENT) return std::errc(errno);
    return std::errc{};
}

void remove(const socket_address& address, const file_identity& identity) {
    if (!names_a_file(address)) return;
    struct stat found {};
    // Failures are dropped here: a file that is already gone needs no removal.
    if (::lstat(address.address.c_str(), &found) == -1) return;
    if (found.st_dev != identity.device || found.st_ino != identity.inode) return;
    ::unlink(address.address.c_str());
}

}  // namespace impl::posix

}  // namespace ze::networking::core::socket_ops
