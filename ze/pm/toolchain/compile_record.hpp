#pragma once
// What one compile read and looked up, and how pelk stamps it for the object index: every
// file its dependency file names (the system's headers included) and every lookup the
// names in those files make, each as the compiler saw it, never later.
//
// The record is taken once the compiler has ended, so each file it names is stamped after
// the compiler read it. A file's change time moves with every change made to it (its
// bytes, its time put back, another file renamed over it): a file whose stamp is older
// than the compile's start was read as it stands. One whose change time is not older may
// have changed after the compiler read it, and then no record is taken at all, which
// leaves the object due again; unless its time of last write is older than the start, its
// directory's names did not change since and no link on its way was made since: then only
// its status changed (a hard link made to it, as staging makes, or its mode), and it holds
// the bytes it had. The same holds for a file where a lookup found one without reading it.
//
// prerequisite_stamps then judges a record against the files as they are in a later build.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ze/pm/manifest/include_lookups.hpp"
#include "ze/pm/toolchain/object_index.hpp"

namespace ze::pm {

class prerequisite_stamps;

// The SHA-256 of a regular file's bytes, streamed; empty when it can't be read or is no
// regular file (a FIFO is never waited on).
std::string file_digest(const std::string& path);

// A file a compile read, as pelk read it after the compile: its stamp, the digest of its
// bytes and the names it asks for.
struct scanned_file {
    object_index::stamp at;
    std::string digest;
    detail::include_lookups::scanned text;
};

// The files the compiles of one build read, each read once however many compiles read it
// while it stays as it is. Shared by the compiles that run side by side.
class scanned_files {
public:
    // The file as it has the stamp; read again when the one read before has another.
    // Nothing when it is no regular file, can't be read, or no longer has that stamp.
    std::shared_ptr<const scanned_file> of(const std::string& path, const object_index::stamp& at);

private:
    static std::shared_ptr<const scanned_file> read(const std::string& path);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const scanned_file>> files_;
};

class compile_record {
public:
    // The time the file system stamps a change made now with: a change made after the
    // call gets a change time no older than it, one made before none newer.
    static std::int64_t clock_now();
    // Returns once clock_now() has passed `instant`: a change made before the call is then
    // older than the start of any compile started after it, never of the same tick.
    static void clock_wait_past(std::int64_t instant);

    // Whether a file with this stamp may have changed at or after `start`: its change time
    // is not older.
    static bool changed_since(const object_index::stamp& at, std::int64_t start);

    struct observed {
        std::string path;
        object_index::observation::kind what = object_index::observation::kind::file;
        object_index::stamp at;
        std::string digest;
    };

    // The record of a compile started at `start` (clock_now() before the compiler ran), from
    // what its dependency file lists (a relative path is the compiler's, from `directory`)
    // and the lookups the names in those files make in `order`, the source's first.
    // Nothing when any of it may have changed since the compile started: its object is
    // then due again. What the files outside the workspace (the system's headers) read and
    // look up is kept apart: compiles that read the same of them share it.
    static std::optional<compile_record> taken(const std::vector<std::string>& prerequisites, const std::string& source,
                                               const std::filesystem::path& directory,
                                               const std::filesystem::path& workspace,
                                               const detail::include_lookups::search_order& order, scanned_files& scanned,
                                               std::int64_t start);

    // Whether nothing stood, before the compile, at each path where the record finds
    // nothing, as far as `before` looked then: a file there then and gone now may have
    // been found by the compile (a __has_include that came out true).
    bool lookups_held(object_index& index, const prerequisite_stamps& before) const;

    // Its observations in the index, for the object's entry: its own, and the shared set.
    struct positions {
        std::vector<std::uint32_t> observations;
        std::vector<std::uint32_t> sets;
    };
    positions observe(object_index& index) const;

    const std::vector<observed>& own() const { return own_; }
    const std::vector<observed>& shared() const { return shared_; }

private:
    std::vector<observed> own_;
    std::vector<observed> shared_;
};

// How the paths an index names are in this build, each looked at once: a compile's
// verdicts on its objects' records, and what a compile's record is checked against.
class prerequisite_stamps {
public:
    struct seen {
        object_index::stamp at;
        bool directory = false;
    };

    // The path as it was when first asked about in this build.
    const seen& status(const object_index& index, std::uint32_t position);
    const object_index::stamp& of(const object_index& index, std::uint32_t position) {
        return status(index, position).at;
    }
    // As status(), when it was asked about already; else nothing, and it stays unasked.
    const seen* status_taken(std::uint32_t position) const;

    // The digest of the bytes of the file at the path, or of a directory's names.
    const std::string& digest(const object_index& index, std::uint32_t position, bool names);

    // Whether what a compile saw at the path is there still. A file with only another
    // inode or change time, or a directory with another stamp, holds when its bytes or
    // names are the same, and takes its new stamp.
    bool holds(object_index& index, std::uint32_t observation);
    // Whether each observation of the shared set holds.
    bool set_holds(object_index& index, std::uint32_t set);

private:
    std::vector<std::optional<seen>> at_;             // by position in the index's path table
    std::vector<std::optional<std::string>> digests_;  // likewise: of the bytes, or of a directory's names
    std::vector<signed char> verdicts_;                // by observation: 0 not asked yet, 1 holds, -1 not
    std::vector<signed char> set_verdicts_;            // likewise by shared set
};

}  // namespace ze::pm
