// The uploads that no publish has completed yet, and the sweep that removes their files
// once their grace is over. The index removes only a file it knows it stored for a
// publish that never came: never one merely because the records it can read now don't
// name it, since a record may be away for a while (renamed, a mount not there yet).
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/compiler/inlining_warnings.hpp"
#include "core/filesystem/atomic_replace.hpp"
#include "core/log/journal.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/prebuilt_file.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/sha256.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::pm::index {

namespace fs = std::filesystem;

namespace {

using json = package_index::json;

// The schema of the notes written: "recorded" says the package had a record when the file
// was sent.
constexpr std::int64_t note_schema = 2;

std::int64_t upload_clock_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t modified_ns_of(const struct ::stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
}

// Whether the file at the name is still the one the upload stored: the file it noted, or,
// for an upload that stopped while storing, any regular file written there since it was
// sent (a second of slack for file systems that keep whole seconds).
bool stored_by(const package_index::pending_upload& upload, const struct ::stat& status) {
    if (!S_ISREG(status.st_mode)) return false;
    if (static_cast<std::uint64_t>(status.st_ino) == upload.inode &&
        static_cast<std::int64_t>(status.st_size) == upload.size && modified_ns_of(status) == upload.modified_ns) {
        return true;
    }
    return upload.storing && static_cast<std::int64_t>(status.st_mtim.tv_sec) + 1 >= upload.sent;
}

// An integer member, or nothing.
std::optional<std::int64_t> upload_integer(const json& document, std::string_view key) {
    const json* value = document.find(key);
    if (value == nullptr || !value->is_integer()) return std::nullopt;
    return std::get<std::int64_t>(value->value);
}

// Whether the version entry under key lists the file.
bool version_lists(const json& record, std::string_view version, std::string_view file) {
    for (const char* key : {"versions", "yanked"}) {
        const json* entry = package_index::version_entry(record, version, key);
        if (entry == nullptr) continue;
        for (const json& element : (*entry)["files"].as_array()) {
            if (element["file"].as_string() == file) return true;
        }
    }
    return false;
}

}  // namespace

fs::path package_index::pending_upload_file(std::string_view name, std::string_view version,
                                            std::string_view file) const {
    // Names and versions can't hold a zero byte: the three are told apart.
    std::string key(name);
    key.push_back('\0');
    key += version;
    key.push_back('\0');
    key += file;
    return database_directory_ / uploads_directory / (sha256::of(key) + ".json");
}

std::optional<package_index::pending_upload> package_index::pending_upload_read(
    const core::filesystem::untrusted_tree& tree, const fs::path& path) const {
    const std::optional<json> document = read(tree, path);
    if (!document) return std::nullopt;
    const auto damaged = [&](const char* complaint) { return damaged_record(path, complaint); };
    if (!document->is_object()) throw damaged("the note of an upload is not a JSON object");
    pending_upload upload;
    upload.name = (*document)["name"].as_string();
    upload.version = (*document)["version"].as_string();
    upload.file = (*document)["file"].as_string();
    const json* recorded = document->find("recorded");
    const json* storing = document->find("storing");
    const auto sent = upload_integer(*document, "sent");
    const auto inode = upload_integer(*document, "inode");
    const auto size = upload_integer(*document, "size");
    const auto modified = upload_integer(*document, "modified_ns");
    if (!package_name::valid(upload.name) || !version_valid(upload.version) ||
        !prebuilt_file::named(upload.file, package_name::unscoped(upload.name), upload.version) || recorded == nullptr ||
        !recorded->is_bool() || (storing != nullptr && !storing->is_bool()) || !sent || !inode || !size ||
        !modified) {
        throw damaged("the note of an upload lacks what it must say");
    }
    // Named after what it notes: a note copied over another names no file of the index.
    if (pending_upload_file(upload.name, upload.version, upload.file).filename() != path.filename()) {
        throw damaged("the note of an upload is not named after the file it notes");
    }
    // Notes of the first schema said "recorded" also of packages that never had a record,
    // whenever the records had changed behind the notes (a failed write among them): only
    // what a note of this schema says of its package is taken.
    const json* schema = document->find("schema");
    upload.recorded = *recorded == json(true) && schema != nullptr && *schema == json(note_schema);
    upload.sent = *sent;
    upload.inode = static_cast<std::uint64_t>(*inode);
    upload.size = *size;
    upload.modified_ns = *modified;
    upload.storing = storing != nullptr && *storing == json(true);
    return upload;
}

void package_index::pending_upload_write(const core::filesystem::untrusted_tree& tree,
                                         const pending_upload& upload) const {
    json document(json::object_t{{"schema", json(note_schema)},
                                 {"name", json(upload.name)},
                                 {"version", json(upload.version)},
                                 {"file", json(upload.file)},
                                 {"sent", json(upload.sent)},
                                 {"recorded", json(upload.recorded)},
                                 {"inode", json(static_cast<std::int64_t>(upload.inode))},
                                 {"size", json(upload.size)},
                                 {"modified_ns", json(upload.modified_ns)}});
    if (upload.storing) document["storing"] = json(true);
    std::string text = document.dump(2);
    text.push_back('\n');
    try {
        tree.replace(pending_upload_file(upload.name, upload.version, upload.file), text);
    } catch (const core::filesystem::untrusted_entry_error& error) {
        throw damaged_record(error.path(), error.found() + " stands where the notes of uploads belong");
    }
}

void package_index::pending_upload_note(const core::filesystem::untrusted_tree& tree, std::string_view name,
                                        std::string_view version, std::string_view file, bool recorded,
                                        bool storing) const {
    const fs::path stored = files_directory(name, version) / std::string(file);
    std::optional<struct ::stat> status;
    try {
        status = tree.status(stored);
    } catch (const core::filesystem::untrusted_entry_error&) {
        // A link in place of a directory on the way: storing fails on it, nothing is there.
        if (!storing) throw;
    }
    if (!storing && !status) throw damaged_record(stored, "the package file just stored is gone");
    pending_upload upload{std::string(name), std::string(version), std::string(file), upload_clock_now(), recorded};
    if (status && S_ISREG(status->st_mode)) {
        upload.inode = static_cast<std::uint64_t>(status->st_ino);
        upload.size = static_cast<std::int64_t>(status->st_size);
        upload.modified_ns = modified_ns_of(*status);
    }
    upload.storing = storing;
    pending_upload_write(tree, upload);
}

void package_index::pending_uploads_done(std::string_view name, std::string_view version,
                                         const std::vector<std::string>& files) const noexcept {
    try {
        const auto tree = database_tree();
        if (!tree) return;
        for (const std::string& file : files) tree->remove(pending_upload_file(name, version, file));
    } catch (const std::exception& error) {
        core::log::journal::emit_if(core::log::journal_level::warn,
                                    "Couldn't take the notes of the files {} {} published: {}; the sweep drops them",
                                    std::string(name), std::string(version), error.what());
    }
}

bool package_index::pending_upload_sweep(const fs::path& entry, std::chrono::seconds grace) const {
    const auto lock = changing();
    const auto tree = database_tree();
    if (!tree) return false;
    const std::optional<pending_upload> upload = pending_upload_read(*tree, entry);
    if (!upload) return false;  // a publish took it meanwhile
    if (upload_clock_now() - upload->sent < grace.count()) return false;

    // The records that might name the file must be there to be read: the directory of
    // records, and the package's record (with its scope's directory) when it had one at
    // the upload. Otherwise the file stays, and so does the note.
    const auto records = tree->status(database_directory_ / "packages");
    if (!records || !S_ISDIR(records->st_mode)) return false;
    const std::optional<json> record = record_read(upload->name);  // damage throws: everything stays
    // A package that had a record when the file was sent has one still, a tombstone at
    // least: without it, the record is away. One that had none, and has none now, never
    // got one (its publish failed, or never came): nothing names the file. Judging takes
    // no write, so a full disk is swept as any other.
    if (!record && upload->recorded) return false;

    const fs::path stored = files_directory(upload->name, upload->version) / upload->file;
    bool removed = false;
    if (record && version_lists(*record, upload->version, upload->file)) {
        // A publish named it without taking the note (an index that keeps none): it stays.
    } else if (const auto status = tree->status(stored); !status) {
        // Gone with its version or its package, or its directories are not there (a mount
        // missing): the note goes only when the files are there to say so.
        const auto files = tree->status(database_directory_ / "files");
        if (!files || !S_ISDIR(files->st_mode)) return false;
    } else if (stored_by(*upload, *status)) {
        removed = tree->remove(stored);
        if (!removed) return false;
        file_directories_prune(*tree, stored);
    }
    // Otherwise something else stands at its name now: not the upload's to remove.
    tree->remove(entry);
    return removed;
}

void package_index::file_directories_prune(const core::filesystem::untrusted_tree& tree,
                                           const fs::path& stored) const noexcept {
    // One that is not empty is no concern of ours.
    try {
        const fs::path files = database_directory_ / "files";
        for (fs::path directory = stored.parent_path(); directory != files && tree.remove(directory);
             directory = directory.parent_path()) {
        }
    } catch (const std::exception&) {
    }
}

std::size_t package_index::remove_unreferenced_files(std::chrono::seconds grace,
                                                     const std::function<bool()>& go_on) const {
    const auto tree = database_tree();
    if (!tree) return 0;
    std::vector<std::string> names;
    try {
        names = tree->names(uploads_directory);
    } catch (const core::filesystem::untrusted_entry_error& error) {
        note_damage(damaged_record(error.path(), error.found() + " stands where the notes of uploads belong"));
        return 0;
    }
    std::size_t removed = 0;
    for (const std::string& name : names) {
        // Temporary files of notes being written are not notes.
        if (!name.ends_with(".json")) continue;
        if (go_on && !go_on()) break;
        // Requests come first: whoever waits for the store gets it before the next upload
        // is judged, so none waits for more than one.
        while (lock_waiters_.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        try {
            if (pending_upload_sweep(database_directory_ / uploads_directory / name, grace)) ++removed;
        } catch (const damaged_record& damage) {
            note_damage(damage);  // what it might name is unknown: everything stays
        } catch (const core::filesystem::untrusted_entry_error& error) {
            note_damage(damaged_record(error.path(), error.found() + " stands where a package file belongs"));
        } catch (const std::exception& error) {
            // The file and its note stay for the next sweep; the others are judged still.
            core::log::journal::emit_if(core::log::journal_level::warn, "Couldn't sweep the upload noted in {}: {}",
                                        (database_directory_ / uploads_directory / name).string(), error.what());
        }
    }
    return removed;
}

std::size_t package_index::remove_abandoned_files(const std::function<bool()>& go_on) const {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(database_directory_, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (it->is_symlink(ignored)) continue;
        if (it->is_directory(ignored)) {
            if (go_on && !go_on()) return 0;
            continue;
        }
        if (!it->is_regular_file(ignored)) continue;
        if (core::filesystem::temporary_writer(it->path().filename().native())) found.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const fs::path& path : found) removed += core::filesystem::abandoned_temporary_remove(path) ? 1 : 0;
    return removed;
}

}  // namespace ze::pm::index
