#include "ze/pm/packages/archive_package_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <ostream>
#include <system_error>

#include "core/filesystem/atomic_replace.hpp"
#include "core/filesystem/file_read.hpp"
#include "core/io/descriptor.hpp"
#include "core/process/interruption.hpp"
#include "ze/pm/dependency_descriptor.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/package_name.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/packages/native_package_support.hpp"
#include "ze/pm/packages/tar_archive.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using core::serialization::ordered_json;

constexpr char metadata_member[] = ".pelk-package.json";
// Far more than the metadata of any package: the bound it is read with.
constexpr std::size_t metadata_limit = std::size_t{4} << 20;

std::string text_of(const ordered_json& json, std::string_view key, std::string fallback = {}) {
    const ordered_json* value = json.find(key);
    return value && value->is_string() ? value->as_string() : fallback;
}

std::vector<std::string> texts_of(const ordered_json& json, std::string_view key) {
    std::vector<std::string> texts;
    const ordered_json* value = json.find(key);
    if (!value || !value->is_array()) return texts;
    for (const auto& element : value->as_array()) texts.push_back(element.is_string() ? element.as_string() : std::string());
    return texts;
}

fs::path relative_prefix(const std::string& prefix) { return fs::path(prefix).relative_path(); }

fs::path record_path(const install_location& location, const std::string& name) {
    return archive_package_manager::database_directory(location) / (name + ".json");
}

bool starts_with_directory(std::string_view path, const std::string& directory) {
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

archive_package_manager::record read_record(const fs::path& path) {
    return archive_package_manager::record_from_json(parse_json(tar_archive::read(path)));
}

// The prefix as a path below the root, in generic form: "" for "/", "usr/local" for
// "/usr/local/".
std::string prefix_below_root(const std::string& prefix) {
    std::string relative = fs::path(prefix).lexically_normal().relative_path().generic_string();
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    return relative;
}

// A relative path of plain names: no root, no "." or ".." (so no way out of a base by text).
bool plain_relative(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    for (const auto& component : fs::path(path))
        if (component == "." || component == ".." || component.empty()) return false;
    return true;
}

// Whether `path` is `base` itself or lies below it; everything lies below "".
bool at_or_below(const std::string& path, const std::string& base) {
    return base.empty() || path == base || starts_with_directory(path, base);
}

// The part of a path that at_or_below accepted below its base: "" for the base itself.
fs::path path_below(const std::string& path, const std::string& base) {
    if (base.empty()) return path;
    return path == base ? fs::path() : fs::path(path.substr(base.size() + 1));
}

// A record as it applies to the prefix it was found under. Records name paths relative to
// the root, and everything an install writes lies below its prefix; a prefix copied or
// moved keeps records naming the prefix they were written under, so those names move with
// it. Anything else a record names is damage: refused, with the record's path, before
// anything is removed through it.
archive_package_manager::record record_at(const install_location& location, const fs::path& path) {
    archive_package_manager::record r = read_record(path);
    const std::string written = prefix_below_root(r.metadata.prefix);
    const std::string here = prefix_below_root(location.prefix);
    const auto damaged = [&](const std::string& name) {
        return runtime_exception("The install record {} is damaged: it names '{}', which is not below its prefix {}", path,
                                 name, location.prefix);
    };
    const auto moved = [&](const std::string& name) {
        if (written == here) return name;
        const std::string below = path_below(name, written).generic_string();
        return here.empty() ? below : below.empty() ? here : here + "/" + below;
    };
    std::vector<std::string> files;
    for (const auto& file : r.files) {
        if (!plain_relative(file) || file == written || !at_or_below(file, written)) throw damaged(file);
        files.push_back(moved(file));
    }
    std::vector<std::string> directories;
    for (const auto& directory : r.directories) {
        if (!plain_relative(directory)) throw damaged(directory);
        if (at_or_below(directory, written)) {
            directories.push_back(moved(directory));
        } else if (starts_with_directory(written, directory)) {
            // Made on the way to the prefix: the prefix's own business where it now lies.
            if (written == here) directories.push_back(directory);
        } else {
            throw damaged(directory);
        }
    }
    r.files = std::move(files);
    r.directories = std::move(directories);
    r.metadata.prefix = location.prefix;
    return r;
}

void write_record(const fs::path& path, const archive_package_manager::record& r) {
    const std::string text = archive_package_manager::record_to_json(r).dump(2) + "\n";
    core::filesystem::atomic_replace(path, [&text](std::ostream& out) { out << text; });
}

// A relative path without ".." that no symbolic link on the way leads out of the root.
// The links are those on disk now, so this is asked again right before each write.
bool stays_inside(const fs::path& root, const fs::path& relative) {
    if (relative.has_root_path()) return false;
    for (const auto& component : relative)
        if (component == "..") return false;
    std::error_code error;
    const fs::path base = fs::weakly_canonical(root, error);
    if (error) return false;
    const fs::path resolved = fs::weakly_canonical(root / relative, error);
    if (error) return false;
    auto [mismatch, unused] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    (void)unused;
    // A trailing empty component of the base ("/" ends in one) is no real component.
    return mismatch == base.end() || (std::next(mismatch) == base.end() && mismatch->empty());
}

// Whether a link placed in the directory `place` (relative to the root, links on the
// way already resolved) with this target points inside the root: a relative target
// whose ".." never climbs above the top.
bool link_target_inside(const fs::path& place_directory, const std::string& target) {
    const fs::path link_target(target);
    if (target.empty() || link_target.has_root_path()) return false;
    std::vector<std::string> place;
    for (const auto& component : place_directory)
        if (!component.empty() && component != ".") place.push_back(component.string());
    for (const auto& component : link_target) {
        const std::string part = component.string();
        if (part == "..") {
            if (place.empty()) return false;
            place.pop_back();
        } else if (!part.empty() && part != ".") {
            place.push_back(part);
        }
    }
    return true;
}

// The links the root will hold once an install is done: the archive's own, and those on
// disk that stay (a previous version's links go before the new one is written). Paths are
// relative to the root in generic form.
class planned_links {
public:
    planned_links(const fs::path& root, std::map<std::string, std::string> archive, std::set<std::string> leaving)
        : root_(root), archive_(std::move(archive)), leaving_(std::move(leaving)) {}

    // Where the path leads from the directory `place` (components below the root, links
    // resolved), every link on the way followed, the last one too when asked: nothing
    // when the way leaves the root at any step, is absolute, or takes too many links to
    // trust (a loop).
    std::optional<std::vector<std::string>> resolve(std::vector<std::string> place, const std::string& path,
                                                    bool follow_last = true) const {
        if (path.empty() || path.front() == '/') return std::nullopt;
        std::deque<std::string> pending = components_of(path);
        int links_followed = 0;
        while (!pending.empty()) {
            std::string part = std::move(pending.front());
            pending.pop_front();
            if (part == "..") {
                if (place.empty()) return std::nullopt;
                place.pop_back();
                continue;
            }
            place.push_back(std::move(part));
            if (pending.empty() && !follow_last) break;
            const std::optional<std::string> target = link_at(place);
            if (!target) continue;
            if (++links_followed > 40 || target->empty() || target->front() == '/') return std::nullopt;
            place.pop_back();
            std::deque<std::string> expanded = components_of(*target);
            pending.insert(pending.begin(), expanded.begin(), expanded.end());
        }
        return place;
    }

private:
    static std::deque<std::string> components_of(const std::string& path) {
        std::deque<std::string> parts;
        for (const auto& component : fs::path(path))
            if (!component.empty() && component != "." && component != "/") parts.push_back(component.string());
        return parts;
    }

    std::optional<std::string> link_at(const std::vector<std::string>& place) const {
        std::string relative;
        for (const auto& part : place) relative += (relative.empty() ? "" : "/") + part;
        if (const auto found = archive_.find(relative); found != archive_.end()) return found->second;
        if (leaving_.count(relative)) return std::nullopt;
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(root_ / relative, error))) return std::nullopt;
        fs::path target = fs::read_symlink(root_ / relative, error);
        if (error) return std::string("/");  // unreadable: trusted no more than an absolute one
        return target.string();
    }

    const fs::path& root_;
    std::map<std::string, std::string> archive_;
    std::set<std::string> leaving_;
};

// The names of the record files of the location's database, ascending; a scoped package's
// record lies in its scope's folder ("@scope/name.json"). Temporary files of a replacement
// in progress end in ".tmp.<pid>" and so are no records.
std::vector<std::string> record_names(const install_location& location) {
    std::vector<std::string> names;
    const fs::path directory = archive_package_manager::database_directory(location);
    std::error_code ignored;
    if (!fs::is_directory(directory, ignored)) return names;
    for (const auto& item : fs::directory_iterator(directory)) {
        const std::string file_name = item.path().filename().string();
        if (item.path().extension() == ".json") {
            names.push_back(item.path().stem().string());
        } else if (file_name.front() == '@' && item.is_directory(ignored) && !item.is_symlink(ignored)) {
            for (const auto& scoped : fs::directory_iterator(item.path()))
                if (scoped.path().extension() == ".json") names.push_back(file_name + "/" + scoped.path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A scope's folder goes with the last record inside it.
void scope_folder_remove_if_empty(const install_location& location, const std::string& package_name) {
    if (package_name.find('/') == std::string::npos) return;
    std::error_code not_empty;
    fs::remove(record_path(location, package_name).parent_path(), not_empty);
}

// The directory relative to the root that root/relative is on disk, links resolved;
// only asked of paths that stays_inside accepted.
fs::path resolved_inside(const fs::path& root, const fs::path& relative) {
    return fs::weakly_canonical(root / relative).lexically_relative(fs::weakly_canonical(root));
}

bool prefix_acceptable(const std::string& prefix) {
    const fs::path path(prefix);
    if (!path.has_root_directory()) return false;
    for (const auto& component : path)
        if (component == "..") return false;
    return true;
}

// Whether the open file holds exactly the member's bytes of the package, compared a block
// at a time.
bool same_bytes(int package, const tar_archive::member& member, int file) {
    constexpr std::size_t block = std::size_t{1} << 16;
    std::string ours(block, '\0');
    std::string theirs(block, '\0');
    for (std::uint64_t at = 0; at < member.size;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(block, member.size - at));
        tar_archive::read_at(package, member.offset + at, count, ours.data());
        tar_archive::read_at(file, at, count, theirs.data());
        if (std::memcmp(ours.data(), theirs.data(), count) != 0) return false;
        at += count;
    }
    return true;
}

// The previous version's regular files that the archive holds again with the same bytes
// and mode: nothing about them changes.
std::set<std::string> unchanged_files(const fs::path& root, const archive_package_manager::record& previous,
                                      int package, const std::vector<tar_archive::member>& members) {
    const std::set<std::string> owned(previous.files.begin(), previous.files.end());
    std::set<std::string> unchanged;
    for (const auto& member : members) {
        if (member.e.type != tar_archive::entry::kind::file || !owned.count(member.e.path)) continue;
        // Only through directories that are really there: never a file reached by a link.
        if (!stays_inside(root, fs::path(member.e.path).parent_path())) continue;
        const fs::path path = root / member.e.path;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (error || !fs::is_regular_file(status) || fs::file_size(path, error) != member.size || error ||
            (status.permissions() & fs::perms::mask) != static_cast<fs::perms>(member.e.mode & 07777))
            continue;
        const core::io::descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        try {
            if (file.valid() && same_bytes(package, member, file.get())) unchanged.insert(member.e.path);
        } catch (const std::exception&) {
            // Unreadable, or shorter than it said: written again.
        }
    }
    return unchanged;
}

// Writes a member's bytes from the package to the stream, a block at a time.
void member_copy(int package, const tar_archive::member& member, std::ostream& out) {
    constexpr std::size_t block = std::size_t{1} << 20;
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(block, member.size)), '\0');
    for (std::uint64_t at = 0; at < member.size;) {
        core::process::interruption::check();
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(block, member.size - at));
        tar_archive::read_at(package, member.offset + at, count, buffer.data());
        out.write(buffer.data(), static_cast<std::streamsize>(count));
        at += count;
    }
}

// Removes an installed package but the files to keep, which simply leave its record.
// The record goes only once every other file is gone: a file that stays must stay tracked.
void remove_installed(const archive_package_manager& manager, const std::string& package_name,
                      const install_location& location, const std::set<std::string>& keep) {
    const fs::path path = record_path(location, package_name);
    archive_package_manager::record r = record_at(location, path);
    archive_package_manager::record going = r;
    going.files.clear();
    for (const auto& file : r.files)
        if (!keep.count(file)) going.files.push_back(file);
    const auto left = archive_package_manager::files_remove(location.root, going);
    if (!left.empty()) {
        r.files.clear();
        for (const auto& each : left) r.files.push_back(each.file);
        for (const auto& file : keep) r.files.push_back(file);
        write_record(path, r);
        throw runtime_exception("Couldn't uninstall {}: {} can't be removed ({})", package_name,
                                (location.root / left.front().file).string(), left.front().reason);
    }
    fs::remove(path);
    scope_folder_remove_if_empty(location, package_name);
    archive_package_manager::directories_remove(location.root, location.prefix, r.directories);
    manager.directories_hand_over(location, r.directories);
}

// The package's metadata, read from its metadata member, which leaves the list.
package_metadata metadata_take(int package, std::vector<tar_archive::member>& members, const fs::path& package_file) {
    const auto head = std::find_if(members.begin(), members.end(),
                                   [](const tar_archive::member& m) { return m.e.path == metadata_member; });
    if (head == members.end())
        throw runtime_exception("{} is not a pelk package: it has no {}", package_file, metadata_member);
    if (head->size > metadata_limit)
        throw runtime_exception("{} is not a pelk package: its {} is larger than {}", package_file, metadata_member,
                                core::filesystem::read_limit_text(metadata_limit));
    std::string head_text(static_cast<std::size_t>(head->size), '\0');
    tar_archive::read_at(package, head->offset, head_text.size(), head_text.data());
    members.erase(head);
    return archive_package_manager::metadata_from_json(parse_json(head_text));
}

}  // namespace

std::string archive_package_manager::name() const { return "archive"; }

std::string archive_package_manager::file_name(const package_metadata& metadata) const {
    return metadata.name + "-" + metadata.version + ".pelk.tar";
}

ordered_json archive_package_manager::metadata_to_json(const package_metadata& metadata) {
    ordered_json json;
    json["schema"] = 1;
    json["name"] = metadata.name;
    json["version"] = metadata.version;
    json["description"] = metadata.description;
    json["url"] = metadata.url;
    json["architecture"] = metadata.architecture;
    json["prefix"] = metadata.prefix;
    json["dependencies"] = detail::strings_to_json(metadata.dependencies);
    return json;
}

package_metadata archive_package_manager::metadata_from_json(const ordered_json& json) {
    package_metadata metadata;
    metadata.name = text_of(json, "name");
    metadata.version = text_of(json, "version");
    metadata.description = text_of(json, "description");
    metadata.url = text_of(json, "url");
    metadata.architecture = text_of(json, "architecture");
    metadata.prefix = text_of(json, "prefix", "/usr/local");
    metadata.dependencies = texts_of(json, "dependencies");
    return metadata;
}

ordered_json archive_package_manager::record_to_json(const record& r) {
    ordered_json json = metadata_to_json(r.metadata);
    json["checksum"] = r.checksum;
    json["files"] = detail::strings_to_json(r.files);
    json["directories"] = detail::strings_to_json(r.directories);
    return json;
}

archive_package_manager::record archive_package_manager::record_from_json(const ordered_json& json) {
    record r;
    r.metadata = metadata_from_json(json);
    r.checksum = text_of(json, "checksum");
    r.files = texts_of(json, "files");
    r.directories = texts_of(json, "directories");
    return r;
}

fs::path archive_package_manager::pack(const package_metadata& metadata, const fs::path& staging_directory,
                                       const fs::path& output_directory) const {
    // The staged files are copied into the package, never held in memory: a library of
    // any size costs no more than the list of the tree.
    tar_archive::listing tree = tar_archive::list(staging_directory);
    tar_archive::entry head;
    head.path = metadata_member;
    head.data = metadata_to_json(metadata).dump(2) + "\n";
    const std::uint64_t head_size = head.data.size();
    tree.entries.insert(tree.entries.begin(), std::move(head));
    tree.sources.insert(tree.sources.begin(), fs::path());
    tree.sizes.insert(tree.sizes.begin(), head_size);
    const fs::path package = output_directory / file_name(metadata);
    native_package_support::stale_temporaries_remove(output_directory);
    native_package_support::package_file_write(package, [&tree](int fd) { tar_archive::stream(fd, tree); });
    return package;
}

fs::path archive_package_manager::database_directory(const install_location& location) {
    return location.root / relative_prefix(location.prefix) / "lib" / "pelk" / "packages";
}

void archive_package_manager::directories_create(const fs::path& root, const fs::path& relative,
                                                 std::vector<std::string>& created) {
    fs::path running;
    for (const auto& component : relative) {
        if (component.empty() || component == ".") continue;
        running /= component;
        if (!fs::exists(root / running)) {
            fs::create_directory(root / running);
            created.push_back(running.generic_string());
        }
    }
}

std::vector<archive_package_manager::left_behind> archive_package_manager::files_remove(const fs::path& root,
                                                                                      const record& r) {
    std::vector<left_behind> left;
    const std::string prefix = prefix_below_root(r.metadata.prefix);
    for (const auto& file : r.files) {
        // Only names below the prefix go, and the tree may have changed since the install:
        // nothing outside the prefix is deleted through a link that appeared on the way.
        if (!plain_relative(file) || file == prefix || !at_or_below(file, prefix)) {
            left.push_back({file, "it is not below the prefix " + r.metadata.prefix});
            continue;
        }
        if (!stays_inside(root / prefix, path_below(file, prefix).parent_path())) {
            left.push_back({file, "a link on its way leads out of " + (root / prefix).string()});
            continue;
        }
        std::error_code error;
        fs::remove(root / file, error);
        if (error) left.push_back({file, error.message()});
    }
    return left;
}

void archive_package_manager::directories_remove(const fs::path& root, const std::string& prefix,
                                                 std::vector<std::string> directories) {
    std::error_code ignored;
    std::stable_sort(directories.begin(), directories.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    const std::string base = prefix_below_root(prefix);
    for (const auto& directory : directories) {
        if (!plain_relative(directory)) continue;
        // Below the prefix, through no link that leaves it; above it, only the directories
        // made on the way to it.
        if (at_or_below(directory, base)) {
            if (!stays_inside(root / base, path_below(directory, base))) continue;
        } else if (!starts_with_directory(base, directory) || !stays_inside(root, directory)) {
            continue;
        }
        const fs::path path = root / directory;
        if (fs::is_directory(fs::symlink_status(path, ignored)) && fs::is_empty(path, ignored)) fs::remove(path, ignored);
    }
}

void archive_package_manager::remove(const fs::path& root, const record& r) {
    files_remove(root, r);
    directories_remove(root, r.metadata.prefix, r.directories);
}

std::optional<installed_package> archive_package_manager::query(const std::string& package_name,
                                                                const install_location& location) const {
    // A name that install would refuse can't be installed, and must not be turned into
    // a path that points elsewhere.
    if (!ze::pm::package_name::valid(package_name)) return std::nullopt;
    const fs::path path = record_path(location, package_name);
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(path, ignored))) return std::nullopt;
    const record r = record_at(location, path);
    return installed_package{r.metadata.name, r.metadata.version, r.files, r.checksum};
}

std::vector<installed_package> archive_package_manager::list(const install_location& location) const {
    std::vector<installed_package> packages;
    for (const auto& name : record_names(location))
        if (auto found = query(name, location)) packages.push_back(std::move(*found));
    return packages;
}

std::vector<std::string> archive_package_manager::dependents(const std::string& package_name,
                                                             const install_location& location) const {
    std::vector<std::string> names;
    for (const auto& name : record_names(location)) {
        if (!ze::pm::package_name::valid(name)) continue;
        const record r = record_at(location, record_path(location, name));
        if (r.metadata.name == package_name) continue;
        const bool needs = std::any_of(r.metadata.dependencies.begin(), r.metadata.dependencies.end(),
                                       [&package_name](const std::string& specification) {
                                           return dependency_descriptor(specification).name == package_name;
                                       });
        if (needs) names.push_back(r.metadata.name);
    }
    return names;
}

std::map<std::string, std::string> archive_package_manager::owned_files(const install_location& location) const {
    std::map<std::string, std::string> owners;
    for (const auto& package : list(location))
        for (const auto& file : package.files) owners.emplace(file, package.name);
    return owners;
}

package_metadata archive_package_manager::metadata_of(const fs::path& package_file) {
    const core::io::descriptor package(::open(package_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!package.valid()) throw runtime_exception("Couldn't open {}", package_file);
    std::vector<tar_archive::member> members = tar_archive::members(package.get());
    return metadata_take(package.get(), members, package_file);
}

void archive_package_manager::install(const fs::path& package_file, const install_location& location) const {
    // The package is read where its headers and metadata are; each file's bytes are copied
    // from it as the file is written: a package of any size costs no more memory than its
    // list of members.
    const core::io::descriptor package(::open(package_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!package.valid()) throw runtime_exception("Couldn't open {}", package_file);
    std::vector<tar_archive::member> members = tar_archive::members(package.get());
    const package_metadata metadata = metadata_take(package.get(), members, package_file);

    // The name and the prefix become paths of the install database: both are checked
    // before any path is built from them.
    if (!package_name::valid(metadata.name))
        throw runtime_exception("{} names the package '{}', which is not a valid package name", package_file, metadata.name);
    if (!prefix_acceptable(metadata.prefix))
        throw runtime_exception("{} gives the prefix '{}', which is not an absolute path without '..'", package_file,
                                metadata.prefix);

    // The install database names what lies below the prefix, and uninstall removes nothing
    // else: a member elsewhere could never be removed again.
    const std::string prefix = prefix_below_root(metadata.prefix);
    for (const tar_archive::member& held : members) {
        const tar_archive::entry& member = held.e;
        const bool below = member.type == tar_archive::entry::kind::directory
                               ? at_or_below(member.path, prefix) || starts_with_directory(prefix, member.path)
                               : member.path != prefix && at_or_below(member.path, prefix);
        if (!plain_relative(member.path) || !below)
            throw runtime_exception("The archive holds '{}', which is not below its prefix {}", member.path, metadata.prefix);
    }

    // Nothing is written through a link of the archive itself, and every link the root
    // holds afterwards leads inside it: each target is resolved through the links that will
    // be there, the archive's own and those on disk (a previous version's leave first),
    // before anything is written.
    const fs::path& root = location.root;
    const install_location database{root, metadata.prefix};
    const std::optional<installed_package> previous = query(metadata.name, database);
    const std::map<std::string, std::string> owners = owned_files(database);
    std::set<std::string> leaving;
    if (previous) leaving.insert(previous->files.begin(), previous->files.end());
    const auto place_of = [](const planned_links& links, const fs::path& directory) {
        return directory.empty() ? std::optional<std::vector<std::string>>(std::vector<std::string>())
                                 : links.resolve({}, directory.generic_string());
    };
    // A member is written through the links on disk that stay (lib -> usr/lib, say), so
    // the archive's links are known by where they land: a later way to the same place
    // then meets them too.
    const planned_links on_disk(root, {}, leaving);
    const auto landing = [&](const fs::path& path) -> std::optional<std::string> {
        const auto place = place_of(on_disk, path.parent_path());
        if (!place) return std::nullopt;
        std::string joined;
        for (const auto& part : *place) joined += part + "/";
        return joined + path.filename().string();
    };
    std::map<std::string, std::string> archive_links;
    for (const tar_archive::member& held : members) {
        const tar_archive::entry& member = held.e;
        if (member.type != tar_archive::entry::kind::symlink) continue;
        if (const auto at = landing(member.path)) archive_links.emplace(*at, member.data);
    }
    const planned_links planned(root, archive_links, leaving);
    for (const tar_archive::member& held : members) {
        const tar_archive::entry& member = held.e;
        const fs::path parent = fs::path(member.path).parent_path();
        const auto place = place_of(on_disk, parent);
        std::string above;
        for (const auto& part : place.value_or(std::vector<std::string>())) {
            above += (above.empty() ? "" : "/") + part;
            if (archive_links.count(above))
                throw runtime_exception("The archive holds '{}', which would be written through its link '{}'", member.path,
                                        above);
        }
        if (!place || place_of(planned, parent) != place || !stays_inside(root, parent))
            throw runtime_exception("The archive holds '{}', which would be written outside the place it is installed to",
                                    member.path);
        if (member.type == tar_archive::entry::kind::symlink &&
            (!link_target_inside(resolved_inside(root, parent), member.data) || !planned.resolve(*place, member.data)))
            throw runtime_exception("The archive holds '{}', a link to '{}' outside the place it is installed to",
                                    member.path, member.data);
    }
    for (const auto& [file, owner] : owners) {
        std::error_code error;
        const auto at = landing(file);
        if (leaving.count(file) || (at && archive_links.count(*at)) ||
            !fs::is_symlink(fs::symlink_status(root / file, error)))
            continue;
        const auto place = place_of(planned, fs::path(file).parent_path());
        const fs::path target = fs::read_symlink(root / file, error);
        if (!place || error || !planned.resolve(*place, target.string()))
            throw runtime_exception("Can't install {}: its links would make '{}' of {} lead outside the place it is installed to",
                                    metadata.name, file, owner);
    }

    // Conflicts are found before the previous version goes, so a refused upgrade leaves
    // it installed. Its own files are no conflict: they are removed first.
    for (const tar_archive::member& held : members) {
        const tar_archive::entry& member = held.e;
        if (member.type == tar_archive::entry::kind::directory) continue;
        if (previous && std::find(previous->files.begin(), previous->files.end(), member.path) != previous->files.end())
            continue;
        const fs::path target = root / member.path;
        std::error_code ignored;
        if (!fs::exists(fs::symlink_status(target, ignored))) continue;
        const auto owner = owners.find(member.path);
        throw runtime_exception("Can't install {}: {} already exists{}", metadata.name, target,
                                owner != owners.end() ? " and belongs to " + owner->second
                                                      : std::string(" and no package owns it"));
    }

    // Files the new version holds unchanged stay as they are, modification time and all,
    // so that what was built against them is not built again.
    std::set<std::string> kept;
    std::vector<std::string> previous_directories;
    if (previous) {
        const record old = record_at(database, record_path(database, metadata.name));
        kept = unchanged_files(root, old, package.get(), members);
        previous_directories = old.directories;
        remove_installed(*this, metadata.name, database, kept);
    }

    record r;
    r.metadata = metadata;
    ::lseek(package.get(), 0, SEEK_SET);
    r.checksum = sha256::of_descriptor(package.get(), package_file);
    try {
        for (const tar_archive::member& held : members) {
            const tar_archive::entry& member = held.e;
            // Interrupted, the install ends here and what it wrote goes again (below).
            core::process::interruption::check();
            fs::create_directories(root);
            const fs::path member_path(member.path);
            const fs::path parent =
                member.type == tar_archive::entry::kind::directory ? member_path : member_path.parent_path();
            if (!parent.empty()) directories_create(root, parent, r.directories);
            if (member.type == tar_archive::entry::kind::directory) continue;
            if (kept.count(member.path)) {
                r.files.push_back(member.path);
                continue;
            }
            // Links written by earlier members count too: checked again right here.
            if (!stays_inside(root, member_path.parent_path()))
                throw runtime_exception(
                    "The archive holds '{}', which would be written outside the place it is installed to", member.path);
            const fs::path target = root / member_path;
            if (member.type == tar_archive::entry::kind::symlink) {
                fs::create_symlink(member.data, target);
            } else {
                core::filesystem::atomic_replace(
                    target, [&](std::ostream& out) { member_copy(package.get(), held, out); },
                    static_cast<fs::perms>(member.mode & 07777));
            }
            r.files.push_back(member.path);
        }
        fs::create_directories(root);  // a package of no members still gets its record
        directories_create(root, database_directory(database).lexically_relative(root), r.directories);
        // The directories of the previous version that hold kept files stay this one's.
        for (const auto& directory : previous_directories) {
            std::error_code ignored;
            if (fs::is_directory(fs::symlink_status(root / directory, ignored)) &&
                std::find(r.directories.begin(), r.directories.end(), directory) == r.directories.end())
                r.directories.push_back(directory);
        }
        write_record(record_path(database, metadata.name), r);
    } catch (...) {
        scope_folder_remove_if_empty(database, metadata.name);
        record rest = r;
        for (const auto& file : kept)
            if (std::find(r.files.begin(), r.files.end(), file) == r.files.end()) rest.files.push_back(file);
        rest.directories.insert(rest.directories.end(), previous_directories.begin(), previous_directories.end());
        remove(root, rest);
        throw;
    }
}

void archive_package_manager::uninstall(const std::string& package_name, const install_location& location) const {
    const fs::path path = record_path(location, package_name);
    std::error_code ignored;
    if (!ze::pm::package_name::valid(package_name) || !fs::exists(fs::symlink_status(path, ignored)))
        throw runtime_exception("{} is not installed under {}", package_name, location.root / relative_prefix(location.prefix));
    remove_installed(*this, package_name, location, {});
}

void archive_package_manager::directories_hand_over(const install_location& location,
                                                    const std::vector<std::string>& directories) const {
    std::vector<std::string> kept;
    std::error_code ignored;
    for (const auto& directory : directories)
        if (fs::exists(location.root / directory, ignored)) kept.push_back(directory);
    if (kept.empty()) return;

    const std::string database = database_directory(location).lexically_relative(location.root).generic_string();
    for (const auto& name : record_names(location)) {
        if (!package_name::valid(name)) continue;
        const fs::path path = record_path(location, name);
        record r = record_at(location, path);
        const std::string own_record = database + "/" + name + ".json";
        bool took = false;
        for (const auto& directory : kept) {
            bool inside = starts_with_directory(own_record, directory);
            for (const auto& file : r.files) inside = inside || starts_with_directory(file, directory);
            if (!inside || std::find(r.directories.begin(), r.directories.end(), directory) != r.directories.end()) continue;
            r.directories.push_back(directory);
            took = true;
        }
        if (took) write_record(path, r);
    }
}

}  // namespace ze::pm
