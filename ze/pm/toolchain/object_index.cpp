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

// The file is text: a first line that names the format, the path table, one line per
// object, then the artifact's link, if any. Every string is written as its length, ':'
// and its bytes, so paths and commands may hold any byte, spaces and line ends included;
// a stamp is a time and a size.
//
//   pelk object index 2
//   <paths>
//   <length>:<path>                                  (one line each)
//   <objects>
//   <length>:<object> <time> <size> <length>:<command> <count> (<path position> <time> <size>)...
//   <links: 0 or 1>
//   <length>:<artifact> <time> <size> <length>:<command> <count>
//   <length>:<path> <time> <size> <length>:<digest>  (count lines)
constexpr std::string_view first_line = "pelk object index 2\n";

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
    auto size = in.number<std::int64_t>(end);
    if (!size || *size < (absent ? -1 : 0) || (*size == -1 && *modified != 0)) return std::nullopt;
    return object_index::stamp{*modified, *size};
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
    out += end;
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
    if ((flags & AT_SYMLINK_NOFOLLOW) != 0 && !S_ISREG(status.st_mode)) return {};
    return {std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
            static_cast<std::int64_t>(status.st_size)};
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
    auto objects = in.number<std::size_t>('\n');
    if (!objects || *objects > in.left() / 3) return {};
    for (std::size_t i = 0; i < *objects; ++i) {
        const auto object = read_output(in);
        if (!object) return {};
        entry e{object->at, std::string(object->command), {}};
        // An object is always made from something: at least its source.
        auto count = in.number<std::size_t>(' ');
        if (!count || *count == 0 || *count > in.left() / 6) return {};
        e.prerequisites.reserve(*count);
        for (std::size_t p = 0; p < *count; ++p) {
            auto position = in.number<std::uint32_t>(' ');
            if (!position || *position >= index.paths_.size()) return {};
            auto seen = read_stamp(in, p + 1 < *count ? ' ' : '\n', false);
            if (!seen) return {};
            e.prerequisites.push_back({*position, *seen});
        }
        if (!index.entries_.try_emplace(std::string(object->name), std::move(e)).second) return {};
    }
    auto links = in.number<std::size_t>('\n');
    if (!links || *links > 1) return {};
    if (*links == 1) {
        const auto artifact = read_output(in);
        if (!artifact) return {};
        link_entry link{std::string(artifact->name), artifact->at, std::string(artifact->command), {}};
        auto count = in.number<std::size_t>('\n');
        if (!count || *count > in.left() / 9) return {};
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

    // Only the paths some entry still names, numbered in the order they are first met.
    std::vector<std::uint32_t> renumbered(paths_.size(), std::numeric_limits<std::uint32_t>::max());
    std::vector<std::uint32_t> kept;
    for (const auto* item : sorted) {
        for (const prerequisite& p : item->second.prerequisites) {
            if (renumbered[p.path] != std::numeric_limits<std::uint32_t>::max()) continue;
            renumbered[p.path] = static_cast<std::uint32_t>(kept.size());
            kept.push_back(p.path);
        }
    }

    std::string out(first_line);
    out += std::to_string(kept.size());
    out += '\n';
    for (std::uint32_t p : kept) append_string(out, paths_[p], '\n');
    out += std::to_string(sorted.size());
    out += '\n';
    for (const auto* item : sorted) {
        const entry& e = item->second;
        append_string(out, item->first, ' ');
        append_stamp(out, e.object, ' ');
        append_string(out, e.command, ' ');
        out += std::to_string(e.prerequisites.size());
        for (const prerequisite& p : e.prerequisites) {
            out += ' ';
            out += std::to_string(renumbered[p.path]);
            out += ' ';
            out += std::to_string(p.at.modified);
            out += ' ';
            out += std::to_string(p.at.size);
        }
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
                       std::vector<prerequisite> prerequisites) {
    entries_.insert_or_assign(object, entry{at, std::move(command), std::move(prerequisites)});
    changed_ = true;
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
