#pragma once
// Whole-file replacement: the content goes to a temporary file beside the target,
// which is then renamed over it, so a reader sees either the old file or the
// complete new one, never a half-written file.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace ze::core::filesystem {

using writer_function = std::function<void(std::ostream&)>;

// Writes the target through a temporary file named after it (target + ".tmp." +
// process id) and renames that over it. Missing parent directories are created.
// The temporary file is created exclusively and never through a symbolic link, and
// stays locked (flock, exclusive) from its creation until it has been renamed.
// This form gives the new file the default creation mode (0666 less the umask).
// Throws std::system_error "cannot write <temporary path>: <reason>", with the error
// number, when the file can't be created, written or closed (the reason as the system
// words it; a std::runtime_error without it when the writer itself failed the stream),
// the filesystem errors of creating directories and renaming,
// and whatever the writer throws; in every case the temporary file is removed and
// the target is untouched.
void atomic_replace(const std::filesystem::path& target, const writer_function& writer);

// The same, but the new file has exactly `mode`, from the moment it is created:
// a file that holds a secret (mode 0600) is never readable by others.
void atomic_replace(const std::filesystem::path& target, const writer_function& writer,
                    std::filesystem::perms mode);

// The same for a name in an open directory (no '/' in it), which is all the write walks:
// a directory that others may change under pelk is opened once, without following links,
// and written through its descriptor. shown: the path that errors show.
void atomic_replace_at(int directory, const std::string& name, const std::filesystem::path& shown,
                       const writer_function& writer, std::optional<std::filesystem::perms> mode = std::nullopt);

// Replaces the target as atomic_replace does, unless it already holds exactly the
// content; returns whether it wrote. Work that changes nothing then writes nothing,
// which also lets it run on a read-only checkout.
bool replace_if_changed(const std::filesystem::path& target, std::string_view content);

// The process writing a temporary file of the form above, from its name (the target's
// name, ".tmp." and the process id): for removing what a process that stopped midway left.
// Nothing when the name is not of that form. The id alone can't tell a live writer: the
// process may run in another PID namespace, or be gone and its id taken by another (in a
// container the first process is always 1).
std::optional<pid_t> temporary_writer(std::string_view file_name);

// Removes the file when it is a temporary file of atomic_replace whose writer stopped
// before renaming it: a regular file of that name form that no process holds the lock of.
// Returns whether it removed it. A file on a file system without locks is never removed.
bool abandoned_temporary_remove(const std::filesystem::path& path);

}  // namespace ze::core::filesystem
