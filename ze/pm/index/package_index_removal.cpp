// Removing packages and versions. Nothing removed frees a number: removed versions are
// retired, and a removed package leaves a tombstone that keeps its name for its last owner.
// The record is written before the files go, so that a failure in between leaves files
// nobody lists rather than a listed file nobody can download.
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "ze/pm/index/package_index.hpp"

#include "core/compiler/inlining_warnings.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::pm::index {

namespace fs = std::filesystem;

namespace {

using json = package_index::json;

// Removing the files of what was removed is housekeeping: the answer is already decided.
// Nothing is removed through a link on the way.
void remove_quietly(const std::optional<ze::core::filesystem::untrusted_tree>& tree, const fs::path& directory) {
    // Without a tree there is nothing to open safely, so the files are left alone and the caller
    // still answers as decided.
    if (!tree) return;
    // By the time this runs the record is already written. An exception escaping here would turn a
    // removal that took effect into a failure answer, so the files may stay behind while the
    // answer remains a 200.
    try {
        tree->remove_all(directory);
    } catch (const std::exception&) {
    }
}

// Collects the version numbers listed under one key of the record, in the order stored. The record
// is taken as const, so looking up an absent key such as "yanked" yields no entries and does not
// add the key.
std::vector<std::string> numbers_of(const json& record, std::string_view key) {
    std::vector<std::string> numbers;
    for (const json& entry : record[key].as_array()) numbers.push_back(entry["version"].as_string());
    return numbers;
}

}  // namespace

// Joins the names and the count of hidden packages into the text that both refusals put before
// "depends on". With libpng named and one hidden package the result is "libpng, 1 package you
// can't see".
std::string package_index::dependent_packages::text() const {
    std::vector<std::string> parts = named;
    if (unseen == 1) parts.emplace_back("1 package you can't see");
    if (unseen > 1) parts.push_back(std::to_string(unseen) + " packages you can't see");
    return joined(parts);
}

// Finds the listed packages that depend on the named one, leaving out those owned by the given
// account. The requester decides only how a dependent is reported: by name if visible to them,
// otherwise as part of a count. Callers pass the change lock they already hold, so the listing and
// the removal that follows see the same store.
package_index::dependent_packages package_index::dependents(const store_lock& lock, std::string_view name,
                                                            std::string_view account,
                                                            const std::optional<std::string>& requester) const {
    // A dependency may be written without the scope, so removing "@acme/zlib" is also held up by a
    // package that depends on "zlib".
    const std::string_view short_name = package_name::unscoped(name);
    dependent_packages found;
    const auto listed = listing_.current(*this, lock);
    for (const listed_package& package : listed->packages) {
        if (package.owner == account) continue;
        const bool depends = std::any_of(package.dependencies.begin(), package.dependencies.end(),
                                         [&](const std::string& on) { return on == name || on == short_name; });
        if (!depends) continue;
        if (package.visible(requester)) {
            found.named.push_back(package.name);
        } else {
            // A hidden dependent still blocks the removal, but the requester learns only that it
            // exists.
            ++found.unseen;
        }
    }
    std::sort(found.named.begin(), found.named.end());
    return found;
}

// Deletes a whole package for its owner. The checks run from name to token, visibility, ownership
// and dependents, and nothing is written until they have passed. A tombstone then takes the place
// of the record.
index_response package_index::remove_package(std::string_view name, std::string_view token) {
    if (!package_name::valid(name)) return failure(400, "'" + std::string(name) + "' is not a package name");
    const std::optional<std::string> account = account_of(token);
    if (!account) return failure(401, "deleting a package needs a token: run `pelk login`");

    const auto lock = changing();
    const std::optional<json> record = package_read(name);
    // Visibility is tested before ownership: a 403 naming the owner would tell a stranger that a
    // private package exists.
    if (!record || !visible(*record, account)) return failure(404, "no package named " + std::string(name));
    const std::string& owner = (*record)["owner"].as_string();
    if (owner != *account) {
        return failure(403, std::string(name) + " belongs to " + owner + ", not to " + *account +
                                ": only the owner deletes a package");
    }
    // The account is passed twice because it plays both parts here: as owner its own packages do
    // not block, and as requester it decides which names may be told.
    if (const dependent_packages using_it = dependents(lock, name, *account, account); !using_it.empty()) {
        return failure(409,
                       using_it.text() + " depends on " + std::string(name) + ": yank the versions in use instead");
    }

    // The tombstone retires the numbers already retired, then the current ones, then the yanked
    // ones. A package with 1.0.0 retired and 1.1.0 current ends with both, in that order.
    std::vector<std::string> numbers = retired(*record);
    for (const char* key : {"versions", "yanked"}) {
        std::vector<std::string> more = numbers_of(*record, key);
        numbers.insert(numbers.end(), more.begin(), more.end());
    }
    json tombstone(json::object_t{{"name", json(name)},
                                  {"owner", json(*account)},
                                  {"deleted", json(true)},
                                  {"retired", strings(numbers)}});
    if ((*record)["private"] == json(true)) tombstone["private"] = json(true);
    record_write(lock, name, tombstone);
    remove_quietly(database_tree(), database_directory_ / "files" / std::string(name));
    return {200, json(json::object_t{{"name", json(name)}, {"deleted", json(true)}}).dump(-1), "application/json", {}};
}

// Deletes one version, current or yanked, for whoever may publish the package, so a maintainer can
// do it as well as the owner. The record is changed in memory and written once, after every
// refusal has been ruled out.
index_response package_index::remove_version(std::string_view name, std::string_view version,
                                             std::string_view token) {
    if (auto refusal = malformed(name, version)) return *refusal;
    const std::optional<std::string> account = account_of(token);
    if (!account) return failure(401, "deleting a version needs a token: run `pelk login`");

    const auto lock = changing();
    std::optional<json> found = package_read(name);
    if (!found || !visible(*found, account)) return failure(404, "no package named " + std::string(name));
    json& record = *found;
    const json& stored = record;  // reading must not add keys
    if (!publishes(record, *account)) {
        return failure(403, std::string(name) + " belongs to " + stored["owner"].as_string() + ", not to " + *account);
    }
    // The key found here also selects the list that is edited below, so a yanked version is taken
    // out of "yanked" and a current one out of "versions".
    const char* key = version_entry(record, version, "yanked") != nullptr     ? "yanked"
                      : version_entry(record, version, "versions") != nullptr ? "versions"
                                                                               : nullptr;
    if (key == nullptr) return failure(404, std::string(name) + " has no version " + std::string(version));
    // The version is known to exist, so a total of one means it is the only one left. Yanked
    // versions count too: with one current and one yanked version the total is two and either may
    // go.
    if (stored["versions"].as_array().size() + stored["yanked"].as_array().size() == 1) {
        return failure(
            409, std::string(name) + " " + std::string(version) + " is the last version: delete the package instead");
    }
    // The owner's own packages never block; anyone else's that uses the package does,
    // whichever of its versions is deleted.
    if (const dependent_packages using_it = dependents(lock, name, stored["owner"].as_string(), account);
        !using_it.empty()) {
        return failure(409, using_it.text() + " depends on " + std::string(name) + ": yank " + std::string(name) + " " +
                                std::string(version) + " instead");
    }

    json::array_t& list = record[key].as_array();
    std::erase_if(list, [&](const json& entry) { return entry["version"].as_string() == version; });
    // An emptied "yanked" list disappears from the record, whereas "versions" stays as an empty
    // array. The reference to the list is dead once its key is erased and must not be used after
    // this.
    if (list.empty()) {
        record.erase(key);
        if (std::string_view(key) == "versions") record["versions"] = json(json::array_t{});
    }
    // Tags that point at the deleted version go with it, since they would otherwise name a version
    // the record no longer has.
    if (const json* tags = stored.find("tags"); tags != nullptr && tags->is_object()) {
        std::erase_if(record["tags"].as_object(),
                      [&](const json::member_t& tag) { return tag.second.as_string() == version; });
    }
    std::vector<std::string> numbers = retired(record);
    // Retiring the number in the same write that drops the version leaves no moment at which it
    // could be published again.
    numbers.emplace_back(version);
    record["retired"] = strings(numbers);
    record_write(lock, name, record);
    remove_quietly(database_tree(), files_directory(name, version));
    return {200, record.dump(-1), "application/json", {}};
}

}  // namespace ze::pm::index
