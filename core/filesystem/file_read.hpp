#pragma once
// Reading a whole file in as few system calls as it takes: open, fstat, one read for a
// file that fits, close. The build's up-to-date checks read two small files per object.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace ze::core::filesystem {

// The file's bytes; nothing when it can't be opened or read (missing, a directory,
// no permission). A file that grows while it is read is read to its new end.
std::optional<std::string> file_read(const std::filesystem::path& path);
// The same for a path relative to an open directory (AT_FDCWD: the current one): many
// files of one directory are read without walking its whole path each time.
std::optional<std::string> file_read(int directory, const std::filesystem::path& path);
// The rest of an open file, read from where it stands; status: its fstat.
std::optional<std::string> file_read_open(int fd, const struct ::stat& status);
// The same, reading no more than limit bytes: a file that holds more (a sparse file, a
// device that never ends) gives nothing, with errno EFBIG.
std::optional<std::string> file_read_open(int fd, const struct ::stat& status, std::size_t limit);

// A file that a bounded read refused: larger than its limit, or no regular file.
// what(): "<path>: <why>".
class file_read_refused : public std::runtime_error {
public:
    file_read_refused(const std::filesystem::path& path, const std::string& why);
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Files that something other than pelk may have put in place (a fetched package's manifest
// and tasks, a configuration, a compile's dependency list) are read with a limit that a
// real one never reaches. The regular file's bytes (links followed); nothing when it is
// missing or can't be read. Throws file_read_refused for anything else (a FIFO is never
// waited on, a device never read) and for a file larger than limit.
std::optional<std::string> file_read_bounded(const std::filesystem::path& path, std::size_t limit);

// The limit in words, such as "4 MiB" or "1000 bytes".
std::string read_limit_text(std::size_t limit);

}  // namespace ze::core::filesystem
