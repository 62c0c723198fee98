#include "ze/pm/manifest/private_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/text/format.hpp"

namespace ze::pm {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

}  // namespace

std::string private_directory::refusal_of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return "can't be examined: " + system_message(errno);
    if (!S_ISDIR(status.st_mode)) return "is not a directory";
    if (status.st_uid != ::geteuid()) {
        return core::text::format("belongs to user {}, not to you (user {})", status.st_uid, ::geteuid());
    }
    const unsigned mode = status.st_mode & 07777;
    if (mode != 0700) return core::text::format("has mode {:04o}, not 0700", mode);
    return {};
}

private_directory private_directory::open(int parent, const std::filesystem::path& name, bool make) {
    private_directory result;
    bool made = false;
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            result.refusal = "can't be examined: " + system_message(errno);
            return result;
        }
        if (!make) {
            result.missing = true;
            result.refusal = "does not exist";
            return result;
        }
        if (::mkdirat(parent, name.c_str(), 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            result.refusal = "can't be made: " + system_message(errno);
            return result;
        }
    } else if (S_ISLNK(status.st_mode)) {
        result.refusal = "is a symbolic link";
        return result;
    }
    // What is under the name now is what counts: O_NOFOLLOW refuses a link put there since.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        result.refusal = error == ELOOP     ? "is a symbolic link"
                         : error == ENOTDIR ? "is not a directory"
                                            : "can't be opened: " + system_message(error);
        return result;
    }
    result.directory = core::io::descriptor(fd);
    // A umask that takes the owner's own bits away would leave a directory pelk can't use.
    if (made) ::fchmod(fd, 0700);
    result.refusal = refusal_of(fd);
    return result;
}

}  // namespace ze::pm
