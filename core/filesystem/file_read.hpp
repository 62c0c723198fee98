#pragma once
// Reading a whole file in as few system calls as it takes: open, fstat, one read for a
// file that fits, close. The build's up-to-date checks read two small files per object.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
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

}  // namespace ze::core::filesystem
