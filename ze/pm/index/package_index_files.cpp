// Package files of versions: sent before the version is published, checked against their
// names, kept under "files", and served back with their digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "core/compiler/inlining_warnings.hpp"
#include "core/containers/large_text.hpp"
#include "core/filesystem/atomic_replace.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/prebuilt_file.hpp"
#include "ze/pm/model/sha256.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::pm::index {

namespace fs = std::filesystem;

namespace {

using json = package_index::json;

// A regular file opened for reading, closed at the end of the scope; not open for a path
// that can't be opened or is anything else, error() then saying why: EISDIR for a
// directory, EINVAL for a FIFO, socket or device. Opening never waits (a FIFO would wait
// for a writer, and the index with it). flags: more flags for open, such as O_NOFOLLOW.
class input_file {
public:
    explicit input_file(const fs::path& path, int flags = 0) : path_(path) {
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            error_ = errno;
        } else if (::fstat(fd_, &status_) != 0 || !S_ISREG(status_.st_mode)) {
            error_ = status_.st_mode == 0 ? errno : S_ISDIR(status_.st_mode) ? EISDIR : EINVAL;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~input_file() {
        if (fd_ >= 0) ::close(fd_);
    }
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;

    bool open() const { return fd_ >= 0; }
    int error() const { return error_; }
    // The size the file had when it was opened; 0 for what is not a regular file.
    std::size_t size() const { return S_ISREG(status_.st_mode) ? static_cast<std::size_t>(status_.st_size) : 0; }
    bool regular() const { return S_ISREG(status_.st_mode); }

    // Up to size bytes; 0 at the end. A failed read throws: a partial content must never
    // pass for the whole.
    std::size_t read(char* into, std::size_t size) {
        for (;;) {
            const ssize_t got = ::read(fd_, into, size);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read " + path_.string());
        }
    }

private:
    fs::path path_;
    int fd_ = -1;
    int error_ = 0;
    struct stat status_ {};
};

// The whole content of an open file.
std::string whole(input_file& file) {
    // One byte over the size: a regular file reads short only at its end, so a file that
    // kept its size is read with one call. The listing reads every record on each search.
    std::string bytes;
    core::containers::reserve_large(bytes, file.size() + 1);
    bytes.resize(file.size() + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() + 65536);  // it grew, or is no regular file
        const std::size_t wanted = bytes.size() - filled;
        const std::size_t got = file.read(bytes.data() + filled, wanted);
        filled += got;
        if (got == 0 || (got < wanted && file.regular())) break;
    }
    bytes.resize(filled);
    return bytes;
}

std::string text(std::string_view view) { return std::string(view); }

}  // namespace

fs::path package_index::files_directory(std::string_view name, std::string_view version) const {
    return database_directory_ / "files" / std::string(name) / std::string(version);
}

std::optional<std::string> package_index::bytes_of(const fs::path& path) {
    input_file file(path);
    if (!file.open()) return std::nullopt;
    return whole(file);
}

std::optional<std::string> package_index::existing_bytes_of(const fs::path& path) {
    // A symbolic link is never followed: one that points nowhere would pass for a free name.
    input_file file(path, O_NOFOLLOW);
    if (!file.open()) {
        if (file.error() == ENOENT) return std::nullopt;
        throw std::system_error(file.error(), std::generic_category(), "open " + path.string());
    }
    return whole(file);
}

std::optional<package_index::file_digest> package_index::digest_of(const fs::path& path) {
    input_file file(path);
    if (!file.open()) return std::nullopt;
    constexpr std::size_t piece = 1 << 20;
    const auto buffer = std::make_unique<char[]>(piece);
    sha256 digest;
    file_digest result;
    while (const std::size_t got = file.read(buffer.get(), piece)) {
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

index_response package_index::upload(std::string_view name, std::string_view version, std::string_view file,
                                     std::string_view token, std::string_view body) {
    if (auto refusal = malformed(name, version)) return *refusal;
    const std::optional<std::string> account = account_of(token);
    if (!account) return failure(401, "sending a package needs a token: run `pelk login`");
    if (body.size() > file_size_limit) {
        return failure(413, text(file) + " is " + std::to_string(body.size()) + " bytes; the index takes " +
                                std::to_string(file_size_limit) + " at most");
    }
    const std::optional<prebuilt_file> kind = prebuilt_file::named(file, unscoped(name), version);
    if (!kind) {
        return failure(400, "'" + text(file) + "' is not how `pelk pack` names a deb, rpm or pacman package of " +
                                text(name) + " " + text(version));
    }
    if (const std::string reason = kind->mismatch(body, unscoped(name), version); !reason.empty()) {
        return failure(400, text(file) + " is not " + text(name) + " " + text(version) + " for " +
                                kind->architecture + ": " + reason);
    }

    const auto lock = changing();
    if (auto refusal = may_publish(name, version, *account)) return *refusal;
    const std::string digest = sha256::of(body);
    core::filesystem::atomic_replace(files_directory(name, version) / std::string(file), [body](std::ostream& out) {
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
    });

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
    const std::string unpublished = text(name) + " " + text(version) + " is not published";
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
    if (listed == nullptr) return failure(404, text(name) + " " + text(version) + " has no file " + text(file));
    std::optional<std::string> bytes = bytes_of(files_directory(name, version) / std::string(file));
    if (!bytes) return failure(500, text(file) + " is published but missing from the index's files");
    return {200, std::move(*bytes), "application/octet-stream", {{"x-sha256", (*listed)["sha256"].as_string()}}};
}

}  // namespace ze::pm::index
