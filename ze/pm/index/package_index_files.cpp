// Package files of versions: sent before the version is published, checked against their
// names, kept under "files", and served back with their digest. What becomes of a file
// whose publish never comes is in package_index_uploads.cpp.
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
#include "core/log/journal.hpp"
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

index_response package_index::upload(std::string_view name, std::string_view version, std::string_view file,
                                     std::string_view token, std::string_view body) {
    if (auto refusal = malformed(name, version)) return *refusal;
    const std::optional<std::string> account = account_of(token);
    if (!account) return failure(401, "sending a package needs a token: run `pelk login`");
    if (body.size() > file_size_limit) {
        return failure(413, std::string(file) + " is " + std::to_string(body.size()) + " bytes; the index takes " +
                                std::to_string(file_size_limit) + " at most");
    }
    const std::optional<prebuilt_file> kind = prebuilt_file::named(file, package_name::unscoped(name), version);
    if (!kind) {
        return failure(400, "'" + std::string(file) +
                                "' is not how `pelk pack` names a deb, rpm or pacman package of " + std::string(name) +
                                " " + std::string(version));
    }
    if (const std::string reason = kind->mismatch(body, package_name::unscoped(name), version); !reason.empty()) {
        return failure(400, std::string(file) + " is not " + std::string(name) + " " + std::string(version) + " for " +
                                kind->architecture + ": " + reason);
    }

    const auto lock = changing();
    const std::optional<json> record = record_read(name);
    if (auto refusal = may_publish(record, name, version, *account)) return *refusal;
    const std::string digest = sha256::of(body);
    const auto tree = database_tree(true);
    const fs::path stored = files_directory(name, version) / std::string(file);
    // Until a publish lists it, the file is the sweep's once its grace is over. It is
    // noted before it is stored, and again once it is: whenever the index stops, a file
    // at its name is named by a note. A note that can't be written refuses the upload.
    const bool recorded = record.has_value();
    pending_upload_note(*tree, name, version, file, recorded, true);
    try {
        // Whatever stands at the name is replaced, never written through; a link in place
        // of a directory on the way is damage.
        tree->replace(stored, body);
    } catch (const core::filesystem::untrusted_entry_error& error) {
        throw damaged_file(error);
    } catch (const std::exception&) {
        // Not stored (a full disk, a read-only database): when nothing stands at the name,
        // nothing of the upload is kept, neither its note nor the directories made for it.
        // A file an earlier upload stored there stays noted, for the sweep.
        try {
            if (!tree->status(stored)) {
                tree->remove(pending_upload_file(name, version, file));
                file_directories_prune(*tree, stored);
            }
        } catch (const std::exception& error) {
            core::log::journal::emit_if(core::log::journal_level::warn, "Couldn't take back the upload of {}: {}",
                                        stored.string(), error.what());
        }
        throw;
    }
    try {
        pending_upload_note(*tree, name, version, file, recorded, false);
    } catch (...) {
        // Not kept without a note of its own: the one written before stays, for the sweep.
        try {
            tree->remove(stored);
        } catch (const std::exception& error) {
            core::log::journal::emit_if(core::log::journal_level::warn, "Couldn't remove {}: {}", stored.string(),
                                        error.what());
        }
        throw;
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
