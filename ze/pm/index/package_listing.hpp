#pragma once
// What listing packages and finding a package's dependents need of every live record of
// the store, kept between operations. Reading a thousand record files costs thousands of
// system calls and parses, which every search would otherwise pay. The kept listing
// serves for as long as the store is as it was read: the same change tag in the lock file
// (replaced by every change of a record through the index, in this process or another),
// the same change times of the record directories, which catch record files that other
// tools put in place or remove, and no file of those directories written or replaced
// since, which also catches a file rewritten in place, by whatever path (a hard link
// outside the store included). That last is told by inotify watches of the directories
// and of each record file itself (no events but those of the index's own writes), which
// see every change on a local file system; where the changes may come from elsewhere (an
// overlay's lower layer, a network or user-space file system) or the system gives no
// watches, by the same inode, size and times of every record file, looked at again for
// each search. So a listing says what reading each record says.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/serialization/ordered_json.hpp"

namespace ze::pm::index {

class package_index;
class store_lock;

// One live record (no tombstone), reduced to what listing and dependents read of it.
struct listed_package {
    using json = core::serialization::ordered_json;

    // Nothing for a tombstone.
    static std::optional<listed_package> of(const std::filesystem::path& file, const json& record);

    // As package_index::visible of the record.
    bool visible(const std::optional<std::string>& account) const;
    // Whether the lower-cased name, or else the lower-cased description, contains the
    // query (lower-cased by the caller); an empty query matches every package.
    bool matches(std::string_view lowered_query) const;
    // About the memory it holds.
    std::size_t bytes() const;

    std::filesystem::path file;  // the record file it was read from
    std::string name;
    std::string owner;
    std::vector<std::string> maintainers;
    bool is_private = false;
    std::string lowered_name;
    std::string lowered_description;
    std::vector<std::string> dependencies;  // the names the newest version depends on
    std::string summary;                     // its entry in the list answer, compact JSON
};

class package_listing {
public:
    using json = core::serialization::ordered_json;

    package_listing() = default;
    ~package_listing();
    package_listing(const package_listing&) = delete;
    package_listing& operator=(const package_listing&) = delete;

    struct listing {
        std::vector<listed_package> packages;  // by name
        std::size_t summary_bytes = 0;
        std::size_t bytes = 0;
    };

    // A listing of more than this many bytes is read for each operation instead of kept.
    static constexpr std::size_t kept_limit = std::size_t{64} << 20;

    // The listing of the store as it is: the kept one while the store has not changed
    // since it was read, else every record file read again. A damaged record is left
    // out (and noted by the store). The caller holds the store's lock.
    std::shared_ptr<const listing> current(const package_index& store, const store_lock& lock);

    // Around a change of a record by the index itself, under the exclusive lock: before
    // the change's tag is marked, and after the record is written. A listing that was up
    // to date before takes the new record instead of being read again.
    void changing(const store_lock& lock);
    void changed(const store_lock& lock, const std::filesystem::path& file, const json& record);

private:
    // How a record directory or a record file looked: a file put in or taken out changes
    // the times of its directory, a write of a file its own; what a file is (a symbolic
    // link, never followed, included) its mode.
    struct path_state {
        std::filesystem::path path;
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        mode_t mode = 0;
        off_t size = 0;
        timespec modified{};
        timespec status_changed{};
        // Changed so shortly before it was looked at that a change within the same tick
        // of the file system's clock would leave the same times: not to be trusted.
        bool racy = false;
        bool operator==(const path_state& other) const;  // racy aside
    };
    // File times come from a clock that ticks every few milliseconds at most this far apart.
    static constexpr long racy_nanoseconds = 50'000'000;
    struct stamp {
        std::string tag;
        std::vector<path_state> directories;  // followed when they are links
        std::vector<path_state> files;        // every record file, damaged ones included
    };
    // The state of what (l)stat said; nothing there when result is not 0.
    static path_state state_from(const std::filesystem::path& path, int result, const struct stat& status);
    static path_state directory_state(const std::filesystem::path& directory);
    static path_state file_state(const std::filesystem::path& file);
    // Marks the state racy when it changed less than racy_nanoseconds before now.
    static void mark_racy(path_state& state, const timespec& now);
    // Whether the kept listing still serves: the change tag and the directories, and with
    // files, every record file as well.
    bool up_to_date(const store_lock& lock, bool files) const;

    // Watches the record directories for changes of their files, from a new inotify
    // instance; without one (none to be had, or a directory that can't be watched) the
    // files' states serve instead.
    void watch(const std::vector<std::filesystem::path>& directories);
    void watch_end();
    // Watches the record file itself, whose changes by any of its names (a hard link
    // elsewhere) its directory's watch does not see; a file that can't be watched leaves
    // the files' states to serve.
    void watch_file(const std::filesystem::path& file, const path_state& state);
    // Whether the directory is on a file system whose watches see every change of its
    // files: a local one, where every write goes through this system's kernel.
    static bool watches_see_all(const std::filesystem::path& directory);
    // Takes the pending events of the watches: whether any but those of the index's own
    // write of `own` (a record file: its temporary file's and its rename's, and the old
    // file's losing its name) came, an overflow of the queue included. Without `own`, any
    // event counts.
    bool foreign_events(const std::filesystem::path* own) const;

    std::shared_ptr<listing> kept_;
    stamp kept_stamp_;
    int watches_ = -1;  // the inotify descriptor, while it watches every record directory
    // The watch of each record file, by path; meaningful while watches_ is open.
    std::map<std::string, int> file_watches_;
    // Every record file is watched and its changes can only come through this kernel: the
    // watches tell of every change, and the files' states need no look.
    bool files_watched_ = false;
    // The device of the record directories, which every record file must share.
    dev_t device_ = 0;
};

}  // namespace ze::pm::index
