#include "ze/pm/toolchain/object_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "core/filesystem/untrusted_tree.hpp"

namespace ze::pm {

namespace {

// The file is text: a first line that names the format, the path table, the table of what
// compiles saw at those paths, the sets of those that objects share, one line per object
// (what it saw of its own, then the sets it shares), then the artifact's link, if any.
// Every string is written as its length, ':' and its bytes, so paths and commands may
// hold any byte, spaces and line ends included; a stamp is a time, a size, an inode and a
// change time.
//
//   pelk object index 4
//   <paths>
//   <length>:<path>                                  (one line each)
//   <observations>
//   <path position> <kind> <stamp> <length>:<digest> (one line each)
//   <sets>
//   <count> <observation position>...                (one line each)
//   <objects>
//   <length>:<object> <stamp> <length>:<command> <count> <observation position>... <count> <set position>...
//   <links: 0 or 1>
//   <length>:<artifact> <stamp> <length>:<command> <count>
//   <length>:<path> <stamp> <length>:<digest>        (count lines)
constexpr std::string_view first_line = "pelk object index 4\n";

class reader {
public:
    explicit reader(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected) {
        if (!text_.substr(at_).starts_with(expected)) return false;
        at_ += expected.size();
        return true;
    }

    // A decimal number ended by `end`, which is passed over.
    template <typename Number>
    std::optional<Number> number(char end) {
        Number value{};
        const char* first = text_.data() + at_;
        const char* last = text_.data() + text_.size();
        auto [stop, error] = std::from_chars(first, last, value);
        if (error != std::errc{} || stop == first || stop == last || *stop != end) return std::nullopt;
        at_ += static_cast<std::size_t>(stop - first) + 1;
        return value;
    }

    std::optional<std::string_view> string(char end) {
        auto length = number<std::size_t>(':');
        if (!length || *length >= text_.size() - at_ || text_[at_ + *length] != end) return std::nullopt;
        std::string_view value = text_.substr(at_, *length);
        at_ += *length + 1;
        return value;
    }

    // Exactly `length` bytes ended by `end`.
    std::optional<std::string_view> string_of(std::size_t length, char end) {
        if (length >= text_.size() - at_ || text_[at_ + length] != end) return std::nullopt;
        std::string_view value = text_.substr(at_, length);
        at_ += length + 1;
        return value;
    }

    bool at_end() const { return at_ == text_.size(); }
    std::size_t left() const { return text_.size() - at_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// A stamp ended by `end`; a file that was not there only where `absent` allows it.
std::optional<object_index::stamp> read_stamp(reader& in, char end, bool absent) {
    auto modified = in.number<std::int64_t>(' ');
    if (!modified) return std::nullopt;
    auto size = in.number<std::int64_t>(' ');
    if (!size) return std::nullopt;
    auto inode = in.number<std::uint64_t>(' ');
    if (!inode) return std::nullopt;
    auto changed = in.number<std::int64_t>(end);
    if (!changed || *size < (absent ? -1 : 0) || (*size == -1 && (*modified != 0 || *inode != 0 || *changed != 0))) {
        return std::nullopt;
    }
    return object_index::stamp{*modified, *size, *inode, *changed};
}

// How an object's line and the artifact's begin: the output, as it was made, and the
// command that made it, each followed by a blank.
struct output_line {
    std::string_view name;
    object_index::stamp at;
    std::string_view command;
};

std::optional<output_line> read_output(reader& in) {
    auto name = in.string(' ');
    if (!name) return std::nullopt;
    auto at = read_stamp(in, ' ', false);
    if (!at) return std::nullopt;
    auto command = in.string(' ');
    if (!command) return std::nullopt;
    return output_line{*name, *at, *command};
}

void append_stamp(std::string& out, const object_index::stamp& at, char end) {
    out += std::to_string(at.modified);
    out += ' ';
    out += std::to_string(at.size);
    out += ' ';
    out += std::to_string(at.inode);
    out += ' ';
    out += std::to_string(at.changed);
    out += end;
}

// What tells two observations apart, for sharing one among objects.
std::string observation_key(const object_index::observation& seen) {
    std::string key;
    key += std::to_string(seen.path);
    key += static_cast<char>(seen.what);
    append_stamp(key, seen.at, ' ');
    key += seen.digest;
    return key;
}

void append_string(std::string& out, std::string_view value, char end) {
    out += std::to_string(value.size());
    out += ':';
    out += value;
    out += end;
}

}  // namespace

object_index::stamp object_index::stamp_of(int directory, const char* path, int flags) {
    struct stat status {};
    if (::fstatat(directory, path, &status, flags) != 0) return {};
    if ((flags & AT_SYMLINK_NOFOLLOW) != 0) return S_ISREG(status.st_mode) ? output_stamp_from(status) : stamp{};
    return stamp_from(status);
}

object_index::stamp object_index::output_stamp_from(const struct ::stat& status) {
    stamp at = stamp_from(status);
    at.inode = 0;
    at.changed = 0;
    return at;
}

object_index::stamp object_index::stamp_from(const struct ::stat& status) {
    return {std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
            static_cast<std::int64_t>(status.st_size), static_cast<std::uint64_t>(status.st_ino),
            std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec};
}

object_index object_index::read(const core::filesystem::untrusted_tree& objects) {
    // Anything but a regular file there is damage, taken as no index: the outputs are then
    // judged by their own files, and the next write replaces the name.
    // Larger than any real index (a sparse file a step left): damage as well.
    constexpr std::size_t limit = std::size_t{256} << 20;
    const core::filesystem::untrusted_read text = objects.read(file_name, limit);
    return text ? parse(text.bytes) : object_index{};
}

object_index object_index::read(const std::filesystem::path& objects_directory) {
    try {
        return read(core::filesystem::untrusted_tree(objects_directory));
    } catch (const std::exception&) {
        return {};  // no objects directory: no index
    }
}

object_index object_index::parse(std::string_view text) {
    object_index index;
    reader in(text);
    if (!in.literal(first_line)) return {};
    auto paths = in.number<std::size_t>('\n');
    // Each path takes at least three bytes ("0:\n"): a count beyond that is a bad file,
    // not a reason to reserve memory.
    if (!paths || *paths > in.left() / 3) return {};
    index.paths_.reserve(*paths);
    for (std::size_t i = 0; i < *paths; ++i) {
        auto path = in.string('\n');
        if (!path) return {};
        auto [where, inserted] = index.positions_.try_emplace(std::string(*path), static_cast<std::uint32_t>(i));
        if (!inserted) return {};
        index.paths_.push_back(where->first);
    }
    auto observations = in.number<std::size_t>('\n');
    // Each takes at least twelve bytes ("0 m 0 -1 0 0 0:\n" is more).
    if (!observations || *observations > in.left() / 12) return {};
    index.observations_.reserve(*observations);
    for (std::size_t i = 0; i < *observations; ++i) {
        observation seen;
        auto position = in.number<std::uint32_t>(' ');
        if (!position || *position >= index.paths_.size() || in.left() < 2) return {};
        seen.path = *position;
        const std::optional<std::string_view> kind = in.string_of(1, ' ');
        if (!kind) return {};
        seen.what = static_cast<observation::kind>((*kind)[0]);
        // A lookup's answer, found or not, is all there is of it: no stamp, no digest.
        const bool missing = seen.what == observation::kind::missing || seen.what == observation::kind::present;
        if (!missing && seen.what != observation::kind::file && seen.what != observation::kind::names) return {};
        // A directory searched whole may have been absent; a file read was there.
        auto at = read_stamp(in, ' ', seen.what != observation::kind::file);
        if (!at || (missing && at->present())) return {};
        seen.at = *at;
        auto digest = in.string('\n');
        if (!digest || (missing && !digest->empty())) return {};
        seen.digest = std::string(*digest);
        index.observations_.push_back(std::move(seen));
    }
    // Each position takes at least two bytes ("0 "), and so does a count.
    const auto positions = [&in](std::size_t count, std::size_t limit, char end, std::vector<std::uint32_t>& into) {
        if (count > in.left() / 2) return false;
        into.reserve(count);
        for (std::size_t p = 0; p < count; ++p) {
            auto position = in.number<std::uint32_t>(p + 1 < count ? ' ' : end);
            if (!position || *position >= limit) return false;
            into.push_back(*position);
        }
        return true;
    };
    auto sets = in.number<std::size_t>('\n');
    if (!sets || *sets > in.left() / 4) return {};
    index.sets_.reserve(*sets);
    for (std::size_t i = 0; i < *sets; ++i) {
        auto count = in.number<std::size_t>(' ');
        std::vector<std::uint32_t> set;
        if (!count || *count == 0 || !positions(*count, index.observations_.size(), '\n', set)) return {};
        std::sort(set.begin(), set.end());
        index.sets_.push_back(std::move(set));
    }
    auto objects = in.number<std::size_t>('\n');
    if (!objects || *objects > in.left() / 3) return {};
    for (std::size_t i = 0; i < *objects; ++i) {
        const auto object = read_output(in);
        if (!object) return {};
        entry e{object->at, std::string(object->command), {}, {}};
        auto count = in.number<std::size_t>(' ');
        if (!count || !positions(*count, index.observations_.size(), ' ', e.observations)) return {};
        // The count of its sets ends the line when it is 0.
        std::optional<std::size_t> shared = in.number<std::size_t>(' ');
        if (shared) {
            if (*shared == 0 || !positions(*shared, index.sets_.size(), '\n', e.sets)) return {};
        } else {
            shared = in.number<std::size_t>('\n');
            if (!shared || *shared != 0) return {};
        }
        // An object is always made from something: at least its source.
        if (e.observations.empty() && e.sets.empty()) return {};
        if (!index.entries_.try_emplace(std::string(object->name), std::move(e)).second) return {};
    }
    auto links = in.number<std::size_t>('\n');
    if (!links || *links > 1) return {};
    if (*links == 1) {
        const auto artifact = read_output(in);
        if (!artifact) return {};
        link_entry link{std::string(artifact->name), artifact->at, std::string(artifact->command), {}};
        auto count = in.number<std::size_t>('\n');
        if (!count || *count > in.left() / 13) return {};
        link.inputs.reserve(*count);
        for (std::size_t i = 0; i < *count; ++i) {
            auto path = in.string(' ');
            if (!path) return {};
            auto seen = read_stamp(in, ' ', true);
            if (!seen) return {};
            auto digest = in.string('\n');
            if (!digest) return {};
            link.inputs.push_back({std::string(*path), *seen, std::string(*digest)});
        }
        index.link_ = std::move(link);
    }
    if (!in.at_end()) return {};
    return index;
}

std::string object_index::text() const {
    std::vector<const std::pair<const std::string, entry>*> sorted;
    sorted.reserve(entries_.size());
    for (const auto& item : entries_) sorted.push_back(&item);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });

    // Only the sets, observations and paths some entry still names, numbered in the order
    // they are first met.
    constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> seen_renumbered(observations_.size(), none);
    std::vector<std::uint32_t> seen_kept;
    std::vector<std::uint32_t> renumbered(paths_.size(), none);
    std::vector<std::uint32_t> kept;
    std::vector<std::uint32_t> sets_renumbered(sets_.size(), none);
    std::vector<std::uint32_t> sets_kept;
    const auto keep = [&](std::uint32_t o) {
        if (seen_renumbered[o] != none) return;
        seen_renumbered[o] = static_cast<std::uint32_t>(seen_kept.size());
        seen_kept.push_back(o);
        const std::uint32_t p = observations_[o].path;
        if (renumbered[p] != none) return;
        renumbered[p] = static_cast<std::uint32_t>(kept.size());
        kept.push_back(p);
    };
    for (const auto* item : sorted) {
        for (const std::uint32_t o : item->second.observations) keep(o);
        for (const std::uint32_t set : item->second.sets) {
            if (sets_renumbered[set] != none) continue;
            sets_renumbered[set] = static_cast<std::uint32_t>(sets_kept.size());
            sets_kept.push_back(set);
            for (const std::uint32_t o : sets_[set]) keep(o);
        }
    }
    std::string out(first_line);
    // The count, then each position: the renumbered one.
    const auto append_list = [&out](const std::vector<std::uint32_t>& positions, const std::vector<std::uint32_t>& to) {
        out += std::to_string(positions.size());
        for (const std::uint32_t each : positions) {
            out += ' ';
            out += std::to_string(to[each]);
        }
    };
    out += std::to_string(kept.size());
    out += '\n';
    for (std::uint32_t p : kept) append_string(out, paths_[p], '\n');
    out += std::to_string(seen_kept.size());
    out += '\n';
    for (std::uint32_t o : seen_kept) {
        const observation& seen = observations_[o];
        out += std::to_string(renumbered[seen.path]);
        out += ' ';
        out += static_cast<char>(seen.what);
        out += ' ';
        append_stamp(out, seen.at, ' ');
        append_string(out, seen.digest, '\n');
    }
    out += std::to_string(sets_kept.size());
    out += '\n';
    for (std::uint32_t set : sets_kept) {
        // Sorted as share() keeps them, so that the same set is found again once read.
        std::vector<std::uint32_t> positions;
        positions.reserve(sets_[set].size());
        for (const std::uint32_t o : sets_[set]) positions.push_back(seen_renumbered[o]);
        std::sort(positions.begin(), positions.end());
        out += std::to_string(positions.size());
        for (const std::uint32_t each : positions) {
            out += ' ';
            out += std::to_string(each);
        }
        out += '\n';
    }
    out += std::to_string(sorted.size());
    out += '\n';
    for (const auto* item : sorted) {
        const entry& e = item->second;
        append_string(out, item->first, ' ');
        append_stamp(out, e.object, ' ');
        append_string(out, e.command, ' ');
        append_list(e.observations, seen_renumbered);
        out += ' ';
        append_list(e.sets, sets_renumbered);
        out += '\n';
    }
    out += link_ ? "1\n" : "0\n";
    if (link_) {
        append_string(out, link_->artifact, ' ');
        append_stamp(out, link_->at, ' ');
        append_string(out, link_->command, ' ');
        out += std::to_string(link_->inputs.size());
        out += '\n';
        for (const link_input& input : link_->inputs) {
            append_string(out, input.path, ' ');
            append_stamp(out, input.at, ' ');
            append_string(out, input.digest, '\n');
        }
    }
    return out;
}

bool object_index::write(const core::filesystem::untrusted_tree& objects) {
    try {
        objects.replace(file_name, text());
    } catch (const std::exception&) {
        return false;
    }
    changed_ = false;
    return true;
}

bool object_index::write(const std::filesystem::path& objects_directory) {
    try {
        return write(core::filesystem::untrusted_tree(objects_directory, true));
    } catch (const std::exception&) {
        return false;
    }
}

const object_index::entry* object_index::find(const std::string& object) const {
    auto found = entries_.find(object);
    return found == entries_.end() ? nullptr : &found->second;
}

void object_index::set(const std::string& object, stamp at, std::string command,
                       std::vector<std::uint32_t> observations, std::vector<std::uint32_t> sets) {
    entries_.insert_or_assign(object, entry{at, std::move(command), std::move(observations), std::move(sets)});
    changed_ = true;
}

std::uint32_t object_index::share(std::vector<std::uint32_t> observations) {
    std::sort(observations.begin(), observations.end());
    observations.erase(std::unique(observations.begin(), observations.end()), observations.end());
    if (shared_made_ != sets_.size()) {
        // Those read, or added since the last call.
        for (; shared_made_ < sets_.size(); ++shared_made_) {
            shared_.try_emplace(sets_[shared_made_], static_cast<std::uint32_t>(shared_made_));
        }
    }
    auto [where, inserted] = shared_.try_emplace(observations, static_cast<std::uint32_t>(sets_.size()));
    if (inserted) {
        sets_.push_back(std::move(observations));
        shared_made_ = sets_.size();
        changed_ = true;
    }
    return where->second;
}

std::uint32_t object_index::observe(const observation& seen) {
    if (!observed_made_) {
        observed_made_ = true;
        observed_.clear();
        for (std::size_t i = 0; i < observations_.size(); ++i) {
            observed_.try_emplace(observation_key(observations_[i]), static_cast<std::uint32_t>(i));
        }
    }
    auto [where, inserted] = observed_.try_emplace(observation_key(seen), static_cast<std::uint32_t>(observations_.size()));
    if (inserted) {
        observations_.push_back(seen);
        changed_ = true;
    }
    return where->second;
}

void object_index::restamp(std::uint32_t position, stamp at) {
    observation& seen = observations_[position];
    if (seen.at == at) return;
    seen.at = at;
    observed_made_ = false;  // its key changed: made again when next needed
}

void object_index::erase(const std::string& object) {
    if (entries_.erase(object) != 0) changed_ = true;
}

void object_index::retain(const std::unordered_set<std::string>& objects) {
    if (std::erase_if(entries_, [&](const auto& item) { return !objects.contains(item.first); }) != 0) changed_ = true;
}

void object_index::link_set(link_entry link) {
    if (link_ && *link_ == link) return;
    link_ = std::move(link);
    changed_ = true;
}

std::uint32_t object_index::position(const std::string& path) {
    auto [where, inserted] = positions_.try_emplace(path, static_cast<std::uint32_t>(paths_.size()));
    if (inserted) paths_.push_back(path);
    return where->second;
}

}  // namespace ze::pm
