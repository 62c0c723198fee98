// Package files of versions: sent before the version is published, checked against their
// names, kept under "files", and served back with their digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include "core/compiler/inlining_warnings.hpp"
#include "core/filesystem/atomic_replace.hpp"
#include "core/filesystem/untrusted_tree.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/prebuilt_file.hpp"
#include "ze/pm/model/sha256.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::pm::index {

namespace fs = std::filesystem;

namespace {

using json = package_index::json;

// Reads up to size bytes; 0 at the end. A failed read throws: a partial content must never
// pass for the whole.
std::size_t read_some(int fd, char* into, std::size_t size, const fs::path& path) {
    for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read " + path.string());
    }
}

// What stands where a package file belongs, for the index's log.
damaged_record damaged_file(const core::filesystem::untrusted_entry_error& error) {
    return damaged_record(error.path(), error.found() + " stands where a package file belongs");
}

}  // namespace

fs::path package_index::files_directory(std::string_view name, std::string_view version) const {
    return database_directory_ / "files" / std::string(name) / std::string(version);
}

std::optional<std::string> package_index::bytes_of(const fs::path& path) {
    std::error_code error;
    const fs::path directory = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (!fs::is_directory(directory, error)) return std::nullopt;
    core::filesystem::untrusted_read read = core::filesystem::untrusted_tree(directory).read(path.filename());
    if (!read) return std::nullopt;
    return std::move(read.bytes);
}

std::optional<package_index::file_digest> package_index::digest_of(const core::filesystem::untrusted_tree& tree,
                                                                 const fs::path& path) {
    core::io::descriptor file;
    try {
        file = tree.open_regular(path);
    } catch (const core::filesystem::untrusted_entry_error& error) {
        throw damaged_file(error);
    }
    if (!file.valid()) return std::nullopt;
    constexpr std::size_t piece = 1 << 20;
    const auto buffer = std::make_unique<char[]>(piece);
    sha256 digest;
    file_digest result;
    while (const std::size_t got = read_some(file.get(), buffer.get(), piece, path)) {
        digest.update(std::string_view(buffer.get(), got));
        result.size += static_cast<std::int64_t>(got);
    }
    result.sha256 = digest.hex();
    return result;
}

std::size_t package_index::remove_abandoned_files() const {
    // Under the exclusive lock no write of the store is under way in any process; the
    // writer's lock on each temporary file keeps the files of any other writer all the
    // same. Process ids would not do: a server that is the first process of its PID
    // namespace has the id that the killed one it follows had.
    const auto lock = changing();
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(database_directory_, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
        if (core::filesystem::temporary_writer(it->path().filename().native())) found.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const fs::path& path : found) removed += core::filesystem::abandoned_temporary_remove(path) ? 1 : 0;
    return removed;
}

namespace {

// When the file was last sent: every upload writes a new file, so its modification time
// is that of its last upload.
std::chrono::system_clock::time_point last_sent(const struct ::stat& status) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// The file names a version entry lists.
std::vector<std::string> listed_files(const json* entry) {
    std::vector<std::string> names;
    if (entry == nullptr) return names;
    for (const json& element : (*entry)["files"].as_array()) names.push_back(element["file"].as_string());
    return names;
}

}  // namespace

std::size_t package_index::remove_unreferenced_files(std::chrono::seconds grace) const {
    const auto lock = changing();
    const auto tree = database_tree();
    if (!tree) return 0;
    const fs::path files = database_directory_ / "files";
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    // Only what an upload can have made is looked at: a valid name and version, and a file
    // named as `pelk pack` names a package of them. The rest is not the index's to remove.
    const auto sweep_package = [&](const std::string& name) {
        std::optional<json> record;
        try {
            record = package_read(name);
        } catch (const damaged_record& damage) {
            note_damage(damage);  // what it names is unknown: everything stays
            return;
        }
        const fs::path package = files / name;
        for (const std::string& version : tree->names(package)) {
            if (!version_valid(version)) continue;
            std::vector<std::string> named;
            if (record) {
                const json* entry = version_entry(*record, version, "versions");
                if (entry == nullptr) entry = version_entry(*record, version, "yanked");
                named = listed_files(entry);
            }
            const fs::path directory = package / version;
            for (const std::string& file : tree->names(directory)) {
                if (!prebuilt_file::named(file, unscoped(name), version)) continue;
                if (std::find(named.begin(), named.end(), file) != named.end()) continue;
                const auto status = tree->status(directory / file);
                if (!status || now - last_sent(*status) < grace) continue;
                if (tree->remove(directory / file)) ++removed;
            }
            tree->remove(directory);  // only when that left it empty
        }
        tree->remove(package);
    };
    // A link or a file where a directory belongs is damage: what is below it stays.
    const auto guarded = [&](const auto& work) {
        try {
            work();
        } catch (const core::filesystem::untrusted_entry_error& error) {
            note_damage(damaged_file(error));
        }
    };
    guarded([&] {
        for (const std::string& first : tree->names(files)) {
            if (!first.starts_with('@')) {
                if (name_valid(first)) guarded([&] { sweep_package(first); });
                continue;
            }
            guarded([&] {
                for (const std::string& second : tree->names(files / first)) {
                    const std::string name = first + "/" + second;
                    if (name_valid(name)) guarded([&] { sweep_package(name); });
                }
                tree->remove(files / first);
            });
        }
    });
    return removed;
}

index_response package_index::upload(std::string_view name, std::string_view version, std::string_view file,
                                     std::string_view token, std::string_view body) {
    if (auto refusal = malformed(name, version)) return *refusal;
    const std::optional<std::string> account = account_of(token);
    if (!account) return failure(401, "sending a package needs a token: run `pelk login`");
    if (body.size() > file_size_limit) {
        return failure(413, std::string(file) + " is " + std::to_string(body.size()) + " bytes; the index takes " +
                                std::to_string(file_size_limit) + " at most");
    }
    const std::optional<prebuilt_file> kind = prebuilt_file::named(file, unscoped(name), version);
    if (!kind) {
        return failure(400, "'" + std::string(file) +
                                "' is not how `pelk pack` names a deb, rpm or pacman package of " + std::string(name) +
                                " " + std::string(version));
    }
    if (const std::string reason = kind->mismatch(body, unscoped(name), version); !reason.empty()) {
        return failure(400, std::string(file) + " is not " + std::string(name) + " " + std::string(version) + " for " +
                                kind->architecture + ": " + reason);
    }

    const auto lock = changing();
    if (auto refusal = may_publish(name, version, *account)) return *refusal;
    const std::string digest = sha256::of(body);
    try {
        // Whatever stands at the name is replaced, never written through; a link in place
        // of a directory on the way is damage.
        database_tree(true)->replace(files_directory(name, version) / std::string(file), body);
    } catch (const core::filesystem::untrusted_entry_error& error) {
        throw damaged_file(error);
    }

    const json answer(json::object_t{{"file", json(file)},
                                     {"format", json(kind->format)},
                                     {"arch", json(kind->architecture)},
                                     {"sha256", json(digest)},
                                     {"size", json(static_cast<std::int64_t>(body.size()))}});
    return {201, answer.dump(-1), "application/json", {}};
}

index_response package_index::download(std::string_view name, std::string_view version, std::string_view file,
                                       const std::optional<std::string>& account) const {
    if (auto refusal = malformed(name, version)) return *refusal;
    const auto lock = reading();
    const std::optional<json> record = package_read(name);
    const std::string unpublished = std::string(name) + " " + std::string(version) + " is not published";
    if (!record || !visible(*record, account)) return failure(404, unpublished);
    const json* entry = version_entry(*record, version, "versions");
    if (entry == nullptr) entry = version_entry(*record, version, "yanked");
    if (entry == nullptr) return failure(404, unpublished);

    const json* listed = nullptr;
    for (const json& element : (*entry)["files"].as_array()) {
        if (element["file"].as_string() == file) {
            listed = &element;
            break;
        }
    }
    if (listed == nullptr) {
        return failure(404, std::string(name) + " " + std::string(version) + " has no file " + std::string(file));
    }
    const auto tree = database_tree();
    core::filesystem::untrusted_read stored;
    if (tree) stored = tree->read(files_directory(name, version) / std::string(file));
    if (stored.found == core::filesystem::untrusted_read::state::damaged) {
        throw damaged_record(files_directory(name, version) / std::string(file),
                             stored.damage + " stands where a package file belongs");
    }
    if (!stored) return failure(500, std::string(file) + " is published but missing from the index's files");
    return {200, std::move(stored.bytes), "application/octet-stream",
            {{"x-sha256", (*listed)["sha256"].as_string()}}};
}

}  // namespace ze::pm::index
