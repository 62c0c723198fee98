/*
 * Judges whether a directory is private to the effective user, and opens or makes one. open
 * reaches a name relative to its parent's descriptor and has refusal_of check the descriptor it
 * got, so the directory checked is the one held. path_refusal instead walks a whole path by name
 * from the root, resolving links itself, to find whoever else could change what the path leads to.
 * An empty refusal means accepted. The texts of refusal_of and open have no subject, for a caller
 * to supply, while those of path_refusal name the path.
 */
#include "ze/pm/manifest/private_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/text/format.hpp"

namespace ze::pm {

// Stricter than path_refusal: root's ownership doesn't count here unless the process runs as root.
std::string private_directory::refusal_of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return "can't be examined: " + std::generic_category().message(errno);
    if (!S_ISDIR(status.st_mode)) return "is not a directory";
    if (status.st_uid != ::geteuid()) {
        return core::text::format("belongs to user {}, not to you (user {})", status.st_uid, ::geteuid());
    }
    // The mask keeps the setuid, setgid and sticky bits, so 02700 is refused too, as "mode 2700".
    const unsigned mode = status.st_mode & 07777;
    if (mode != 0700) return core::text::format("has mode {:04o}, not 0700", mode);
    return {};
}

// Accepts only a path whose every component exists. Throughout the walk `at` is a link-free path
// already vetted and `here` is its status; the two must change together.
std::string private_directory::path_refusal(const std::filesystem::path& directory) {
    if (!directory.is_absolute()) return core::text::format("{} is not an absolute path", directory.string());
    // The components still to walk, the next one last.
    std::vector<std::string> pending;
    // Reversed so the next name pops off the back: /a/b is held as {b, a}.
    for (const auto& part : directory.relative_path()) pending.insert(pending.begin(), part.string());
    std::filesystem::path at = "/";
    struct stat here {};
    if (::lstat("/", &here) != 0) return "/ can't be examined: " + std::generic_category().message(errno);
    // Root counts as ours because it can change anything anyway.
    const auto ours = [](const struct stat& status) { return status.st_uid == ::geteuid() || status.st_uid == 0; };
    const auto writable_by_others = [](const struct stat& status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0; };
    const auto refuse_writable = [](const std::filesystem::path& path, const struct stat& status) {
        return core::text::format(
            "{} can be written by others (mode {:04o}): `chmod go-w {}`, or set XDG_CACHE_HOME to a directory only "
            "you can write",
            path.string(), status.st_mode & 07777, path.string());
    };
    const auto refuse_owner = [](const std::filesystem::path& path, const struct stat& status) {
        return core::text::format(
            "{} belongs to user {}, who could change what lies in it: set XDG_CACHE_HOME to a directory of your own",
            path.string(), status.st_uid);
    };
    if (!ours(here)) return refuse_owner(at, here);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // `at` holds no links, so its parent is where ".." leads.
            at = at.parent_path();
            // Only the status is refreshed: the parent's owner was checked on the way down.
            if (::lstat(at.c_str(), &here) != 0) {
                return at.string() + " can't be examined: " + std::generic_category().message(errno);
            }
            continue;
        }
        const std::filesystem::path next = at / name;
        struct stat status {};
        if (::lstat(next.c_str(), &status) != 0) {
            return next.string() + " can't be examined: " + std::generic_category().message(errno);
        }
        // In a directory others may write, only a sticky one keeps them from replacing
        // what is ours in it.
        if (writable_by_others(here) && ((here.st_mode & S_ISVTX) == 0 || !ours(status))) {
            // Without the sticky bit the directory is at fault. With it, as in a /tmp of mode
            // 1777, the entry is: one owned by user 1001 could still be swapped by that user,
            // while root's or our own passes.
            return (here.st_mode & S_ISVTX) == 0 ? refuse_writable(at, here) : refuse_owner(next, status);
        }
        if (S_ISLNK(status.st_mode)) {
            // The limit ends a cycle of links.
            if (++links > 40) return next.string() + " leads through too many symbolic links";
            // One byte more than the link needs, so a filled buffer means it may be cut short: a
            // size of 5 gives 6 bytes, and a target that has since grown to 6 is refused. Some
            // file systems report size 0, hence the 256.
            std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 256) + 1, '\0');
            const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
                return next.string() + " can't be read as a link";
            }
            target.resize(static_cast<std::size_t>(length));
            const std::filesystem::path leads(target);
            // Pushed back to front, ahead of what was pending: a link to x/y pushes y, then x, and
            // x is walked next.
            for (auto part = leads.end(); part != leads.begin();) {
                --part;
                if (!part->has_root_directory() && !part->empty()) pending.push_back(part->string());
            }
            // A relative target goes on from `at`, the directory holding the link.
            if (leads.is_absolute()) {
                at = "/";
                if (::lstat("/", &here) != 0) return "/ can't be examined: " + std::generic_category().message(errno);
            }
            continue;
        }
        if (!S_ISDIR(status.st_mode)) return next.string() + " is not a directory";
        if (!ours(status)) return refuse_owner(next, status);
        at = next;
        here = status;
    }
    // The loop tests a directory's write bits only when stepping to a name inside it, so the last
    // one is tested here.
    if (writable_by_others(here) && (here.st_mode & S_ISVTX) == 0) return refuse_writable(at, here);
    return {};
}

// On return the descriptor may be held even though refusal is set, so refusal is what tells
// whether to use it.
private_directory private_directory::open(int parent, const std::filesystem::path& name, bool make) {
    private_directory result;
    bool made = false;
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            result.refusal = "can't be examined: " + std::generic_category().message(errno);
            return result;
        }
        if (!make) {
            result.missing = true;
            result.refusal = "does not exist";
            return result;
        }
        if (::mkdirat(parent, name.c_str(), 0700) == 0) {
            // EEXIST means another process made it first; that directory is opened and checked
            // like any other.
            made = true;
        } else if (errno != EEXIST) {
            result.refusal = "can't be made: " + std::generic_category().message(errno);
            return result;
        }
    } else if (S_ISLNK(status.st_mode)) {
        result.refusal = "is a symbolic link";
        return result;
    }
    // What is under the name now is what counts: O_NOFOLLOW refuses a link put there since.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved before building the text, which could change errno.
        const int error = errno;
        result.refusal = error == ELOOP     ? "is a symbolic link"
                         : error == ENOTDIR ? "is not a directory"
                                            : "can't be opened: " + std::generic_category().message(error);
        return result;
    }
    // From here the result owns the descriptor.
    result.directory = core::io::descriptor(fd);
    // A umask that takes the owner's own bits away would leave a directory pelk can't use.
    if (made) ::fchmod(fd, 0700);
    result.refusal = refusal_of(fd);
    return result;
}

}  // namespace ze::pm
