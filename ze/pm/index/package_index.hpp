#pragma once
// The store behind `pelk serve`: one database directory with a JSON record per package
// ("packages"), the package files of versions ("files") and the accounts with the digests
// of their tokens ("accounts.json"). Every operation reads what it needs from disk under
// the store's lock and writes whole files back; only what listing needs of all records is
// kept between operations (package_listing). Operations answer with an index_response; a
// refusal is an answer, never an exception.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/filesystem/untrusted_tree.hpp"
#include "core/serialization/ordered_json.hpp"
#include "ze/pm/index/index_response.hpp"
#include "ze/pm/index/package_listing.hpp"
#include "ze/pm/index/store_lock.hpp"
#include "ze/pm/model/package_name.hpp"

namespace ze::pm::index {

// A file of the store that can't be read, is not JSON or is not the record it stands for.
// what() names the file and the complaint, for the index's own log; no answer to a client
// carries it.
class damaged_record : public std::runtime_error {
public:
    damaged_record(const std::filesystem::path& path, const std::string& complaint);
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

class package_index {
public:
    using json = core::serialization::ordered_json;

    // The public address gives the route prefix: its path after "scheme://host", or the
    // whole text when it has no "://", without trailing "/". The database directory is
    // settled now, once, as database_root reads it. Nothing is created.
    package_index(const std::filesystem::path& database_directory, std::string_view public_address);

    // The one reading of a database directory that every part of the index (records,
    // accounts, lock, files, the messages that name it) uses: absolute, taken from the
    // current directory, with the links of the part that exists followed as the kernel
    // follows them.
    static std::filesystem::path database_root(const std::filesystem::path& directory);

    const std::filesystem::path& database_directory() const { return database_directory_; }
    const std::string& route_prefix() const { return route_prefix_; }

    // --- Versions (pure). The rules of package names are the model's (package_name).

    // 1 to 64 of letters, digits and + - . _ ~, starting with a letter or a digit.
    static bool version_valid(std::string_view version) noexcept;

    // --- Locking. Every operation below that says "locked" expects the caller to hold
    // one of these for its whole read-modify-write.
    store_lock reading() const { return {mutex_, database_directory_, store_lock::mode::shared, &lock_waiters_}; }
    store_lock changing() const {
        return {mutex_, database_directory_, store_lock::mode::exclusive, &lock_waiters_};
    }

    // --- The database directory as a tree of names that are never followed through a
    // link, nor waited on: a link, FIFO or device where a record, a package file or a
    // scope belongs is damage. Nothing when the directory does not exist (made first when
    // create).
    std::optional<core::filesystem::untrusted_tree> database_tree(bool create = false) const;

    // --- Records (locked).
    std::filesystem::path package_file(std::string_view name) const;
    // The package whose record the file is, from its place under "packages".
    std::string package_of(const std::filesystem::path& file) const;
    // The parsed file, or nothing when nothing is at the path. A file that exists and
    // can't be read whole, or is not JSON, throws damaged_record: it must never pass for a
    // missing one, which anyone may publish under the name. So does anything else at the
    // path: a symbolic link (never followed, pointing nowhere or not), a directory, a FIFO.
    static std::optional<json> read(const std::filesystem::path& path);
    // The same for a path of the tree, no directory on the way followed through a link.
    static std::optional<json> read(const core::filesystem::untrusted_tree& tree, const std::filesystem::path& path);
    // The record of the package, a tombstone included, or nothing when it has none. A
    // record that is not an object named after the package throws damaged_record too.
    std::optional<json> record_read(std::string_view name) const;
    // Throws damaged_record unless the record of the file is an object whose "name" is
    // the package's.
    static void check_record(const std::filesystem::path& file, std::string_view name, const json& record);
    // The live record of the package; a tombstone reads as nothing.
    std::optional<json> package_read(std::string_view name) const;
    // Replaces the file atomically with the record, indented by 2 and a final newline.
    static void write(const std::filesystem::path& path, const json& record);
    // The same, the new file having exactly the mode from its creation on.
    static void write(const std::filesystem::path& path, const json& record, std::filesystem::perms mode);
    // Writes the package's record as write does, as a change of the store: every record
    // is written so, under the exclusive lock, for other processes to see the change.
    void record_write(const store_lock& lock, std::string_view name, const json& record);
    // Where the record files are: "packages" (also when it does not exist yet), then each
    // "packages/@scope" directory; a scope that is no directory of its own (a link) is
    // damage, noted and left out.
    std::vector<std::filesystem::path> package_directories() const;
    // Every record file: "*.json" in those directories, each in its directory's order.
    std::vector<std::filesystem::path> package_files() const;
    static bool tombstone(const json& record) noexcept;
    static std::vector<std::string> retired(const json& record);
    // The first entry of the array under key whose "version" is byte-equal to version.
    static const json* version_entry(const json& record, std::string_view version, std::string_view key);
    static bool publishes(const json& record, std::string_view account);
    static bool visible(const json& record, const std::optional<std::string>& account);
    // The newest version of "versions" (the earliest of equal ones), or empty.
    static std::string latest(const json& record);
    static json strings(const std::vector<std::string>& list);

    // --- Answers.
    // {"error": message}, compact, "application/json".
    static index_response failure(int status, std::string_view message);
    // The 500 answer to an exception of an operation on the request: what the exception
    // says goes to the index's log (a damaged record once, and again once it changed), the
    // answer names the damaged package, that the index is out of space or its database
    // read-only (try again later), or only that the request failed; never a path of the
    // server.
    index_response internal_failure(const std::exception& error, std::string_view method,
                                    std::string_view target) const;
    // Logs a damaged record the first time it is met, and again only after the file changed.
    void note_damage(const damaged_record& damage) const;
    static std::string joined(const std::vector<std::string>& list);

    // --- Publishing.
    index_response publish(std::string_view name, std::string_view version, std::string_view token,
                           std::string_view body);
    // Nothing when the account may publish the number under the name, else the refusal.
    // Locked.
    std::optional<index_response> may_publish(std::string_view name, std::string_view version,
                                              std::string_view account) const;
    // The same, judged on the package's record file as read (nothing when there is none).
    static std::optional<index_response> may_publish(const std::optional<json>& record, std::string_view name,
                                                     std::string_view version, std::string_view account);
    static std::optional<index_response> not_above_retired(const json& record, std::string_view name,
                                                           std::string_view version);

    // --- Changing a package's fields: deprecation, privacy, hands, tags, maintainers and
    // per version a deprecation and the yanked state. segments: the package name, then
    // the field path.
    index_response change(std::string_view method, std::string_view path, const std::vector<std::string>& segments,
                          std::string_view token, std::string_view body);
    // Deprecation messages are kept to this many bytes, cut between characters.
    static constexpr std::size_t message_limit = 500;
    static std::string message_cut(std::string_view message);

    // --- Removing packages and versions.
    index_response remove_package(std::string_view name, std::string_view token);
    index_response remove_version(std::string_view name, std::string_view version, std::string_view token);
    // The packages of other accounts than `account` whose newest version depends on the
    // package. Those that `requester` can't see are only counted: a refusal must not
    // reveal that a private package exists.
    struct dependent_packages {
        std::vector<std::string> named;  // sorted
        std::size_t unseen = 0;
        bool empty() const { return named.empty() && unseen == 0; }
        // The names joined by ", ", then the count of the unseen ones.
        std::string text() const;
    };
    dependent_packages dependents(const store_lock& lock, std::string_view name, std::string_view account,
                                  const std::optional<std::string>& requester) const;

    // --- Reading and listing.
    index_response version(std::string_view name, std::string_view version,
                           const std::optional<std::string>& account) const;
    index_response list(std::string_view query, const std::optional<std::string>& account) const;

    // --- The HTTP routes.
    // One request; never throws: an exception of a route is answered 500 with its text.
    index_response handle(std::string_view method, std::string_view target, std::string_view authorization,
                          std::string_view body);
    // The routes under "/-/".
    index_response dashed(std::string_view method, std::string_view path, const std::vector<std::string>& segments,
                          std::string_view authorization, std::string_view body);
    // The token of an "authorization" value: what follows "Bearer " (any case), or empty.
    static std::string bearer(std::string_view authorization);
    // Path (without the route prefix) and query of a request target.
    std::pair<std::string, std::string> split_target(std::string_view target) const;
    // The non-empty segments of a path, each percent-decoded.
    static std::vector<std::string> split_path(std::string_view path);
    // The decoded value of the first query parameter with the key, or empty.
    static std::string query_value(std::string_view query, std::string_view key);

    // The body a request may carry: small, except a package file sent by an account.
    static constexpr std::size_t request_body_limit = 1048576;
    static constexpr std::size_t upload_body_limit = 268435456 + 1048576;
    struct admission {
        std::optional<index_response> refusal;
        std::size_t body_limit = request_body_limit;
    };
    // Judges a request by its head, before its body is read, so that nobody without a
    // token makes the index hold a package file's worth of memory. announced: the body
    // size the head declares, when it declares one.
    admission admit(std::string_view method, std::string_view target, std::string_view authorization,
                    std::optional<std::size_t> announced) const;

    // --- Accounts ("accounts.json").
    // The "accounts" array, or an empty one. Locked.
    json accounts_read() const;
    // Locked.
    bool account_exists(std::string_view name) const;
    // Takes the lock itself.
    std::optional<std::string> account_of(std::string_view token) const;
    index_response revoke(std::string_view token);
    // Creates the account or gives it the token; only the token's digest is kept.
    void account_set(std::string_view name, std::string_view token);
    std::filesystem::path accounts_file() const { return database_directory_ / "accounts.json"; }

    // --- Package files.
    static constexpr std::size_t file_size_limit = 268435456;
    index_response upload(std::string_view name, std::string_view version, std::string_view file,
                          std::string_view token, std::string_view body);
    index_response download(std::string_view name, std::string_view version, std::string_view file,
                            const std::optional<std::string>& account) const;
    // The whole content of a regular file, or nothing (missing, or anything but a regular
    // file at its name).
    static std::optional<std::string> bytes_of(const std::filesystem::path& path);
    struct file_digest {
        std::string sha256;  // lower-case hexadecimal
        std::int64_t size = 0;
    };
    // The digest and size of a file's content, read once in pieces; nothing when nothing
    // is there. Anything but a regular file at its name throws damaged_record.
    static std::optional<file_digest> digest_of(const core::filesystem::untrusted_tree& tree,
                                                const std::filesystem::path& path);
    std::filesystem::path files_directory(std::string_view name, std::string_view version) const;

    // --- Uploads that no publish has completed yet: one small file in "uploads" for each
    // package file sent, written by the upload before it stores the file and taken away
    // by the publish that lists the file once its record is written, so that every file
    // is named by a record or a note whenever the index stops. Only what is listed there
    // is ever swept: a file no readable record names now may still be named by a record
    // that is away (renamed, a mount not yet there).
    struct pending_upload {
        std::string name;
        std::string version;
        std::string file;
        std::int64_t sent = 0;  // seconds since the epoch
        // Whether the package had a record (a tombstone included) when the file was sent:
        // one it has no more is away, and the file waits for it. Of a package that never
        // got a record, the file goes with its grace.
        bool recorded = false;
        // The file as the upload left it: another file at its name is not the upload's.
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified_ns = 0;
        // Written before the file was stored: inode, size and time are those of the file
        // the upload replaces (zero for none), and a regular file at its name changed since
        // it was sent is the upload's too.
        bool storing = false;
    };
    // The directory of those files, and the file of one upload (named by a digest of the
    // package, the version and the file name).
    static constexpr const char* uploads_directory = "uploads";
    std::filesystem::path pending_upload_file(std::string_view name, std::string_view version,
                                              std::string_view file) const;

    // How long a package file sent for a publish that never came is kept from its last
    // upload: longer than a publish, which sends its files one by one and then the
    // version naming them, takes.
    static constexpr std::chrono::hours unreferenced_file_grace{24};
    // Removes the package files whose upload no publish completed, sent more than grace
    // ago, and the directories that leaves empty. A file is kept while what might name it
    // can't be read: a damaged record, a package that had a record when the file was sent
    // and has none now, a directory of records that is not there. The scan holds no lock:
    // each upload is judged and removed under the exclusive lock of its own, so requests
    // go on between them. go_on, when given, is asked before each upload is judged; false
    // ends the sweep there. Returns how many files went.
    std::size_t remove_unreferenced_files(std::chrono::seconds grace = unreferenced_file_grace,
                                          const std::function<bool()>& go_on = {}) const;

    // Removes the temporary files that writes of the store left behind when their process
    // stopped in the middle (a record, the accounts or a package file being written);
    // those whose writer still holds their lock stay, whatever process id they are named
    // after. The writer's lock on each file is what decides, so no lock of the store is
    // held while the database is scanned. go_on as above, asked for each directory.
    // Returns how many went.
    std::size_t remove_abandoned_files(const std::function<bool()>& go_on = {}) const;

private:
    // The refusal of a name or version that no route passes on; the operations repeat the
    // check because both become directories of the database.
    static std::optional<index_response> malformed(std::string_view name, std::string_view version);

    // The ledger of uploads (locked, exclusive for the changes). A file there that can't
    // be read as one throws damaged_record.
    std::optional<pending_upload> pending_upload_read(const core::filesystem::untrusted_tree& tree,
                                                      const std::filesystem::path& path) const;
    void pending_upload_write(const core::filesystem::untrusted_tree& tree, const pending_upload& upload) const;
    // Notes the upload of the file: storing, before it is stored (what stands at its name
    // now is noted), else the file it stored.
    void pending_upload_note(const core::filesystem::untrusted_tree& tree, std::string_view name,
                             std::string_view version, std::string_view file, bool recorded, bool storing) const;
    // Takes the listed files of the version off the ledger, once the publish that lists
    // them has written its record. A note that stays is the sweep's to drop, as the record
    // names its file: a failure is only logged.
    void pending_uploads_done(std::string_view name, std::string_view version,
                              const std::vector<std::string>& files) const noexcept;
    // Judges one upload of the ledger under the exclusive lock, and removes its file when
    // no publish completed it; true when the file went.
    bool pending_upload_sweep(const std::filesystem::path& entry, std::chrono::seconds grace) const;
    // Removes the directories under "files" that the package file's going left empty, its
    // own first; one that is not empty, or can't be removed, stays with those above it.
    void file_directories_prune(const core::filesystem::untrusted_tree& tree,
                                const std::filesystem::path& stored) const noexcept;

    std::filesystem::path database_directory_;
    std::string route_prefix_;
    mutable std::mutex mutex_;
    // The threads waiting for mutex_. The mutex is not fair: a sweep that takes it again
    // as soon as it let go of it would keep requests waiting for as long as it runs, so
    // it waits for these first.
    mutable std::atomic<int> lock_waiters_{0};
    mutable package_listing listing_;  // guarded by mutex_

    // The damaged files logged, each with how it looked then; not under mutex_, which an
    // exception has released.
    struct file_look {
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        bool operator==(const file_look& other) const = default;
    };
    mutable std::mutex damage_mutex_;
    mutable std::map<std::string, file_look> damage_noted_;
};

}  // namespace ze::pm::index
