// The store itself: construction, the version rule, package records and answers.
#include "ze/pm/index/package_index.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/compiler/inlining_warnings.hpp"
#include "core/filesystem/atomic_replace.hpp"
#include "core/log/journal.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/version_constraint.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::pm::index {

namespace fs = std::filesystem;

namespace {

}  // namespace

// Works in two halves: the part that stat can reach goes through realpath, the rest is appended
// name by name. With "/srv/link" pointing to "/data/x" and no "new" there yet,
// "/srv/link/../db/new" is probed up to "/srv/link/../db", which resolves to "/data/db", and the
// result is "/data/db/new".
fs::path package_index::database_root(const fs::path& directory) {
    // Links are followed where they stand, as the kernel does: "link/../db" is the "db"
    // beside what "link" points to, never the one beside "link". The longest leading part
    // that is there is resolved by the kernel itself (std::filesystem's canonical forms
    // drop each ".." with the name before it first); only the part that is not there yet
    // is read by its letters.
    const fs::path given = fs::absolute(directory);
    // The longest leading part that stat reached; it stays empty when not even the root could be
    // looked at. The iterator outlives the loop because the last step goes on from the first name
    // that was not reached.
    fs::path found;
    auto part = given.begin();
    for (fs::path probe; part != given.end(); ++part) {
        probe /= *part;
        struct stat status {};
        // Any failure ends the walk, not only a missing name: a directory that may not be searched
        // stops it too, and what follows is then read by its letters.
        if (::stat(probe.c_str(), &status) != 0) break;
        found = probe;
    }
    fs::path root;
    if (!found.empty()) {
        // Given no buffer, realpath allocates the result with malloc, so it is copied into the
        // path and released with free.
        if (char* resolved = ::realpath(found.c_str(), nullptr)) {
            root = resolved;
            std::free(resolved);
        } else {
            root = given;  // gone meanwhile: read by its letters, as a whole
            part = given.end();
        }
    }
    for (; part != given.end(); ++part) root /= *part;
    root = root.lexically_normal();
    // A missing directory given as "/srv/db/" still ends in a separator after normalizing, and
    // would compare unequal to "/srv/db". Taking the parent drops only that separator; "/" has no
    // relative part and stays as it is.
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    return root;
}

package_index::package_index(const fs::path& database_directory, std::string_view public_address)
    : database_directory_(database_root(database_directory)) {
    std::string_view prefix = public_address;
    if (const std::size_t scheme = public_address.find("://"); scheme != std::string_view::npos) {
        // The search starts behind the three characters of "://", otherwise it would stop at the
        // slashes of the scheme and take the host for a path.
        const std::size_t path = public_address.find('/', scheme + 3);
        prefix = path == std::string_view::npos ? std::string_view() : public_address.substr(path);
    }
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    route_prefix_ = std::string(prefix);
}

// Since a version becomes a directory name, the character set matters beyond looks: "/" is not in
// it, and the rule for the first character turns away "." and "..". The ranges are compared by
// hand, so the locale has no say.
bool package_index::version_valid(std::string_view version) noexcept {
    auto letter_or_digit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The test for empty has to come first, because front() on an empty view is undefined.
    if (version.empty() || version.size() > 64 || !letter_or_digit(version.front())) return false;
    for (char c : version) {
        if (!letter_or_digit(c) && c != '+' && c != '-' && c != '.' && c != '_' && c != '~') return false;
    }
    return true;
}

// An engaged result is the finished 400 answer for the caller to return; nothing means go on. The
// name is judged first, so a request with both parts wrong hears only about the name.
std::optional<index_response> package_index::malformed(std::string_view name, std::string_view version) {
    if (!package_name::valid(name)) return failure(400, "'" + std::string(name) + "' is not a package name");
    if (!version_valid(version)) return failure(400, "'" + std::string(version) + "' is not a version");
    return std::nullopt;
}

// A scoped name brings its own separator: "@a/b" becomes "packages/@a/b.json", and "b" becomes
// "packages/b.json". package_of reverses this, so the two must change together.
fs::path package_index::package_file(std::string_view name) const {
    return database_directory_ / "packages" / (std::string(name) + ".json");
}

// The path is kept beside the text so that internal_failure can tell which package is meant, and
// note_damage can look at the file, without taking what() apart.
damaged_record::damaged_record(const fs::path& path, const std::string& complaint)
    : std::runtime_error(path.string() + ": " + complaint), path_(path) {}

// Works on the path alone, without touching the disk: directly under "packages" the stem is the
// whole name, anywhere else the parent directory's name is put before it as the scope.
std::string package_index::package_of(const fs::path& file) const {
    const fs::path directory = file.parent_path();
    std::string name = file.stem().string();
    if (directory != database_directory_ / "packages") name = directory.filename().string() + "/" + name;
    return name;
}

// Without create, an absent database is an ordinary state that readers treat as an empty index.
// With create, the result is always engaged or an exception leaves, which is why record_write
// dereferences it unchecked.
std::optional<core::filesystem::untrusted_tree> package_index::database_tree(bool create) const {
    if (!create) {
        std::error_code error;
        if (!fs::is_directory(database_directory_, error)) return std::nullopt;
    }
    return core::filesystem::untrusted_tree(database_directory_, create);
}

std::optional<package_index::json> package_index::read(const fs::path& path) {
    std::error_code error;
    // A bare file name has an empty parent path, which stands for the current directory. A parent
    // that is not there means no file either, so this is answered as missing before a tree is
    // opened.
    if (!fs::is_directory(path.parent_path().empty() ? "." : path.parent_path(), error)) return std::nullopt;
    return read(core::filesystem::untrusted_tree(path.parent_path().empty() ? "." : path.parent_path()),
                path.filename());
}

std::optional<package_index::json> package_index::read(const core::filesystem::untrusted_tree& tree,
                                                       const fs::path& path) {
    core::filesystem::untrusted_read text = tree.read(path);
    // Complaints carry the full path, because note_damage looks the file up again by it and uses
    // it as its key; a path relative to the tree would be sought in the current directory.
    const fs::path shown = path.is_absolute() ? path : tree.root() / path;
    // Missing must be told apart before the general failure test below, which turns whatever else
    // went wrong into damage.
    if (text.found == core::filesystem::untrusted_read::state::missing) return std::nullopt;
    if (!text) throw damaged_record(shown, text.damage + " stands where a record belongs");
    try {
        return parse_json(text.bytes);
    } catch (const std::exception& e) {
        throw damaged_record(shown, e.what());
    }
}

// The name inside must match the one the file stands for, so a record copied to another package's
// place is reported as damage instead of being served under the wrong name.
void package_index::check_record(const fs::path& file, std::string_view name, const json& record) {
    if (!record.is_object()) throw damaged_record(file, "the record is not a JSON object");
    const json* named = record.find("name");
    if (named == nullptr || !named->is_string() || named->as_string() != name) {
        throw damaged_record(file, "the record does not name " + std::string(name));
    }
}

// Only a literal true marks a tombstone; a record without "deleted", or with false there, is live.
bool package_index::tombstone(const json& record) noexcept {
    const json* deleted = record.find("deleted");
    return deleted != nullptr && *deleted == json(true);
}

std::optional<package_index::json> package_index::record_read(std::string_view name) const {
    const fs::path file = package_file(name);
    const auto tree = database_tree();
    if (!tree) return std::nullopt;
    std::optional<json> record = read(*tree, file);
    if (record) check_record(file, name, *record);
    return record;
}

// A deleted package and one that never had a record look the same here. A caller that must tell
// them apart needs record_read.
std::optional<package_index::json> package_index::package_read(std::string_view name) const {
    std::optional<json> record = record_read(name);
    if (record && tombstone(*record)) return std::nullopt;
    return record;
}

namespace {

// The writer holds the text by reference, so the caller's string must outlive it; each caller
// therefore declares the string before the replacing call. The record is turned into text here,
// before any file is touched, so a failure to do so leaves the old file alone.
core::filesystem::writer_function document_writer(const package_index::json& document, std::string& text) {
    text = document.dump(2);
    text.push_back('\n');
    return [&text](std::ostream& out) { out.write(text.data(), static_cast<std::streamsize>(text.size())); };
}

}  // namespace

void package_index::write(const fs::path& path, const json& record) {
    std::string text;
    core::filesystem::atomic_replace(path, document_writer(record, text));
}

void package_index::write(const fs::path& path, const json& record, fs::perms mode) {
    std::string text;
    core::filesystem::atomic_replace(path, document_writer(record, text), mode);
}

void package_index::record_write(const store_lock& lock, std::string_view name, const json& record) {
    // The listing and the lock are told before the file is replaced, and the listing gets the new
    // record only after the replacement succeeded. An exception in between skips that last step,
    // so a record whose write failed is not handed over as current.
    listing_.changing(lock);
    lock.mark_change();
    const fs::path path = package_file(name);
    std::string text;
    try {
        database_tree(true)->replace(path, document_writer(record, text));
    } catch (const core::filesystem::untrusted_entry_error& error) {
        // A scope that is a link: the record is never written where it points.
        throw damaged_record(error.path(), error.found() + " stands where a directory of records belongs");
    }
    listing_.changed(lock, path, record);
}

std::vector<fs::path> package_index::package_directories() const {
    const fs::path packages = database_directory_ / "packages";
    // "packages" must stay the first element: package_files recognizes it by its position.
    std::vector<fs::path> directories{packages};
    const auto tree = database_tree();
    if (!tree) return directories;
    try {
        for (const std::string& name : tree->names("packages")) {
            if (!name.starts_with('@')) continue;
            // No status means the entry went away after it was listed; it is passed over without a
            // note, as nothing is damaged.
            const auto status = tree->status(packages / name);
            if (status && S_ISDIR(status->st_mode)) {
                directories.push_back(packages / name);
            } else if (status) {
                // Its records are read by no one: a read through it is damage, each time.
                note_damage(damaged_record(packages / name, "a scope that is no directory of the index's own"));
            }
        }
    } catch (const core::filesystem::untrusted_entry_error& error) {
        // Noted, not thrown: the directories gathered so far are still returned, so one bad entry
        // does not stop a listing.
        note_damage(damaged_record(error.path(), error.found() + " stands where the records belong"));
    }
    return directories;
}

std::vector<fs::path> package_index::package_files() const {
    std::vector<fs::path> files;
    const std::vector<fs::path> directories = package_directories();
    const auto tree = database_tree();
    if (!tree) return files;
    for (const fs::path& directory : directories) {
        // A name with "@" in "packages" is a scope, listed as a directory of its own.
        const bool scopes = directory == directories.front();
        std::vector<std::string> names;
        try {
            names = tree->names(directory);
        } catch (const core::filesystem::untrusted_entry_error&) {
            continue;  // replaced by a link since: noted the next time it is listed
        }
        for (const std::string& name : names) {
            // The size test leaves out a file called just ".json", which would stand for a package
            // with an empty name. In "packages" itself "@x.json" is skipped as a scope, while
            // inside a scope directory such a name is taken.
            if (name.ends_with(".json") && name.size() > 5 && !(scopes && name.starts_with('@'))) {
                files.push_back(directory / name);
            }
        }
    }
    return files;
}

std::vector<std::string> package_index::retired(const json& record) {
    std::vector<std::string> numbers;
    for (const json& number : record["retired"].as_array()) {
        // An element that is not a string is passed over instead of failing the whole record.
        if (number.is_string()) numbers.push_back(number.as_string());
    }
    return numbers;
}

// The result points into the record, so it is valid only while that record lives and is not
// changed. Numbers are compared as text: "1.0" does not find an entry "1.0.0".
const package_index::json* package_index::version_entry(const json& record, std::string_view version,
                                                        std::string_view key) {
    for (const json& entry : record[key].as_array()) {
        if (entry["version"].as_string() == version) return &entry;
    }
    return nullptr;
}

// The owner and the maintainers count alike here; a caller that wants the owner alone has to
// compare that field itself.
bool package_index::publishes(const json& record, std::string_view account) {
    if (record["owner"].as_string() == account) return true;
    for (const json& maintainer : record["maintainers"].as_array()) {
        if (maintainer.is_string() && maintainer.as_string() == account) return true;
    }
    return false;
}

// Only a literal true under "private" restricts a record. Then a request without an account is
// turned down before publishes is asked, so the account is never dereferenced when empty.
bool package_index::visible(const json& record, const std::optional<std::string>& account) {
    if (!record.is_object() || !(record["private"] == json(true))) return true;
    return account.has_value() && publishes(record, *account);
}

std::string package_index::latest(const json& record) {
    std::string best;
    for (const json& entry : record["versions"].as_array()) {
        const std::string& candidate = entry["version"].as_string();
        // The empty string marks that nothing was chosen yet, so the first entry is taken without
        // a comparison. The strict comparison keeps the earlier of two equal versions.
        if (best.empty() || version_constraint::compare(candidate, best) > 0) best = candidate;
    }
    return best;
}

package_index::json package_index::strings(const std::vector<std::string>& list) {
    json::array_t array;
    array.reserve(list.size());
    for (const std::string& text : list) array.emplace_back(text);
    return json(std::move(array));
}

index_response package_index::failure(int status, std::string_view message) {
    // The message passes through the JSON type, so a quote or backslash in a rejected name that
    // malformed repeats is escaped and the body stays valid JSON.
    json body(json::object_t{{"error", json(message)}});
    return {status, body.dump(-1), "application/json", {}};
}

index_response package_index::internal_failure(const std::exception& error, std::string_view method,
                                               std::string_view target) const {
    if (const auto* damage = dynamic_cast<const damaged_record*>(&error)) {
        note_damage(*damage);
        const fs::path& path = damage->path();
        const fs::path packages = database_directory_ / "packages";
        std::string what = "a file of the index";
        // The two tests match the two places of a record: "packages/b.json" by its parent and
        // "packages/@a/b.json" by its grandparent. A damaged file elsewhere keeps the general
        // wording, unless it is the accounts file.
        if (path.parent_path() == packages || path.parent_path().parent_path() == packages) {
            what = "the record of " + package_of(path);
        } else if (path == accounts_file()) {
            what = "the index's accounts file";
        }
        return failure(500, what + " is damaged; the index's operator finds more in its log");
    }
    core::log::journal::emit_if(core::log::journal_level::warn, "{} {} failed: {}", method, target, error.what());
    // What passes once the operator acts is said, and nothing else of the server: the
    // paths and the rest stay in the log.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_code code = system->code();
        // An error number means an errno value only in these two categories; the same number in
        // another category could stand for something unrelated.
        const bool errno_value = code.category() == std::generic_category() || code.category() == std::system_category();
        if (errno_value && (code.value() == ENOSPC || code.value() == EDQUOT)) {
            return failure(500, "the index is out of space: try again later");
        }
        if (errno_value && code.value() == EROFS) return failure(500, "the index's database is read-only: try again later");
    }
    return failure(500, "the index failed to answer; its operator finds why in its log");
}

void package_index::note_damage(const damaged_record& damage) const {
    // The default size of -1 fits no real file, so a file that can't be looked at is never taken
    // for one seen before.
    file_look look;
    // lstat looks at the entry itself: when a link stands in the record's place, the link is what
    // is remembered, not its target.
    if (struct stat status {}; ::lstat(damage.path().c_str(), &status) == 0) {
        look = {static_cast<std::uint64_t>(status.st_ino), static_cast<std::int64_t>(status.st_size),
                status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec,
                status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec};
    }
    {
        const std::lock_guard guard(damage_mutex_);
        // The first meeting adds the entry and logs. The same look again returns silently, and a
        // different one, even if only the change time moved, is stored and logged anew. The lock
        // ends with this block, so the journal is written without holding it.
        auto [entry, added] = damage_noted_.try_emplace(damage.path().string(), look);
        if (!added && entry->second == look) return;
        entry->second = look;
    }
    core::log::journal::emit_if(core::log::journal_level::warn,
                                "Damaged record {}; it is left out of listings until it is mended", damage.what());
}

std::string package_index::joined(const std::vector<std::string>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ", ";
        text += list[i];
    }
    return text;
}

}  // namespace ze::pm::index
