/*
 * Reads, writes, lists and removes entries below one root directory whose content may have been
 * tampered with or damaged. A path first goes through relative, which refuses anything that leaves
 * the root, and is then looked up from the open root descriptor with no symbolic link followed.
 * Changes act on a bare name in an opened parent directory, so a path is not walked a second time
 * between check and use. A missing entry is mostly an ordinary result, while an entry of the wrong
 * kind raises untrusted_entry_error, or is reported as damage by read. Building a tree below
 * another with create set also repairs what stands in the way.
 */
#include "core/filesystem/untrusted_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/filesystem/file_read.hpp"

namespace ze::core::filesystem {

namespace fs = std::filesystem;

namespace {

// What an error number of a no-link open says was found.
std::string found_for(int error) {
    // ELOOP comes from a link met by a no-follow open, and ENXIO from opening a socket. EXDEV is
    // what the kernel reports for a path leaving the root, and relative passes it too for paths it
    // refuses by their text alone.
    switch (error) {
        case ELOOP: return "a symbolic link";
        case EXDEV: return "a path that leaves its directory";
        case ENOTDIR: return "a file where a directory should be";
        case ENXIO: return "a socket";
        case EISDIR: return "a directory";
        default: return std::strerror(error);
    }
}

// What a status that is no regular file says was found.
std::string found_for(const struct ::stat& status) {
    // Callers rule out regular files first, so the last line stands for unknown types only. A link
    // shows up here when the status was taken without following it.
    if (S_ISDIR(status.st_mode)) return "a directory";
    if (S_ISFIFO(status.st_mode)) return "a FIFO";
    if (S_ISSOCK(status.st_mode)) return "a socket";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "a device";
    if (S_ISLNK(status.st_mode)) return "a symbolic link";
    return "not a regular file";
}

// What stands at name in directory when opening it as a directory failed with error: a
// link or a file says more than ENOTDIR does.
std::string found_at(int directory, const char* name, int error) {
    // With O_DIRECTORY and O_NOFOLLOW together, a link may be reported as ENOTDIR, which would
    // read as a file; the status tells them apart. If a directory stands there by now, or the
    // status fails, the original error is what gets described.
    struct ::stat status {};
    if ((error == ENOTDIR || error == ELOOP) && ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(status.st_mode))
        return S_ISREG(status.st_mode) ? found_for(ENOTDIR) : found_for(status);
    return found_for(error);
}

// The copy is closed on exec and shares its read position with the original.
int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The names in an open directory; the descriptor stays the caller's.
std::vector<std::string> names_in(int directory, const fs::path& shown) {
    std::vector<std::string> names;
    // closedir closes the descriptor its stream was made from, so the stream gets a copy. The copy
    // shares the directory position with the caller's descriptor, and without the rewind below a
    // second listing would start where the first one ended.
    const int own = duplicate(directory);
    DIR* stream = own < 0 ? nullptr : ::fdopendir(own);
    if (stream == nullptr) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        if (own >= 0) ::close(own);
        throw fs::filesystem_error("cannot list directory", shown, std::error_code(error, std::generic_category()));
    }
    ::rewinddir(stream);
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

// Empties the open directory, no link followed.
void empty_directory(int directory, const fs::path& shown) {
    // The names are collected in full before the first removal, so nothing is deleted from a
    // directory while it is being read.
    for (const std::string& name : names_in(directory, shown)) {
        // Without AT_REMOVEDIR this removes files, FIFOs and links themselves, and gives EISDIR
        // for a directory. An entry that is already gone counts as removed.
        if (::unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) {
            throw fs::filesystem_error("cannot remove", shown / name, std::error_code(errno, std::generic_category()));
        }
        // O_NOFOLLOW matters although a directory was just seen: if a link has taken its place
        // since, the open fails instead of emptying the link's target.
        const io::descriptor below(
            ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!below.valid()) {
            throw fs::filesystem_error("cannot open directory", shown / name,
                                       std::error_code(errno, std::generic_category()));
        }
        empty_directory(below.get(), shown / name);
        // The directory is empty now, unless something was added in the meantime, which makes this
        // fail and throw.
        if (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            throw fs::filesystem_error("cannot remove", shown / name, std::error_code(errno, std::generic_category()));
        }
    }
}

// A directory of ours (owned by this process's user) that its owner can't list, enter or
// change any more, given those rights back: what a tree is repaired in may have had its
// permission bits taken away, which would leave the damage in place. The status and the
// change go through the open directory, never its name.
void owner_access_restore(int directory) {
    struct ::stat status {};
    // Only the owner or a privileged process may change the mode, and a directory of another user
    // is left as it is. Failure is not reported: the open or creation that needs the rights will
    // fail by itself.
    if (::fstat(directory, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return;
    // A mode of 0555 becomes 0755: the owner's bits are added and the others kept.
    if ((status.st_mode & S_IRWXU) == S_IRWXU) return;
    (void)::fchmod(directory, (status.st_mode & 07777) | S_IRWXU);
}

// The same for the directory at name in directory, which can't be opened for reading as
// it is: reached through an O_PATH descriptor (no link followed), changed through its
// /proc name. Whether its rights were given back.
bool owner_access_restore_at(int directory, const char* name) {
    const io::descriptor at(::openat(directory, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct ::stat status {};
    // When the owner has full rights already, the refusal has another cause and a retry would not
    // help, so this counts as nothing given back.
    if (!at.valid() || ::fstat(at.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & S_IRWXU) == S_IRWXU) {
        return false;
    }
    // fchmod does not accept an O_PATH descriptor. The /proc name leads to the very directory that
    // was checked, even if its entry was renamed since.
    const std::string own = "/proc/self/fd/" + std::to_string(at.get());
    return ::chmod(own.c_str(), (status.st_mode & 07777) | S_IRWXU) == 0;
}

// Kernels before 5.6 have no openat2; learnt once.
std::atomic<bool> openat2_missing{false};

}  // namespace

// The base class is initialised first, so the message is built from path and found before the
// members move them away.
untrusted_entry_error::untrusted_entry_error(fs::path path, std::string found)
    : std::runtime_error(path.string() + ": " + found), path_(std::move(path)), found_(std::move(found)) {}

// The root is kept absolute and normalised, because relative compares paths against it by text.
untrusted_tree::untrusted_tree(fs::path root, bool create) : root_(fs::absolute(root).lexically_normal()) {
    // A trailing slash survives normalising and leaves no file name: "/a/b/" becomes "/a/b", while
    // "/" stays.
    if (root_.has_filename() == false && root_ != root_.root_path()) root_ = root_.parent_path();
    if (create) fs::create_directories(root_);
    // Links in the root's own path are followed, since the caller chose it. Lookups start from
    // this descriptor afterwards, so renaming the root later does not redirect them.
    root_fd_ = io::descriptor(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_.valid())
        throw fs::filesystem_error("cannot open directory", root_, std::error_code(errno, std::generic_category()));
}

// The new root is reached through the parent tree, so the rules on links and leaving paths hold
// for the way to it. With create set, a link or file standing in the place of a directory is
// removed, not just reported.
untrusted_tree::untrusted_tree(const untrusted_tree& parent, const fs::path& path, bool create) {
    const fs::path relative = parent.relative(path);
    root_ = (parent.root_ / relative).lexically_normal();
    if (create) {
        root_fd_ = parent.repaired_directories(relative);
    } else {
        root_fd_ = parent.open_directory(relative);
        // open_directory throws for every error but ENOENT, so an invalid descriptor here means
        // the directory is missing and the error code can be fixed.
        if (!root_fd_.valid())
            throw fs::filesystem_error("cannot open directory", root_, std::error_code(ENOENT, std::generic_category()));
    }
}

// With root /t, "/t/a/b" gives "a/b", "/t" gives ".", and "/u/x" is refused because it would be
// "../u/x".
fs::path untrusted_tree::relative(const fs::path& path) const {
    // Refused before normalising, even where the path would stay inside: "a/../b" would be
    // shortened to "b", which is a different place on disk when a is a link.
    for (const auto& part : path)
        if (part == "..") throw untrusted_entry_error(path, found_for(EXDEV));
    if (!path.is_absolute()) return path.lexically_normal();
    fs::path relative = path.lexically_normal().lexically_relative(root_);
    if (relative.empty() || *relative.begin() == "..") throw untrusted_entry_error(path, found_for(EXDEV));
    return relative;
}

// Throws in every case; callers rely on it not returning.
void untrusted_tree::damaged(const fs::path& relative, int error) const {
    throw untrusted_entry_error(root_ / relative, found_for(error));
}

// Returns a new descriptor, or -1 with errno set, and leaves it to the callers to tell a missing
// entry from a damaged one. Expects a path that has been through relative.
int untrusted_tree::open_beneath(const fs::path& relative, int flags, ::mode_t mode) const {
    flags |= O_CLOEXEC | O_NOFOLLOW;
    // An empty path would fail with ENOENT, so the root is opened as ".". Opening it anew, not
    // duplicating it, gives the result a read position of its own.
    if (relative.empty() || relative == ".") return ::openat(root_fd_.get(), ".", flags & ~O_NOFOLLOW);
    // The flag only ever goes from false to true, so relaxed order is enough: a thread that still
    // sees the old value makes one more call that fails with ENOSYS.
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags);
        // openat2 rejects a mode given without O_CREAT, where openat ignores it.
        how.mode = (flags & O_CREAT) ? mode : 0;
        // O_NOFOLLOW covers just the last component; these flags refuse links in each component
        // and any step above the root.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            const long fd = ::syscall(SYS_openat2, root_fd_.get(), relative.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
            if (errno != ENOSYS) return -1;
            openat2_missing = true;
            break;
        }
    }
    // Each directory on the way opened with no link followed, from the one before.
    io::descriptor directory(duplicate(root_fd_.get()));
    if (!directory.valid()) return -1;
    const fs::path last = relative.filename();
    // For "a/b/c" this opens a from the root and b from a; c is then opened from b with the
    // caller's flags.
    for (const auto& part : relative.parent_path()) {
        if (part == "." || part.empty()) continue;
        directory = io::descriptor(::openat(directory.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!directory.valid()) return -1;
    }
    int fd;
    do {
        fd = ::openat(directory.get(), last.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

untrusted_read untrusted_tree::read(const fs::path& path) const { return read(path, static_cast<std::size_t>(-1)); }

// Does not throw for damage but puts it into the result, so one bad entry need not end the
// caller's work.
untrusted_read untrusted_tree::read(const fs::path& path, std::size_t limit) const {
    untrusted_read result;
    fs::path relative;
    try {
        relative = this->relative(path);
    } catch (const untrusted_entry_error& error) {
        result.found = untrusted_read::state::damaged;
        result.damage = error.found();
        return result;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the status check below then
    // refuses it.
    const io::descriptor file(open_beneath(relative, O_RDONLY | O_NONBLOCK));
    if (!file.valid()) {
        // Missing is not damage: the result goes back as it was constructed.
        if (errno == ENOENT) return result;
        result.found = untrusted_read::state::damaged;
        result.damage = found_for(errno);
        return result;
    }
    struct ::stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        result.found = untrusted_read::state::damaged;
        // The status was zeroed, and a real one has type bits set, so a mode of 0 means fstat
        // itself failed and errno holds the reason.
        result.damage = status.st_mode == 0 ? std::string(std::strerror(errno)) : found_for(status);
        return result;
    }
    auto bytes = file_read_open(file.get(), status, limit);
    if (!bytes) {
        result.found = untrusted_read::state::damaged;
        // EFBIG is how file_read_open reports a passed limit; with 1048576 the text is "larger
        // than 1 MiB".
        result.damage = errno == EFBIG ? "larger than " + read_limit_text(limit) : std::string(std::strerror(errno));
        return result;
    }
    result.found = untrusted_read::state::regular;
    result.bytes = std::move(*bytes);
    return result;
}

// An invalid descriptor means the file is missing; any other obstacle throws. The caller's status
// is written only on success.
io::descriptor untrusted_tree::open_regular(const fs::path& path, struct ::stat* status) const {
    const fs::path relative = this->relative(path);
    io::descriptor file(open_beneath(relative, O_RDONLY | O_NONBLOCK));
    if (!file.valid()) {
        if (errno == ENOENT) return file;
        damaged(relative, errno);
    }
    struct ::stat own {};
    if (::fstat(file.get(), &own) != 0) damaged(relative, errno);
    if (!S_ISREG(own.st_mode)) throw untrusted_entry_error(root_ / relative, found_for(own));
    // Reads of a regular file never wait; the flag only kept the open from waiting.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    if (status) *status = own;
    return file;
}

// Describes the entry itself, so a link is reported as a link. Gives nothing when the entry or a
// directory on the way is missing.
std::optional<struct ::stat> untrusted_tree::status(const fs::path& path) const {
    const fs::path relative = this->relative(path);
    struct ::stat status {};
    // The root has no parent inside the tree, so its status comes from its own descriptor.
    if (relative.empty() || relative == ".") {
        if (::fstat(root_fd_.get(), &status) != 0) damaged(relative, errno);
        return status;
    }
    const auto [parent, name] = parent_of(relative, false);
    if (!parent.valid()) return std::nullopt;
    if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        damaged(relative, errno);
    }
    return status;
}

std::pair<io::descriptor, std::string> untrusted_tree::parent_of(const fs::path& path, bool create) const {
    const fs::path relative = this->relative(path);
    const std::string name = relative.filename().string();
    // Refuses the root itself and names ending in a slash, such as "a/". It also keeps remove and
    // remove_all from being used on the root.
    if (name.empty() || name == ".") throw untrusted_entry_error(root_ / relative, "no file name");
    const fs::path parent = relative.parent_path();
    // One lookup when the directory is there already, as it mostly is; made only when not.
    io::descriptor directory = open_directory(parent);
    // Reached only when the directory is missing, since damage on the way has thrown above.
    if (!directory.valid() && create) directory = create_directories(parent);
    return {std::move(directory), name};
}

io::descriptor untrusted_tree::open_directory(const fs::path& path) const {
    const fs::path relative = this->relative(path);
    io::descriptor directory(open_beneath(relative, O_RDONLY | O_DIRECTORY));
    if (!directory.valid() && errno != ENOENT) {
        // Saved because the status lookup below overwrites errno.
        const int error = errno;
        // What stands at the name itself says more than "not a directory": a FIFO, a link.
        if (error == ENOTDIR || error == ELOOP) {
            std::optional<struct ::stat> found;
            try {
                // status opens the parent through open_directory again, so the two call each
                // other, one component shorter each time, until the root. If the parent is broken
                // as well, that exception is dropped and the first error is reported.
                found = status(relative);
            } catch (const std::exception&) {
            }
            if (found && !S_ISDIR(found->st_mode) && !S_ISREG(found->st_mode)) {
                throw untrusted_entry_error(root_ / relative, found_for(*found));
            }
        }
        damaged(relative, error);
    }
    return directory;
}

// A missing directory gives an empty list, the same as an empty one.
std::vector<std::string> untrusted_tree::names(const fs::path& directory) const {
    const io::descriptor opened = open_directory(directory);
    if (!opened.valid()) return {};
    return names_in(opened.get(), root_ / relative(directory));
}

// Returns whether something was there to remove. A link at the name is unlinked itself, and what
// it points to stays.
bool untrusted_tree::remove_all(const fs::path& path) const {
    const auto [parent, name] = parent_of(path, false);
    if (!parent.valid()) return false;
    if (::unlinkat(parent.get(), name.c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    if (errno != EISDIR) {
        throw fs::filesystem_error("cannot remove", root_ / relative(path), std::error_code(errno, std::generic_category()));
    }
    const io::descriptor directory(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) damaged(relative(path), errno);
    empty_directory(directory.get(), root_ / relative(path));
    // The directory disappearing after it was emptied still counts as removed.
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw fs::filesystem_error("cannot remove", root_ / relative(path), std::error_code(errno, std::generic_category()));
    }
    return true;
}

io::descriptor untrusted_tree::create_directories(const fs::path& path) const { return directories(path, false); }

io::descriptor untrusted_tree::repaired_directories(const fs::path& path) const { return directories(path, true); }

// Walks down one component at a time, each opened from the one before, and makes those that are
// missing. Without repair an obstacle throws; with it, lost owner rights are given back and a
// non-directory is unlinked first.
io::descriptor untrusted_tree::directories(const fs::path& path, bool repair) const {
    const fs::path relative = this->relative(path);
    io::descriptor directory(duplicate(root_fd_.get()));
    if (!directory.valid()) damaged(relative, errno);
    // The root needs its rights back too, or nothing could be made directly below it.
    if (repair) owner_access_restore(directory.get());
    fs::path walked;
    for (const auto& part : relative) {
        if (part == "." || part.empty()) continue;
        walked /= part;
        int fd = ::openat(directory.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Only a refused permission leads here, and the open is tried again only if the mode was
        // really changed.
        if (fd < 0 && repair && errno == EACCES && owner_access_restore_at(directory.get(), part.c_str())) {
            fd = ::openat(directory.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // A link, FIFO or file in the place of a directory goes itself, never what it names.
        if (fd < 0 && repair && (errno == ENOTDIR || errno == ELOOP) &&
            ::unlinkat(directory.get(), part.c_str(), 0) == 0) {
            // A successful unlink does not set errno, so it is set by hand to lead into the branch
            // that makes missing directories.
            errno = ENOENT;
        }
        if (fd < 0 && errno == ENOENT) {
            // EEXIST means another process was quicker. The open below then decides whether what
            // it made is a real directory.
            if (::mkdirat(directory.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
                // A full or read-only file system is no damage of the tree: its error says so.
                if (errno == ENOSPC || errno == EDQUOT || errno == EROFS) {
                    throw fs::filesystem_error("cannot create directory", root_ / walked,
                                               std::error_code(errno, std::generic_category()));
                }
                damaged(walked, errno);
            }
            fd = ::openat(directory.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) throw untrusted_entry_error(root_ / walked, found_at(directory.get(), part.c_str(), errno));
        directory = io::descriptor(fd);
        // A directory with mode 0555 opens without trouble but takes no new entries, so the rights
        // are checked after a successful open too.
        if (repair) owner_access_restore(directory.get());
    }
    return directory;
}

void untrusted_tree::replace(const fs::path& path, std::string_view content, std::optional<fs::perms> mode) const {
    // The lambda holds only a view, which is enough because the content outlives this call.
    // Writing by length keeps zero bytes.
    replace(path, [content](std::ostream& out) { out.write(content.data(), static_cast<std::streamsize>(content.size())); },
            mode);
}

void untrusted_tree::replace(const fs::path& path, const writer_function& writer, std::optional<fs::perms> mode) const {
    // Missing parent directories are made but damaged ones are not repaired: a link or file on the
    // way throws.
    const auto [parent, name] = parent_of(path, true);
    atomic_replace_at(parent.get(), name, root_ / relative(path), writer, mode);
}

// Removes a single entry, not a whole tree: false means that nothing was there or that a directory
// still has content and was left alone.
bool untrusted_tree::remove(const fs::path& path) const {
    const auto [parent, name] = parent_of(path, false);
    if (!parent.valid()) return false;
    if (::unlinkat(parent.get(), name.c_str(), 0) == 0) return true;
    if (errno == EISDIR) {
        if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) return true;
        // File systems may use either error for a directory that is not empty.
        if (errno == ENOTEMPTY || errno == EEXIST) return false;
    }
    if (errno == ENOENT) return false;
    throw fs::filesystem_error("cannot remove", root_ / relative(path), std::error_code(errno, std::generic_category()));
}

}  // namespace ze::core::filesystem
