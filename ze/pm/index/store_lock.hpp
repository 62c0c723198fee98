#pragma once
// Exclusion around one operation of the index store. The store's mutex keeps the threads
// of one process apart; the lock file ".lock" in the database directory, held with
// flock(2), keeps processes apart: a running index, `pelk serve --add-account` beside it,
// or two indexes on one database. Without it each would read a record, change it and
// write it back over the other's change.
//
// The lock file also holds the store's change tag, which every change of a record through
// the index replaces under the exclusive lock: a process that keeps what it read of the
// records knows from it whether anyone, in any process, changed them since.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace ze::pm::index {

class store_lock {
public:
    enum class mode { shared, exclusive };

    // Takes the mutex, then the lock file: shared to read, exclusive to change. The
    // exclusive form creates the database directory; the shared form takes no file lock
    // while the directory does not exist, as there is nothing to read then. Throws when
    // the lock file can't be opened or locked. waiting, when given, counts the threads
    // waiting for the mutex, for work that gives way to them (see package_index).
    store_lock(std::mutex& mutex, const std::filesystem::path& database_directory, mode kind,
               std::atomic<int>* waiting = nullptr);
    ~store_lock();
    store_lock(const store_lock&) = delete;
    store_lock& operator=(const store_lock&) = delete;

    // The change tag as the lock file holds it: empty for a store no change has tagged
    // yet, and while there is no lock file.
    std::string change_tag() const;
    // Tags a change (exclusive only) with a new random tag, before the change is made: a
    // process stopped in between leaves a new tag and no change, which costs a reader
    // one more reading of the records, never a change it misses. Throws when the tag
    // can't be written.
    void mark_change() const;
    // The name of the lock file in the database directory.
    static constexpr const char* file_name = ".lock";
    static constexpr std::size_t tag_size = 16;

private:
    // The tag of tag_size bytes at the offset, shorter when the file ends before.
    std::string tag_at(off_t offset) const;
    void tag_write(std::string_view tag, off_t offset) const;

    std::unique_lock<std::mutex> guard_;  // released last
    std::filesystem::path path_;
    int descriptor_ = -1;
};

}  // namespace ze::pm::index
