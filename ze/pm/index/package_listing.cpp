#include "ze/pm/index/package_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "core/text/ascii_case.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/store_lock.hpp"

namespace ze::pm::index {

namespace fs = std::filesystem;

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool by_name(const listed_package& a, const listed_package& b) { return a.name < b.name; }

}  // namespace

std::optional<listed_package> listed_package::of(const fs::path& file, const json& record) {
    if (package_index::tombstone(record)) return std::nullopt;
    listed_package package;
    package.file = file;
    package.name = record["name"].as_string();
    package.owner = record["owner"].as_string();
    for (const json& maintainer : record["maintainers"].as_array()) {
        if (maintainer.is_string()) package.maintainers.push_back(maintainer.as_string());
    }
    package.is_private = record["private"] == json(true);
    const std::string& description = record["description"].as_string();
    package.lowered_name = core::text::ascii_lower(package.name);
    package.lowered_description = core::text::ascii_lower(description);
    const std::string latest = package_index::latest(record);
    if (const json* entry = package_index::version_entry(record, latest, "versions")) {
        for (const json& dependency : (*entry)["dependencies"].as_array()) {
            package.dependencies.push_back(dependency["name"].as_string());
        }
    }
    json::object_t summary{{"name", json(package.name)},
                           {"description", json(description)},
                           {"owner", json(package.owner)},
                           {"latest", json(latest)}};
    if (package.is_private) summary.emplace_back("private", json(true));
    package.summary = json(std::move(summary)).dump(-1);
    return package;
}

bool listed_package::visible(const std::optional<std::string>& account) const {
    if (!is_private) return true;
    return account.has_value() &&
           (owner == *account || std::find(maintainers.begin(), maintainers.end(), *account) != maintainers.end());
}

bool listed_package::matches(std::string_view lowered_query) const {
    return lowered_query.empty() || lowered_name.find(lowered_query) != std::string::npos ||
           lowered_description.find(lowered_query) != std::string::npos;
}

std::size_t listed_package::bytes() const {
    std::size_t total = sizeof *this + file.native().size() + name.size() + owner.size() + lowered_name.size() +
                        lowered_description.size() + summary.size();
    for (const std::string& text : maintainers) total += sizeof text + text.size();
    for (const std::string& text : dependencies) total += sizeof text + text.size();
    return total;
}

bool package_listing::directory_state::operator==(const directory_state& other) const {
    return path.native() == other.path.native() && exists == other.exists && inode == other.inode &&
           same_time(modified, other.modified) && same_time(status_changed, other.status_changed);
}

package_listing::directory_state package_listing::state_of(const fs::path& directory) {
    directory_state state{directory};
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) return state;
    state.exists = true;
    state.inode = status.st_ino;
    state.modified = status.st_mtim;
    state.status_changed = status.st_ctim;
    return state;
}

package_listing::stamp package_listing::restamped(const store_lock& lock) const {
    stamp now{lock.change_tag(), {}};
    now.directories.reserve(kept_stamp_.directories.size());
    for (const directory_state& directory : kept_stamp_.directories) now.directories.push_back(state_of(directory.path));
    return now;
}

bool package_listing::up_to_date(const store_lock& lock) const {
    return kept_ != nullptr && restamped(lock) == kept_stamp_;
}

std::shared_ptr<const package_listing::listing> package_listing::current(const package_index& store,
                                                                         const store_lock& lock) {
    if (up_to_date(lock)) return kept_;
    kept_.reset();
    // Stamped before reading: a change by another tool while the files are read shows as
    // a changed directory next time.
    stamp read_at{lock.change_tag(), {}};
    for (const fs::path& directory : store.package_directories()) read_at.directories.push_back(state_of(directory));

    auto fresh = std::make_shared<listing>();
    for (const fs::path& file : store.package_files()) {
        std::optional<json> record;
        try {
            record = package_index::read(file);
            if (record) package_index::check_record(file, store.package_of(file), *record);
        } catch (const damaged_record& damage) {
            // One damaged record keeps no other package from being listed.
            store.note_damage(damage);
            continue;
        }
        if (!record) continue;
        std::optional<listed_package> package = listed_package::of(file, *record);
        if (!package) continue;
        fresh->summary_bytes += package->summary.size();
        fresh->bytes += package->bytes();
        fresh->packages.push_back(std::move(*package));
    }
    std::stable_sort(fresh->packages.begin(), fresh->packages.end(), by_name);
    if (fresh->bytes <= kept_limit) {
        kept_ = fresh;
        kept_stamp_ = std::move(read_at);
    }
    return fresh;
}

void package_listing::changing(const store_lock& lock) {
    if (!up_to_date(lock)) kept_.reset();
}

void package_listing::changed(const store_lock& lock, const fs::path& file, const json& record) {
    // Only a listing nobody reads from is changed in place.
    if (kept_ == nullptr || kept_.use_count() != 1) {
        kept_.reset();
        return;
    }
    std::vector<listed_package>& packages = kept_->packages;
    std::optional<listed_package> fresh = listed_package::of(file, record);
    const auto same_file = [&](const listed_package& package) { return package.file.native() == file.native(); };
    // The file's entry is found under the record's name, which changes mostly keep.
    auto old = packages.end();
    if (fresh) {
        const auto [first, last] = std::equal_range(packages.begin(), packages.end(), *fresh, by_name);
        if (const auto found = std::find_if(first, last, same_file); found != last) old = found;
    }
    if (old == packages.end()) old = std::find_if(packages.begin(), packages.end(), same_file);
    if (old != packages.end()) {
        kept_->summary_bytes -= old->summary.size();
        kept_->bytes -= old->bytes();
    }
    if (fresh) {
        kept_->summary_bytes += fresh->summary.size();
        kept_->bytes += fresh->bytes();
    }
    if (old != packages.end() && fresh && old->name == fresh->name) {
        *old = std::move(*fresh);
    } else {
        if (old != packages.end()) packages.erase(old);
        if (fresh) {
            packages.insert(std::upper_bound(packages.begin(), packages.end(), *fresh, by_name), std::move(*fresh));
        }
    }
    if (kept_->bytes > kept_limit) {
        kept_.reset();
        return;
    }
    // The write may have made the record's directory (a new scope): it is watched from now on.
    const fs::path directory = file.parent_path();
    if (std::none_of(kept_stamp_.directories.begin(), kept_stamp_.directories.end(),
                     [&](const directory_state& watched) { return watched.path.native() == directory.native(); })) {
        kept_stamp_.directories.push_back({directory});
    }
    kept_stamp_ = restamped(lock);
}

}  // namespace ze::pm::index
