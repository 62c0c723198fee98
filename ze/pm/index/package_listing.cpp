#include "ze/pm/index/package_listing.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <ctime>
#include <utility>

#include "core/text/ascii_case.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/store_lock.hpp"

namespace ze::pm::index {

namespace fs = std::filesystem;

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool by_name(const listed_package& a, const listed_package& b) { return a.name < b.name; }

// Every change of a watched directory's entries and of the files in it.
constexpr std::uint32_t watched_changes = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                          IN_DONT_FOLLOW;
// Every change of a watched record file's content or look, by whichever of its names.
constexpr std::uint32_t file_changes = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DONT_FOLLOW;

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

bool package_listing::path_state::operator==(const path_state& other) const {
    return path.native() == other.path.native() && exists == other.exists && device == other.device &&
           inode == other.inode &&
           mode == other.mode && size == other.size && same_time(modified, other.modified) &&
           same_time(status_changed, other.status_changed);
}

package_listing::path_state package_listing::state_from(const fs::path& path, int result, const struct stat& status) {
    path_state state{path};
    if (result != 0) return state;
    state.exists = true;
    state.device = status.st_dev;
    state.inode = status.st_ino;
    state.mode = status.st_mode;
    state.size = status.st_size;
    state.modified = status.st_mtim;
    state.status_changed = status.st_ctim;
    return state;
}

package_listing::path_state package_listing::directory_state(const fs::path& directory) {
    struct stat status {};
    return state_from(directory, ::stat(directory.c_str(), &status), status);
}

package_listing::path_state package_listing::file_state(const fs::path& file) {
    struct stat status {};
    return state_from(file, ::lstat(file.c_str(), &status), status);
}

bool package_listing::up_to_date(const store_lock& lock, bool files) const {
    if (kept_ == nullptr || lock.change_tag() != kept_stamp_.tag) return false;
    // Watched directories report every change themselves: times need no trust then.
    const bool watched = watches_ >= 0;
    for (const path_state& directory : kept_stamp_.directories) {
        if ((directory.racy && !watched) || !(directory_state(directory.path) == directory)) return false;
    }
    if (!files) return true;
    if (watched && foreign_events(nullptr)) return false;
    if (watched && files_watched_) return true;
    for (const path_state& file : kept_stamp_.files) {
        if (file.racy || !(file_state(file.path) == file)) return false;
    }
    return true;
}

package_listing::~package_listing() { watch_end(); }

void package_listing::watch_end() {
    if (watches_ >= 0) ::close(watches_);
    watches_ = -1;
    file_watches_.clear();
    files_watched_ = false;
}

bool package_listing::watches_see_all(const fs::path& directory) {
    struct statfs system {};
    if (::statfs(directory.c_str(), &system) != 0) return false;
    switch (static_cast<unsigned long>(system.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC: return true;
        default: return false;  // overlays, network and user-space file systems among them
    }
}

void package_listing::watch(const std::vector<fs::path>& directories) {
    watch_end();
    watches_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watches_ < 0) return;
    files_watched_ = true;
    for (const fs::path& directory : directories) {
        if (::inotify_add_watch(watches_, directory.c_str(), watched_changes) < 0) {
            watch_end();
            return;
        }
        const path_state state = directory_state(directory);
        if (directory == directories.front()) device_ = state.device;
        if (!state.exists || state.device != device_ || !watches_see_all(directory)) files_watched_ = false;
    }
}

void package_listing::watch_file(const fs::path& file, const path_state& state) {
    if (watches_ < 0) return;
    // A file mounted over the record is another file system's: its own watches may miss.
    if (state.exists && state.device != device_) files_watched_ = false;
    const int watch = ::inotify_add_watch(watches_, file.c_str(), file_changes);
    if (watch < 0) {
        files_watched_ = false;  // the system's limit of watches, for one
        return;
    }
    file_watches_[file.native()] = watch;
}

bool package_listing::foreign_events(const fs::path* own) const {
    if (watches_ < 0) return true;
    const std::string temporary = own ? own->filename().string() + ".tmp." + std::to_string(::getpid()) : std::string();
    const std::string target = own ? own->filename().string() : std::string();
    const std::string directory = own ? own->parent_path().filename().string() : std::string();
    int own_watch = -1;
    if (own != nullptr) {
        if (const auto found = file_watches_.find(own->native()); found != file_watches_.end()) own_watch = found->second;
    }
    bool foreign = false;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(watches_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return foreign || (got < 0 && errno != EAGAIN);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // A record file's going is told by its directory's watch; a watch's end is no change.
            if ((event->mask & IN_IGNORED) != 0) continue;
            // The old record file of the index's own write, losing its name to the new one.
            if (own_watch >= 0 && event->wd == own_watch) continue;
            const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
            // The temporary file's events, its rename to the record, a scope made for it.
            const bool ours = own != nullptr && (name == temporary ||
                                                 (name == target && (event->mask & IN_MOVED_TO) != 0) ||
                                                 (name == directory && (event->mask & IN_CREATE) != 0));
            if (!ours) foreign = true;
        }
    }
}

void package_listing::mark_racy(path_state& state, const timespec& now) {
    const long long changed = state.status_changed.tv_sec * 1000000000LL + state.status_changed.tv_nsec;
    state.racy = state.exists && changed + racy_nanoseconds > now.tv_sec * 1000000000LL + now.tv_nsec;
}

std::shared_ptr<const package_listing::listing> package_listing::current(const package_index& store,
                                                                         const store_lock& lock) {
    if (up_to_date(lock, true)) return kept_;
    kept_.reset();
    // Stamped before reading: a change by another tool while the files are read shows as
    // a changed directory or file next time.
    stamp read_at{lock.change_tag(), {}, {}};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::vector<fs::path> directories = store.package_directories();
    for (const fs::path& directory : directories) {
        read_at.directories.push_back(directory_state(directory));
        mark_racy(read_at.directories.back(), now);
    }
    // Watched before the files are read: a change while they are read shows next time.
    watch(directories);

    auto fresh = std::make_shared<listing>();
    const auto tree = store.database_tree();
    for (const fs::path& file : tree ? store.package_files() : std::vector<fs::path>{}) {
        // Damaged and unreadable ones too: mended in place, they are listed again.
        read_at.files.push_back(file_state(file));
        mark_racy(read_at.files.back(), now);
        // Watched before it is read: a change while it is read shows next time.
        watch_file(file, read_at.files.back());
        std::optional<json> record;
        try {
            record = package_index::read(*tree, file);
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
    // The files need no look here: a record file changed by another tool keeps its old
    // state in the stamp, or left its events, which the next listing finds.
    if (!up_to_date(lock, false)) kept_.reset();
}

void package_listing::changed(const store_lock& lock, const fs::path& file, const json& record) {
    // Only a listing nobody reads from is changed in place; nor one that another writer
    // changed meanwhile.
    if (kept_ == nullptr || kept_.use_count() != 1 || (watches_ >= 0 && foreign_events(&file))) {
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
                     [&](const path_state& watched) { return watched.path.native() == directory.native(); })) {
        kept_stamp_.directories.push_back({directory});
        if (watches_ >= 0 && ::inotify_add_watch(watches_, directory.c_str(), watched_changes) < 0) {
            watch_end();
        }
        if (directory_state(directory).device != device_ || !watches_see_all(directory)) files_watched_ = false;
    }
    kept_stamp_.tag = lock.change_tag();
    for (path_state& watched : kept_stamp_.directories) watched = directory_state(watched.path);
    // Only the file written: any other keeps the state it was read in.
    const auto written = std::find_if(kept_stamp_.files.begin(), kept_stamp_.files.end(),
                                      [&](const path_state& watched) { return watched.path.native() == file.native(); });
    path_state* now_written = nullptr;
    if (written != kept_stamp_.files.end()) {
        *written = file_state(file);
        now_written = &*written;
    } else {
        now_written = &kept_stamp_.files.emplace_back(file_state(file));
    }
    // The new file in its place is watched instead of the old one, which may live on
    // under another name.
    if (const auto old_watch = file_watches_.find(file.native()); watches_ >= 0 && old_watch != file_watches_.end()) {
        ::inotify_rm_watch(watches_, old_watch->second);
        file_watches_.erase(old_watch);
    }
    watch_file(file, *now_written);
}

}  // namespace ze::pm::index
