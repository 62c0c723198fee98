#pragma once
// What listing packages and finding a package's dependents need of every live record of
// the store, kept between operations. Reading a thousand record files costs thousands of
// system calls and parses, which every search would otherwise pay. The kept listing
// serves for as long as the store is as it was read: the same change tag in the lock file
// (replaced by every change of a record through the index, in this process or another)
// and the same change times of the record directories, which also catch record files
// that other tools put in place or remove. A file such a tool rewrites in place shows
// from the next change through the index on.
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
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
    // How a record directory looked: a file put in or taken out changes its times.
    struct directory_state {
        std::filesystem::path path;
        bool exists = false;
        ino_t inode = 0;
        timespec modified{};
        timespec status_changed{};
        bool operator==(const directory_state& other) const;
    };
    struct stamp {
        std::string tag;
        std::vector<directory_state> directories;
        bool operator==(const stamp& other) const = default;
    };
    static directory_state state_of(const std::filesystem::path& directory);
    // The stamp of the store now, over the directories of the kept stamp.
    stamp restamped(const store_lock& lock) const;
    bool up_to_date(const store_lock& lock) const;

    std::shared_ptr<listing> kept_;
    stamp kept_stamp_;
};

}  // namespace ze::pm::index
