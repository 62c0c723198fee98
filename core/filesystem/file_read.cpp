#include "core/filesystem/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    // One byte more than the size asks for the end in the same read; files whose size
    // says nothing (pipes, /proc) grow the buffer as they go.
    const auto size = static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 0);
    std::string text(size > 0 ? size + 1 : 4096, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
        // A regular file read to its size with room to spare is at its end: no read
        // that returns nothing is needed to say so.
        if (S_ISREG(status.st_mode) && size > 0 && used >= size && used < text.size()) break;
    }
    text.resize(used);
    return text;
}

}  // namespace ze::core::filesystem
