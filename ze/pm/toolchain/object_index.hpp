#pragma once
// One target's objects as its last compiles left them, in one file of its objects
// directory: for each object, its last-write time when it was recorded, the command
// that made it and the files it was made from (its dependency file's list). A build
// that finds an object exactly as recorded reads nothing else of it; any other object
// is judged by its own ".cmd" and ".d" files, which stay the authority. The index only
// saves work: a missing, unreadable or foreign one is taken as empty.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ze::pm {

class object_index {
public:
    struct entry {
        std::int64_t modified = 0;  // the object's last-write time, nanoseconds since the epoch
        std::string command;
        std::vector<std::uint32_t> prerequisites;  // positions in the path table
    };

    static constexpr const char* file_name = "objects.index";

    // The index below an open objects directory (AT_FDCWD: the current one).
    static object_index read(int directory);
    static object_index parse(std::string_view text);
    std::string text() const;
    // Replaces the file atomically. False when it can't be written (a read-only tree):
    // the next build then judges those objects by their own files again.
    bool write(const std::filesystem::path& objects_directory);

    // Objects are named by their path below the objects directory.
    const entry* find(const std::string& object) const;
    void set(const std::string& object, std::int64_t modified, std::string command,
             const std::vector<std::string>& prerequisites);
    void erase(const std::string& object);
    // Drops the entries of objects not named: those of sources the target no longer has.
    void retain(const std::unordered_set<std::string>& objects);

    const std::string& path(std::uint32_t position) const { return paths_[position]; }
    std::size_t path_count() const { return paths_.size(); }
    std::size_t size() const { return entries_.size(); }
    // Whether it differs from what was read or last written.
    bool changed() const { return changed_; }

private:
    std::uint32_t intern(const std::string& path);

    std::vector<std::string> paths_;
    std::unordered_map<std::string, std::uint32_t> positions_;
    std::unordered_map<std::string, entry> entries_;
    bool changed_ = false;
};

}  // namespace ze::pm
