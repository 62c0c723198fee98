#pragma once
// A directory tree whose contents pelk did not write alone: the build directories where a
// fetched dependency's confined steps leave their outputs, caches a user or a crash may
// have damaged, an index store's files. pelk acts there on names, never on what they
// point to: every path is resolved from the tree's own descriptor, with no symbolic link
// followed and no step out of the tree, and only regular files are read (opening never
// waits on a FIFO). Anything else where pelk expects its own file is damage: reported,
// never followed.
#include <sys/stat.h>

#include <filesystem>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/atomic_replace.hpp"
#include "core/io/descriptor.hpp"

namespace ze::core::filesystem {

// Something other than what pelk expects under a name of the tree: a symbolic link, a
// FIFO, a device or a directory where a file should be, a file where a directory should
// be, or a path that leaves the tree. what(): "<path>: <what was found>".
class untrusted_entry_error : public std::runtime_error {
public:
    untrusted_entry_error(std::filesystem::path path, std::string found);
    const std::filesystem::path& path() const { return path_; }
    // What was found, such as "a symbolic link" or "not a regular file".
    const std::string& found() const { return found_; }

private:
    std::filesystem::path path_;
    std::string found_;
};

// What a read found under a name: a regular file's bytes, nothing, or damage.
struct untrusted_read {
    enum class state { regular, missing, damaged };
    state found = state::missing;
    std::string bytes;   // a regular file's content
    std::string damage;  // for damaged: what was found, as untrusted_entry_error words it
    explicit operator bool() const { return found == state::regular; }
};

class untrusted_tree {
public:
    // The root itself is trusted (pelk made it, or the user named it): its path is opened
    // as it stands. create: make it, with its missing parents, when it doesn't exist.
    // Throws std::filesystem::filesystem_error when it can't be opened as a directory.
    explicit untrusted_tree(std::filesystem::path root, bool create = false);
    // The directory at path in the parent tree, reached with no link followed, as a tree of
    // its own. create: made with its missing parents, and whatever stands where one of them
    // should be (a link, a FIFO, a file) removed and a directory made in its place, as
    // repaired_directories does.
    // Without create, throws untrusted_entry_error for such damage and
    // std::filesystem::filesystem_error when the directory is missing.
    untrusted_tree(const untrusted_tree& parent, const std::filesystem::path& path, bool create = false);

    const std::filesystem::path& root() const { return root_; }
    int descriptor() const { return root_fd_.get(); }

    // Paths below are relative to the root, or absolute and lexically below it. A path
    // with "..", or outside the root, is damage.

    // A regular file's content; missing when nothing is there (or a directory on the way
    // is missing); damaged for anything else, the file itself left alone.
    untrusted_read read(const std::filesystem::path& path) const;
    // The same, damaged for a file of more than limit bytes ("larger than ..."), which is
    // never read whole.
    untrusted_read read(const std::filesystem::path& path, std::size_t limit) const;
    // A regular file opened for reading (blocking reads); an invalid descriptor when
    // nothing is there. Throws untrusted_entry_error for anything else. status, when
    // given, receives the file's status.
    io::descriptor open_regular(const std::filesystem::path& path, struct ::stat* status = nullptr) const;
    // The entry's own status (a link's, not its target's); nothing when missing.
    std::optional<struct ::stat> status(const std::filesystem::path& path) const;

    // Replaces the file atomically (see atomic_replace): whatever was at the name (a link,
    // a FIFO) is replaced, never written through. Missing directories on the way are
    // created; a link or file in their place throws untrusted_entry_error.
    void replace(const std::filesystem::path& path, std::string_view content,
                 std::optional<std::filesystem::perms> mode = std::nullopt) const;
    void replace(const std::filesystem::path& path, const writer_function& writer,
                 std::optional<std::filesystem::perms> mode = std::nullopt) const;
    // Removes the name itself (a link, never its target; a directory only when empty).
    // Returns whether something was removed; nothing there, or a directory on the way
    // missing, is no error. A link or file in place of a directory on the way throws.
    bool remove(const std::filesystem::path& path) const;
    // Makes the directory and its missing parents, none through a link; returns it open.
    // A directory that can't be made on a full or read-only file system throws
    // std::filesystem::filesystem_error with that error, which is no damage.
    io::descriptor create_directories(const std::filesystem::path& path) const;
    // The same, where anything that is no directory in place of one is damage that goes:
    // the name is removed (a link, never its target) and a directory made there. Each
    // directory on the way that this process's user owns (the tree's root among them) gets
    // back its owner's rights to list, enter and change it, should they have been taken.
    io::descriptor repaired_directories(const std::filesystem::path& path) const;
    // The directory opened, no link followed; an invalid descriptor when missing.
    io::descriptor open_directory(const std::filesystem::path& path) const;
    // The names in the directory (no "." or ".."), in the directory's order; none when it
    // is missing. A link or file in its place throws untrusted_entry_error.
    std::vector<std::string> names(const std::filesystem::path& directory) const;
    // Removes the name and, for a directory, everything below it; a link is removed as a
    // name, never followed. Returns whether anything was there.
    bool remove_all(const std::filesystem::path& path) const;

    // The relative form of a path of the tree; throws untrusted_entry_error when it leaves it.
    std::filesystem::path relative(const std::filesystem::path& path) const;

private:
    // The parent directory of path opened with no link followed (created when create),
    // and the last name; an invalid descriptor when a parent is missing and not created.
    std::pair<io::descriptor, std::string> parent_of(const std::filesystem::path& path, bool create) const;
    // openat2 beneath the root with no link; the fallback checks each component.
    int open_beneath(const std::filesystem::path& relative, int flags, ::mode_t mode = 0) const;
    [[noreturn]] void damaged(const std::filesystem::path& relative, int error) const;
    io::descriptor directories(const std::filesystem::path& path, bool repair) const;

    std::filesystem::path root_;
    io::descriptor root_fd_;
};

}  // namespace ze::core::filesystem
