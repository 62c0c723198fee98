#include "core/filesystem/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/io/descriptor.hpp"

namespace ze::core::filesystem {

std::optional<std::string> file_read(const std::filesystem::path& path) { return file_read(AT_FDCWD, path); }

std::optional<std::string> file_read(int directory, const std::filesystem::path& path) {
    const io::descriptor file(::openat(directory, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
    return file_read_open(file.get(), status);
}

std::optional<std::string> file_read_open(int fd, const struct ::stat& status) {
    return file_read_open(fd, status, static_cast<std::size_t>(-1));
}

std::optional<std::string> file_read_open(int fd, const struct ::stat& status, std::size_t limit) {
    // One byte more than the size asks for the end in the same read; files whose size
    // says nothing (pipes, /proc) grow the buffer as they go.
    const auto size = static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 0);
    if (S_ISREG(status.st_mode) && size > limit) {
        errno = EFBIG;
        return std::nullopt;
    }
    // Never more room than the limit and the byte that shows it passed.
    const std::size_t most = limit < static_cast<std::size_t>(-1) ? limit + 1 : limit;
    std::string text(std::min(size > 0 ? size + 1 : 4096, most), '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (used > limit) {
                errno = EFBIG;
                return std::nullopt;
            }
            text.resize(std::min(text.size() * 2, most));
        }
        const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
        // A regular file read to its size with room to spare is at its end: no read
        // that returns nothing is needed to say so.
        if (S_ISREG(status.st_mode) && size > 0 && used >= size && used < text.size()) break;
    }
    if (used > limit) {
        errno = EFBIG;
        return std::nullopt;
    }
    text.resize(used);
    return text;
}

file_read_refused::file_read_refused(const std::filesystem::path& path, const std::string& why)
    : std::runtime_error(path.string() + ": " + why), path_(path) {}

std::string read_limit_text(std::size_t limit) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    if (limit >= mebibyte && limit % mebibyte == 0) return std::to_string(limit / mebibyte) + " MiB";
    return std::to_string(limit) + " bytes";
}

std::optional<std::string> file_read_bounded(const std::filesystem::path& path, std::size_t limit) {
    // Non-blocking, so that opening a FIFO never waits for a writer.
    const io::descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return std::nullopt;
    if (!S_ISREG(status.st_mode)) {
        throw file_read_refused(path, S_ISDIR(status.st_mode) ? "a directory, not a file" : "not a regular file");
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    auto bytes = file_read_open(file.get(), status, limit);
    if (!bytes && errno == EFBIG) {
        throw file_read_refused(path, "larger than " + read_limit_text(limit) + ", more than such a file ever holds");
    }
    return bytes;
}

}  // namespace ze::core::filesystem
