// Publishing a version and the rules of who may publish which number under which name.
// A published number is immutable: once yanked or deleted it never comes back.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/prebuilt_file.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/version_constraint.hpp"
#include "ze/pm/web/repository_address.hpp"

namespace ze::pm::index {

namespace {

using json = package_index::json;

// The stored spelling of the first entry under key that compares equal to the version.
// Byte equality is not enough: 1.0.00, 01.0.0 and 1-0-0 compare equal to 1.0.0, and a
// yanked 1.0.0 published again under one of them would satisfy every "= 1.0.0".
std::optional<std::string> equal_entry(const json& record, std::string_view version, std::string_view key) {
    // A record need not have the key: one without "yanked" simply has no entries to compare.
    for (const json& entry : record[key].as_array()) {
        const std::string& number = entry["version"].as_string();
        // Returns the record's spelling, not the caller's, so a refusal of 1.0.00 says that 1.0.0
        // is already published.
        if (version_constraint::compare(number, version) == 0) return number;
    }
    return std::nullopt;
}

// Accepts 40 or 64 digits, the lengths of a SHA-1 and a SHA-256 in hexadecimal. Abbreviations and
// upper-case digits are refused.
bool full_commit(std::string_view commit) {
    if (commit.size() != 40 && commit.size() != 64) return false;
    for (char c : commit) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A four-digit year gives 20 characters, well inside the buffer. strftime returns the length
// without the terminator, which is what the string is built from.
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(buffer, length);
}

}  // namespace

// Applies the two rules about deleted numbers and returns nothing when neither forbids the
// version. It looks at neither the account nor the published and yanked entries; may_publish does
// that.
std::optional<index_response> package_index::not_above_retired(const json& record, std::string_view name,
                                                               std::string_view version) {
    std::string highest;
    // One pass both looks for an equal number and finds the highest, so the retired list need not
    // be sorted.
    for (const std::string& number : retired(record)) {
        if (version_constraint::compare(number, version) == 0) {
            return failure(409, std::string(name) + " " + number + " was deleted; its number is never published again");
        }
        if (highest.empty() || version_constraint::compare(number, highest) > 0) highest = number;
    }
    // Applies only while the record has no latest version. With 1.0.0 and 2.0.0 retired and
    // nothing published, 1.5.0 is refused and 3.0.0 accepted; once 3.0.0 is there, 1.5.0 is
    // accepted too. A number equal to the highest has already returned above.
    if (!highest.empty() && latest(record).empty() && version_constraint::compare(version, highest) < 0) {
        return failure(409, std::string(name) + " was deleted with every version up to " + highest +
                                ": it is published again only above that, not as " + std::string(version));
    }
    return std::nullopt;
}

// Reads the record without taking the lock itself, so the answer holds only as long as the record
// stays unchanged. Publishing therefore asks the other overload again with the record it read
// under the lock.
std::optional<index_response> package_index::may_publish(std::string_view name, std::string_view version,
                                                         std::string_view account) const {
    return may_publish(record_read(name), name, version, account);
}

// Decides among three cases: a live record, a tombstone and a name without a record. Returning
// nothing means the account may go ahead.
std::optional<index_response> package_index::may_publish(const std::optional<json>& record, std::string_view name,
                                                         std::string_view version, std::string_view account) {
    if (record && !tombstone(*record)) {
        // Comes before the question of who is asking: for a deleted number anyone gets the 409,
        // and only for other numbers does a stranger get the 403.
        if (auto refusal = not_above_retired(*record, name, version)) return refusal;
        if (publishes(*record, account)) {
            if (auto stored = equal_entry(*record, version, "versions")) {
                return failure(409, std::string(name) + " " + *stored +
                                        " is already published; a published version never changes");
            }
            if (auto stored = equal_entry(*record, version, "yanked")) {
                return failure(409,
                               std::string(name) + " " + *stored + " was yanked; its number is never published again");
            }
            return std::nullopt;
        }
        // The owner is named only to an account that can see the package. For others a private
        // name is just taken.
        if (visible(*record, std::string(account))) {
            return failure(403, std::string(name) + " belongs to " + (*record)["owner"].as_string() + ", not to " +
                                    std::string(account));
        }
        return failure(403, "the name " + std::string(name) + " is taken");
    }
    // A deleted name stays with its owner, who is held only to the rule about retired numbers.
    // Maintainers are not considered here.
    if (record) {
        const std::string& owner = (*record)["owner"].as_string();
        if (owner == account) return not_above_retired(*record, name, version);
        if ((*record)["private"] == json(true)) return failure(403, "the name " + std::string(name) + " is taken");
        return failure(403, std::string(name) + " was deleted by " + owner + ", and the name stays theirs");
    }
    // The scope matters only for a name without a record; afterwards the record's owner and
    // maintainers decide.
    if (name.starts_with('@')) {
        // In "@acme/tool" the slash is at 5, so four characters are taken after the @: "acme".
        const std::string_view scope = name.substr(1, name.find('/') - 1);
        if (!scope.empty() && scope != account) {
            return failure(403, "the scope @" + std::string(scope) + " is the account " + std::string(scope) + "'s: " +
                                    std::string(account) + " publishes under @" + std::string(account) + "/");
        }
    }
    return std::nullopt;
}

// Checks everything that depends on the request alone first, then takes the lock, checks the
// record and the stored files, and writes the record once. Each refusal returns before that write,
// so it leaves the record as it was.
index_response package_index::publish(std::string_view name, std::string_view version, std::string_view token,
                                      std::string_view body) {
    // Name and version become parts of paths further down, so their form is settled before
    // anything else, even before the token.
    if (auto refusal = malformed(name, version)) return *refusal;
    const std::optional<std::string> account = account_of(token);
    if (!account) return failure(401, "publishing needs a token: run `pelk login`");

    json parsed;
    try {
        parsed = parse_json(body);
    } catch (const std::exception& e) {
        return failure(400, "the request is not JSON: " + std::string(e.what()));
    }
    const json& request = parsed;  // read only: looking up a key must not add it
    if (!request.is_object()) return failure(400, "the request is not a JSON object");
    // Kept as a pointer because a missing key differs from false: missing leaves the setting as it
    // is, false from the owner is stored.
    const json* is_private = request.find("private");
    if (is_private != nullptr && !is_private->is_bool()) return failure(400, "private is true or false");
    const json* files = request.find("files");
    if (files != nullptr && !files->is_array()) return failure(400, "files is not an array");
    const bool has_files = files != nullptr && !files->as_array().empty();

    // A value that is not a string reads as empty here, so "repository": 5 is refused like a
    // missing repository.
    const std::string repository = request["repository"].as_string();
    const std::string commit = request["commit"].as_string();
    // A version comes either from a repository at a commit or from package files alone. Without a
    // repository a commit is refused even when files are given, and an empty files array counts as
    // none.
    if (repository.empty() && (!has_files || !commit.empty())) {
        return failure(400,
                       "a version needs the repository it is fetched from, or the package files `pelk pack` made of it");
    }
    if (!repository.empty()) {
        // Everyone who reads the record fetches from it: what pelk would refuse to fetch,
        // or credentials shown to all, never get that far.
        if (const std::string why = web::repository_address::refusal(repository); !why.empty()) {
            return failure(400, "the repository address can't be used: " + why);
        }
        if (web::repository_address::without_credentials(repository) != repository) {
            return failure(400, "the repository address holds a user name or password, which the record would show "
                                "to everyone: publish it without them");
        }
    }
    // A version made of files alone has no commit to check; the test above has already refused one
    // that gives it.
    if (!repository.empty() && !full_commit(commit)) {
        return failure(400, "a version needs the full commit it was published at, in lower-case hexadecimal");
    }

    // Dependencies are rebuilt with just name and constraint, so other keys in the request never
    // reach the record. A missing constraint is stored as an empty string.
    json::array_t dependencies;
    if (const json* listed = request.find("dependencies")) {
        if (!listed->is_array()) return failure(400, "dependencies is not an array");
        for (const json& dependency : listed->as_array()) {
            const json& dependency_name = dependency["name"];
            if (!dependency_name.is_string() || dependency_name.as_string().empty()) {
                return failure(400, "a dependency needs a name");
            }
            dependencies.emplace_back(json::object_t{{"name", dependency_name},
                                                     {"constraint", json(dependency["constraint"].as_string())}});
        }
    }

    // Held until the method returns, across reading, checking and writing. Without it two
    // publishes could read the same record, and the later write would drop the other's version.
    const auto lock = changing();
    std::optional<json> record = record_read(name);
    if (auto refusal = may_publish(record, name, version, *account)) return *refusal;

    json::array_t file_entries;
    std::vector<std::string> named_files;
    // Without a tree no file counts as stored, so each one the request names is refused as not
    // sent.
    const auto tree = files != nullptr ? database_tree() : std::nullopt;
    if (files != nullptr) {
        for (const json& element : files->as_array()) {
            const std::string file = element["file"].as_string();
            // The file name must fit this version and the package name without its scope: a file
            // of @alice/zip 1.0 is called zip_1.0_amd64.deb.
            const std::optional<prebuilt_file> kind = prebuilt_file::named(file, package_name::unscoped(name), version);
            // The name check comes first: only such a name is ever looked up on disk.
            const auto stored = kind && tree ? digest_of(*tree, files_directory(name, version) / file) : std::nullopt;
            if (!stored) {
                return failure(400, file + " was not sent for " + std::string(name) + " " + std::string(version) +
                                        ": send it with PUT /" + std::string(name) + "/" + std::string(version) +
                                        "/-/" + file + " first");
            }
            // The digest must match what is stored, so a publish can't name a file other than the
            // one its sender means. An entry without sha256 claims an empty digest and is refused
            // too.
            const std::string& claimed = element["sha256"].as_string();
            if (stored->sha256 != claimed) {
                return failure(400, "the index has " + file + " as SHA-256 " + stored->sha256 + ", not " + claimed);
            }
            named_files.push_back(file);
            // Digest and size are taken from the stored file, format and architecture from its
            // name; nothing else in the request's element is kept.
            file_entries.emplace_back(json::object_t{{"file", json(file)},
                                                     {"format", json(kind->format)},
                                                     {"arch", json(kind->architecture)},
                                                     {"sha256", json(stored->sha256)},
                                                     {"size", json(stored->size)}});
        }
    }

    // The new record has no "deleted" key, which is what makes a tombstone's name live again.
    if (!record || tombstone(*record)) {
        json fresh(json::object_t{{"name", json(name)},
                                  {"description", json("")},
                                  {"owner", json(*account)},
                                  {"versions", json(json::array_t{})}});
        // Only the deleting owner gets past may_publish on a tombstone: the name comes
        // back with the numbers it can never use again, and as private as it was.
        if (record) {
            const json& tombstone = *record;
            if (const json* numbers = tombstone.find("retired")) fresh["retired"] = *numbers;
            if (tombstone["private"] == json(true)) fresh["private"] = json(true);
        }
        // The tombstone is a reference into the old record, so whatever must survive has to be
        // copied before this assignment replaces it.
        record = std::move(fresh);
    }

    json::object_t entry{{"version", json(version)},
                         {"repository", json(repository)},
                         {"revision", json(request["revision"].as_string())},
                         {"commit", json(commit)},
                         {"dependencies", json(std::move(dependencies))}};
    // The files key appears only when there are files, and the time is appended last.
    if (!file_entries.empty()) entry.emplace_back("files", json(std::move(file_entries)));
    entry.emplace_back("published", json(utc_now()));
    (*record)["versions"].push_back(json(entry));

    // A description in the request replaces the old one, and one that is not a string empties it.
    // Without the key the old text stays.
    if (request.find("description") != nullptr) (*record)["description"] = json(request["description"].as_string());
    // Read through a const view, because a lookup on the mutable record may add a missing key.
    // Maintainers get this far too; their "private" is ignored and the publish still succeeds.
    const json& owner = std::as_const(*record)["owner"];
    const bool by_owner = owner.is_string() && owner.as_string() == *account;
    if (is_private != nullptr && by_owner) {
        (*record)["private"] = *is_private;
    }
    record_write(lock, name, *record);
    // The files leave the uploads no publish completed only once the record names them:
    // should the index stop in between, the sweep finds them named, and drops the notes.
    pending_uploads_done(name, version, named_files);

    json::object_t answer{{"name", json(name)}};
    // The record holds its own copy of the entry, so its members can be moved into the answer.
    for (auto& member : entry) answer.push_back(std::move(member));
    return {201, json(std::move(answer)).dump(-1), "application/json", {}};
}

}  // namespace ze::pm::index
