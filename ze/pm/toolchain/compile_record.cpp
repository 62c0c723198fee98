#include "ze/pm/toolchain/compile_record.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/io/descriptor.hpp"
#include "ze/pm/model/sha256.hpp"

namespace ze::pm {

namespace fs = std::filesystem;
using detail::include_lookups;

namespace {

// The digest of a directory's names but for pelk's own; empty when it can't be listed.
std::string names_digest(const std::string& directory) {
    std::error_code error;
    return include_lookups::names_digest(directory, error);
}

// Whether the file lies below the directory, by their names.
bool file_below(const std::string& path, const fs::path& directory) {
    const std::string& prefix = directory.native();
    return !prefix.empty() && path.size() > prefix.size() + 1 && path.starts_with(prefix) &&
           (prefix.ends_with('/') || path[prefix.size()] == '/');
}

std::optional<struct ::stat> followed_status(const char* path) {
    struct ::stat status {};
    if (::stat(path, &status) != 0) return std::nullopt;
    return status;
}

}  // namespace

std::string file_digest(const std::string& path) {
    try {
        const core::io::descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct ::stat status {};
        if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
        return sha256::of_descriptor(file.get(), path);
    } catch (const std::exception&) {
        return {};
    }
}

std::shared_ptr<const scanned_file> scanned_files::of(const std::string& path, const object_index::stamp& at) {
    {
        const std::lock_guard hold(mutex_);
        if (const auto found = files_.find(path); found != files_.end() && found->second->at == at) return found->second;
    }
    std::shared_ptr<const scanned_file> scanned = read(path);
    if (!scanned || scanned->at != at) return nullptr;
    const std::lock_guard hold(mutex_);
    files_.insert_or_assign(path, scanned);
    return scanned;
}

std::shared_ptr<const scanned_file> scanned_files::read(const std::string& path) {
    const core::io::descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct ::stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    // Cut short or grown while read: written now, so its stamp says nothing of these bytes.
    struct ::stat after {};
    if (have != bytes.size() || ::fstat(file.get(), &after) != 0 ||
        object_index::stamp_from(after) != object_index::stamp_from(status)) {
        return nullptr;
    }
    auto scanned = std::make_shared<scanned_file>();
    scanned->at = object_index::stamp_from(status);
    scanned->digest = sha256::of(bytes);
    scanned->text = include_lookups::scan(bytes);
    return scanned;
}

namespace {

std::int64_t nanoseconds(const struct ::timespec& at) { return std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec; }

// A file of pelk's own, in memory, whose change time is the clock: the file system gives
// it the time it gives a change now. Its coarse clock may lag the system's by more than
// one of its ticks, and a change it stamps finer (multigrain times) is later than every
// time it gave before, which no clock read apart from it tells.
struct clock_file {
    std::mutex mutex;
    int descriptor = ::memfd_create("pelk-clock", MFD_CLOEXEC);
};

}  // namespace

std::int64_t compile_record::clock_now() {
    static clock_file file;
    if (file.descriptor >= 0) {
        const std::lock_guard hold(file.mutex);
        struct ::stat status {};
        if (::futimens(file.descriptor, nullptr) == 0 && ::fstat(file.descriptor, &status) == 0) {
            return nanoseconds(status.st_ctim);
        }
    }
    // No such file to be had: the system's coarse clock, which stamps changes where times
    // are not finer.
    struct ::timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now);
}

void compile_record::clock_wait_past(std::int64_t instant) {
    struct ::timespec grain {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &grain) != 0) return;
    const std::int64_t tick = nanoseconds(grain);
    const struct ::timespec nap {0, static_cast<long>(std::clamp<std::int64_t>(tick / 4, 100'000, 10'000'000))};
    // A clock set back meanwhile would hold it up: a few ticks at most.
    for (int naps = 0; naps < 64 && clock_now() <= instant; ++naps) ::nanosleep(&nap, nullptr);
}

namespace {

// Whether a time the file system gave may be of a moment at or after `start`. A time of
// whole seconds is a file system's that keeps no finer one (FAT keeps two), which may
// have rounded a later moment down.
bool not_older(std::int64_t time, std::int64_t start) {
    constexpr std::int64_t second = 1'000'000'000;
    const std::int64_t grain = time % second == 0 ? 2 * second : 1;
    return time > start - grain;
}

// What a compile that started at `start` saw of the files it read or found, against how
// they stand once it ended. Each directory and link on the way is looked at once.
class compile_window {
public:
    explicit compile_window(std::int64_t start) : start_(start) {}

    // Whether the file at the path, stamped `at` now, may be another than the compile
    // found there, or hold other bytes. Its change time moves with every change: one older
    // than the start says nothing changed. A newer one with an older time of last write,
    // in a directory whose names did not change, is a change of its status alone (a hard
    // link made to it, as staging makes, or its mode): the same file with the same bytes,
    // unless it is reached through a link made since, or is a link itself.
    bool changed(const std::string& path, const object_index::stamp& at) {
        if (links_switched(path)) return true;
        if (!compile_record::changed_since(at, start_)) return false;
        if (not_older(at.modified, start_)) return true;
        struct ::stat own {};
        if (::lstat(path.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) return true;
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos || directory_changed(slash == 0 ? "/" : path.substr(0, slash));
    }
    // Whether the directory's names may have changed since the start.
    bool directory_changed(const std::string& directory) {
        auto [found, asked] = directories_.try_emplace(directory, true);
        if (asked) {
            struct ::stat status {};
            found->second = ::stat(directory.c_str(), &status) != 0 ||
                            compile_record::changed_since(object_index::stamp_from(status), start_);
        }
        return found->second;
    }

private:
    // Whether a link on the way to the path, or the path itself, was made or replaced
    // since the start: the path may lead elsewhere than it did for the compiler.
    bool links_switched(const std::string& path) {
        for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
            auto [found, asked] = links_.try_emplace(path.substr(0, slash), false);
            if (asked) {
                struct ::stat status {};
                found->second = ::lstat(found->first.c_str(), &status) == 0 && S_ISLNK(status.st_mode) &&
                                compile_record::changed_since(object_index::stamp_from(status), start_);
            }
            if (found->second) return true;
            if (slash == std::string::npos) return false;
        }
    }

    std::int64_t start_;
    std::unordered_map<std::string, bool> directories_;
    std::unordered_map<std::string, bool> links_;
};

}  // namespace

bool compile_record::changed_since(const object_index::stamp& at, std::int64_t start) {
    return not_older(at.changed, start);
}

std::optional<compile_record> compile_record::taken(const std::vector<std::string>& prerequisites,
                                                    const std::string& source, const fs::path& directory,
                                                    const fs::path& workspace,
                                                    const include_lookups::search_order& order, scanned_files& scanned,
                                                    std::int64_t start) {
    using kind = object_index::observation::kind;
    // What the compiler reads of its own accord before the source.
    static const include_lookups::scanned predefined = include_lookups::scan("#include <stdc-predef.h>\n");
    compile_record record;
    std::vector<std::shared_ptr<const scanned_file>> held;
    // The files it read and the names they ask for: all of them, and those outside the
    // workspace alone.
    std::vector<include_lookups::scanned_source> sources{{source, &predefined}};
    std::vector<include_lookups::scanned_source> outside{{source, &predefined}};
    std::unordered_set<std::string> read;
    compile_window window(start);
    for (const std::string& named : prerequisites) {
        std::string path = named.starts_with('/') ? named : (directory / named).native();
        if (!read.insert(path).second) continue;
        // Gone since the compiler read it, or changed since the compile started.
        const std::optional<struct ::stat> status = followed_status(path.c_str());
        if (!status || S_ISDIR(status->st_mode)) return std::nullopt;
        const object_index::stamp at = object_index::stamp_from(*status);
        if (window.changed(path, at)) return std::nullopt;
        const bool shared = !file_below(path, workspace);
        std::string digest;
        if (S_ISREG(status->st_mode)) {
            // Its bytes and the names they ask for, as stamped: it changed once more since
            // when they can't be read so.
            std::shared_ptr<const scanned_file> file = scanned.of(path, at);
            if (!file) return std::nullopt;
            digest = file->digest;
            sources.push_back({path, &file->text});
            if (shared) outside.push_back({path, &file->text});
            held.push_back(std::move(file));
        }
        (shared ? record.shared_ : record.own_).push_back({std::move(path), kind::file, at, std::move(digest)});
    }
    if (read.empty()) return std::nullopt;

    // Each path looked at once: what the files outside the workspace look up goes with them.
    std::unordered_set<std::string> looked_at;
    const auto lookups_add = [&](const include_lookups::result& looked, std::vector<observed>& into) {
        for (const fs::path& probe : looked.probes) {
            if (read.contains(probe.native()) || !looked_at.insert(probe.native()).second) continue;
            const std::optional<struct ::stat> status = followed_status(probe.c_str());
            if (!status || S_ISDIR(status->st_mode)) {
                into.push_back({probe.native(), kind::missing, {}, {}});
                continue;
            }
            // A file the compile did not read where a lookup finds one: a __has_include that
            // came out true, an #include_next going on past the file it took. Unless it was
            // there before the compile started, the compile may have found nothing there.
            if (window.changed(probe.native(), object_index::stamp_from(*status))) return false;
            into.push_back({probe.native(), kind::present, {}, {}});
        }
        for (const fs::path& searched : looked.searched_whole) {
            if (!looked_at.insert(searched.native() + "/").second) continue;
            const std::optional<struct ::stat> status = followed_status(searched.c_str());
            if (!status) {
                into.push_back({searched.native(), kind::names, {}, {}});
                continue;
            }
            if (!S_ISDIR(status->st_mode)) continue;  // a file where a directory is searched: no lookup takes it
            const object_index::stamp at = object_index::stamp_from(*status);
            if (changed_since(at, start)) return false;
            std::string digest = names_digest(searched.native());
            // Its names as stamped, not as they were after another change.
            const std::optional<struct ::stat> after = followed_status(searched.c_str());
            if (!after || object_index::stamp_from(*after) != at) return false;
            into.push_back({searched.native(), kind::names, at, std::move(digest)});
        }
        return true;
    };
    if (!lookups_add(include_lookups::of(outside, order), record.shared_) ||
        !lookups_add(include_lookups::of(sources, order), record.own_)) {
        return std::nullopt;
    }
    return record;
}

bool compile_record::lookups_held(object_index& index, const prerequisite_stamps& before) const {
    for (const std::vector<observed>* part : {&own_, &shared_}) {
        for (const observed& each : *part) {
            if (each.what != object_index::observation::kind::missing) continue;
            const prerequisite_stamps::seen* then = before.status_taken(index.position(each.path));
            if (then != nullptr && then->at.present() && !then->directory) return false;
        }
    }
    return true;
}

compile_record::positions compile_record::observe(object_index& index) const {
    const auto observed_in = [&index](const std::vector<observed>& part) {
        std::vector<std::uint32_t> found;
        found.reserve(part.size());
        for (const observed& each : part) {
            found.push_back(index.observe({index.position(each.path), each.what, each.at, each.digest}));
        }
        return found;
    };
    positions in{observed_in(own_), {}};
    if (!shared_.empty()) in.sets.push_back(index.share(observed_in(shared_)));
    return in;
}

const prerequisite_stamps::seen& prerequisite_stamps::status(const object_index& index, std::uint32_t position) {
    if (at_.size() < index.path_count()) at_.resize(index.path_count());
    std::optional<seen>& found = at_[position];
    if (!found) {
        found.emplace();
        if (const std::optional<struct ::stat> status = followed_status(index.path(position).c_str())) {
            found->at = object_index::stamp_from(*status);
            found->directory = S_ISDIR(status->st_mode);
        }
    }
    return *found;
}

const prerequisite_stamps::seen* prerequisite_stamps::status_taken(std::uint32_t position) const {
    return position < at_.size() && at_[position] ? &*at_[position] : nullptr;
}

const std::string& prerequisite_stamps::digest(const object_index& index, std::uint32_t position, bool names) {
    if (digests_.size() < index.path_count()) digests_.resize(index.path_count());
    std::optional<std::string>& found = digests_[position];
    if (!found) found = names ? names_digest(index.path(position)) : file_digest(index.path(position));
    return *found;
}

bool prerequisite_stamps::set_holds(object_index& index, std::uint32_t set) {
    if (set_verdicts_.size() < index.set_count()) set_verdicts_.resize(index.set_count());
    signed char& verdict = set_verdicts_[set];
    if (verdict == 0) {
        const std::vector<std::uint32_t>& observations = index.shared(set);
        verdict = std::all_of(observations.begin(), observations.end(),
                              [&](std::uint32_t observation) { return holds(index, observation); })
                      ? 1
                      : -1;
    }
    return verdict > 0;
}

bool prerequisite_stamps::holds(object_index& index, std::uint32_t observation) {
    if (verdicts_.size() < index.observation_count()) verdicts_.resize(index.observation_count());
    signed char& verdict = verdicts_[observation];
    if (verdict != 0) return verdict > 0;
    const object_index::observation& was = index.observed(observation);
    const seen& now = status(index, was.path);
    bool same = false;
    switch (was.what) {
        case object_index::observation::kind::missing:
            same = !now.at.present() || now.directory;
            break;
        case object_index::observation::kind::present:
            same = now.at.present() && !now.directory;
            break;
        case object_index::observation::kind::file:
            same = now.at == was.at;
            // A time or size of its own says it changed, as it says to any build tool.
            // The same time and size on another file (a replacement, a link switched)
            // or after a write (the change time moved) can't tell: the bytes do.
            if (!same && now.at.present() && !now.directory && now.at.size == was.at.size &&
                now.at.modified == was.at.modified && !was.digest.empty() &&
                digest(index, was.path, false) == was.digest) {
                index.restamp(observation, now.at);
                same = true;
            }
            break;
        case object_index::observation::kind::names:
            same = now.at == was.at;
            if (!same && now.directory && was.at.present() && !was.digest.empty() &&
                digest(index, was.path, true) == was.digest) {
                index.restamp(observation, now.at);
                same = true;
            }
            break;
    }
    verdict = same ? 1 : -1;
    return same;
}

}  // namespace ze::pm
