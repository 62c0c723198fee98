#pragma once
// One target's objects and artifact as its last build left them, in one file of its
// objects directory: for each object, the object as its compile left it, the command
// that made it and what its compile looked at: the files it read (its dependency file's
// list) with a digest of their bytes, the paths where a name it asked for was looked for
// and not found (the directories searched before the one it was found in, the names a
// __has_include asked about in vain), the paths where a lookup found a file it did not
// read (a __has_include that came out true), and the directories searched whole for a
// name a macro made. An output is current while all of these are as recorded: a file read
// with another stamp (a time, size, inode or change time) counts as changed unless its
// bytes are the same, a file appearing where a lookup found none makes the object due,
// and so does one going from where a lookup found it. What many objects' compiles saw
// alike (the system's headers they read, and their lookups) is kept once, as a set the
// objects share.
//
// An object or artifact the index holds nothing of is judged by its own ".cmd" and ".d"
// files and their times, as a build tree from before the index is: a missing,
// unreadable or foreign index is taken as empty. The objects directory is written by the
// target's build steps too: the index is read and written at its own name only, never
// through a link or from a FIFO planted there.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ze::core::filesystem {
class untrusted_tree;
}

namespace ze::pm {

class object_index {
public:
    // A file as a build saw it.
    struct stamp {
        std::int64_t modified = 0;  // last-write time, nanoseconds since the epoch
        std::int64_t size = -1;     // -1: the file was not there
        // Another file put at the name (a replacement, a link switched) has another inode;
        // one written in place with its old time put back has another change time.
        std::uint64_t inode = 0;
        std::int64_t changed = 0;  // status-change time, nanoseconds since the epoch

        bool present() const { return size >= 0; }
        bool operator==(const stamp&) const = default;
    };
    // The file at the path relative to an open directory (AT_FDCWD: the current one),
    // links followed as stat does; absent when it can't be looked at. With the flag
    // AT_SYMLINK_NOFOLLOW, for a build's own output: a link or anything else but a
    // regular file at the name is absent too, and the stamp is an output's.
    static stamp stamp_of(int directory, const char* path, int flags = 0);
    static stamp stamp_from(const struct ::stat& status);
    // An output is known by its time and size: installing it by a hard link moves its
    // change time, and nothing but its own step writes it.
    static stamp output_stamp_from(const struct ::stat& status);

    // What a compile saw at a path. Objects compiled against the same files share them.
    struct observation {
        enum class kind : char {
            file = 'f',     // a file it read: the stamp and digest of its bytes
            missing = 'm',  // a lookup found nothing there (or a directory, which no lookup takes)
            present = 'p',  // a lookup found a file there that the compile did not read
            names = 'n',    // a directory searched whole: its stamp and the digest of its names
        };
        std::uint32_t path = 0;  // position in the path table
        kind what = kind::file;
        stamp at;            // none for `missing` and `present`
        std::string digest;  // empty when not known: then any other stamp is a change
        bool operator==(const observation&) const = default;
    };
    struct entry {
        stamp object;
        std::string command;
        std::vector<std::uint32_t> observations;  // positions in the observation table
        std::vector<std::uint32_t> sets;          // positions in the table of shared sets
    };

    // One file an archive or link read, or could have read (a library not there then).
    struct link_input {
        std::string path;
        stamp at;
        std::string digest;  // of its bytes; empty when it was not there
        bool operator==(const link_input&) const = default;
    };
    struct link_entry {
        std::string artifact;  // its path
        stamp at;
        std::string command;
        std::vector<link_input> inputs;
        bool operator==(const link_entry&) const = default;
    };

    static constexpr const char* file_name = "objects.index";

    // The index in the objects directory: the tree's root.
    static object_index read(const core::filesystem::untrusted_tree& objects);
    static object_index read(const std::filesystem::path& objects_directory);
    static object_index parse(std::string_view text);
    std::string text() const;
    // Replaces the file atomically. False when it can't be written (a read-only tree):
    // the next build then judges those outputs by their own files again.
    bool write(const core::filesystem::untrusted_tree& objects);
    bool write(const std::filesystem::path& objects_directory);

    // Objects are named by their path below the objects directory.
    const entry* find(const std::string& object) const;
    void set(const std::string& object, stamp at, std::string command, std::vector<std::uint32_t> observations,
             std::vector<std::uint32_t> sets = {});
    void erase(const std::string& object);
    // Drops the entries of objects not named: those of sources the target no longer has.
    void retain(const std::unordered_set<std::string>& objects);

    const link_entry* link() const { return link_ ? &*link_ : nullptr; }
    void link_set(link_entry link);

    // The position of the path in the path table, added when it is new.
    std::uint32_t position(const std::string& path);
    const std::string& path(std::uint32_t position) const { return paths_[position]; }
    std::size_t path_count() const { return paths_.size(); }

    // The position of the observation in its table, added when it is new.
    std::uint32_t observe(const observation& seen);
    const observation& observed(std::uint32_t position) const { return observations_[position]; }
    std::size_t observation_count() const { return observations_.size(); }
    // The position of the set of these observations (in any order) in the table of sets
    // that objects share, added when it is new: what the compiles of many objects saw
    // alike (the system's headers they read) is kept once.
    std::uint32_t share(std::vector<std::uint32_t> observations);
    // Its observations, sorted.
    const std::vector<std::uint32_t>& shared(std::uint32_t set) const { return sets_[set]; }
    std::size_t set_count() const { return sets_.size(); }
    // The file or directory was found with another stamp but the same bytes or names.
    // Kept when the index is next written for another reason: a build that had nothing
    // to do writes nothing (a library's headers move their change time when staged).
    void restamp(std::uint32_t position, stamp at);
    std::size_t size() const { return entries_.size(); }
    // Whether it differs from what was read or last written.
    bool changed() const { return changed_; }

private:
    std::vector<std::string> paths_;
    std::unordered_map<std::string, std::uint32_t> positions_;
    std::vector<observation> observations_;
    std::unordered_map<std::string, std::uint32_t> observed_;  // by observation_key, made when first needed
    bool observed_made_ = false;
    std::vector<std::vector<std::uint32_t>> sets_;
    struct positions_hash {
        std::size_t operator()(const std::vector<std::uint32_t>& positions) const noexcept {
            std::size_t hash = positions.size();
            for (const std::uint32_t each : positions) hash = hash * 1'000'003 ^ each;
            return hash;
        }
    };
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, positions_hash> shared_;  // made when first needed
    std::size_t shared_made_ = 0;  // the sets in shared_
    std::unordered_map<std::string, entry> entries_;
    std::optional<link_entry> link_;
    bool changed_ = false;
};

}  // namespace ze::pm
