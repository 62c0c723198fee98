/*
 * Keeps a shell's command lines in memory and copies them to two optional places: a history file
 * that grows by one line at a time, and a JSON array in a key-value directory that is rewritten
 * whole. set_file and set_id load the earlier lines and append them to entries; record then adds
 * each executed line, and browse walks the list by a position counted from its newest end.
 * set_file, enter_mode and set_id lock the mutex themselves, while record, browse, init and
 * persist expect it to be held, so calling one of the first group under the lock would deadlock.
 * Failures while loading, or in finding a store directory, leave the in-memory list usable.
 */
#include "console/repl/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "core/filesystem/atomic_replace.hpp"
#include "core/serialization/json.hpp"

namespace ze::console::repl {

namespace fs = std::filesystem;

namespace {

// The window is taken before the filter runs in persist, so the store may hold fewer lines than
// this.
constexpr std::size_t stored_entries = 500;
constexpr auto private_file = fs::perms::owner_read | fs::perms::owner_write;

// '%' is not in the set and becomes %25 itself, so two different names never encode to the same
// text. '/' is not in it either, which keeps a name to a single path component.
bool kept_as_is(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

namespace detail {

std::optional<fs::path> state_directory() {
    // A variable set to an empty string counts as unset; otherwise the path would turn out
    // relative to the working directory.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') return fs::path(state);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return fs::path(home) / ".local" / "state";
    return std::nullopt;
}

std::optional<fs::path> local_storage_directory() {
    const auto state = state_directory();
    if (!state) {
        std::cerr << "warning: no state directory (neither XDG_STATE_HOME nor HOME is set): "
                     "the command history is not stored\n";
        return std::nullopt;
    }
    const fs::path directory = *state / "pelk" / "local_storage";
    std::error_code ignored;
    // An error here needs no check: if the parent is missing, the mkdir below fails with something
    // other than EEXIST and prints the warning.
    fs::create_directories(directory.parent_path(), ignored);
    // The mode is given at creation, so a new directory is never open to others, not even briefly.
    // EEXIST goes on to the checks below, since what exists may be anything.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        std::cerr << "warning: cannot create " << directory.string() << ": the command history is not stored\n";
        return std::nullopt;
    }
    // Another user's directory, or one others may write to, could hold planted files.
    struct stat status{};
    // lstat doesn't follow a symbolic link, so a link to a directory fails S_ISDIR and is refused.
    if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::cerr << "warning: " << directory.string()
                  << " is not a directory of this user that only this user can write: "
                     "the command history is not stored there\n";
        return std::nullopt;
    }
    // Only read and search bits for others can be left at this point: 0755 becomes 0700, while
    // 0775 was refused above.
    if ((status.st_mode & 0077) != 0) ::chmod(directory.c_str(), 0700);  // made before, less private
    return directory;
}

}  // namespace detail

fs::path local_storage_backend::file(std::string_view name) const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char ch : name) {
        // Through a signed char, a byte such as 0xC3 would be negative and index before the start
        // of hex. As unsigned it gives "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (kept_as_is(c)) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return directory / encoded;
}

void local_storage_backend::set_item(std::string_view name, std::string_view value) {
    // init reads under this same mutex, so a load and a write through one backend don't overlap.
    std::lock_guard lock(mutex);
    core::filesystem::atomic_replace(
        file(name), [&](std::ostream& out) { out.write(value.data(), static_cast<std::streamsize>(value.size())); },
        private_file);
}

// Loaded lines go behind whatever entries already holds, and the trim counts both. The decision to
// rewrite depends on the file's own lines alone.
void history::set_file(const fs::path& path, std::uint64_t limit) {
    std::lock_guard lock(mutex);
    file = path;
    std::error_code ignored;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);

    std::uint64_t loaded = 0;
    if (std::ifstream in(path, std::ios::binary); in) {
        // A last line without a line feed is still read. In binary mode a carriage return stays
        // part of its line.
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            entries.push_back(std::move(line));
            ++loaded;
        }
    }
    // The size test comes first because stepping back limit places from end() would otherwise pass
    // begin(). With 1200 entries and a limit of 1000, the first 200 go; a limit of 0 removes them
    // all.
    if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(limit));
    if (loaded <= limit) return;
    // A new file replaces the old one whole: a crash or a full disk meanwhile leaves the
    // old file as it was.
    try {
        core::filesystem::atomic_replace(
            path,
            [&](std::ostream& out) {
                for (const auto& entry : entries) out << entry << '\n';
            },
            private_file);
    } catch (const std::exception&) {
        // The history works from memory; the file stays as it was.
    }
}

void history::append(const std::string& line) const {
    // Opened anew for each line, so the line reaches whichever file has the path now, even after a
    // rewrite has replaced it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string bytes = line + "\n";
    // One write, so that concurrent shells appending to the same file don't interleave.
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

void history::record(const std::string& line) {
    // Reset before the checks below, so a refused or repeated line ends browsing too.
    position = 0;
    edits.clear();
    // What stays out of the file isn't brought back by Up either.
    if (filter && !filter(line)) return;
    // Only the entry just before counts as a repeat: a, a, b, a is kept as a, b, a.
    if (!entries.empty() && entries.back() == line) return;
    entries.push_back(line);
    // Lines run in a mode stay in memory and reach neither the file nor the store.
    if (in_mode) return;
    if (!file.empty()) append(line);
    if (storage && !key.empty()) persist();
}

std::optional<std::string> history::browse(bool older, const std::string& shown) {
    const std::uint64_t count = entries.size();
    // At either end nothing changes: the position stays and the shown line isn't saved as an edit.
    if (older ? position >= count : position == 0) return std::nullopt;
    // Valid for 1 to count only. With entries {a, b}, position 1 is entries[1], "b", and position
    // 2 is entries[0], "a".
    const auto entry = [&](std::uint64_t at) -> const std::string& { return entries[count - at]; };
    // Position 0 has no entry, so it must be tested before entry() is called. A line changed back
    // to its entry's text loses its edit.
    if (position == 0 || shown != entry(position)) edits[position] = shown;
    else edits.erase(position);
    position = older ? position + 1 : position - 1;
    if (const auto edited = edits.find(position); edited != edits.end()) return edited->second;
    return position == 0 ? std::string() : entry(position);
}

void history::enter_mode() {
    std::lock_guard lock(mutex);
    saved_entries = std::move(entries);
    saved_position = position;
    // A moved-from vector has unspecified contents, so it is cleared explicitly. The edits go as
    // well, because their positions refer to the entries put aside.
    entries.clear();
    edits.clear();
    position = 0;
    in_mode = true;
}

void history::set_id(const std::string& id) {
    std::lock_guard lock(mutex);
    // The directory is looked up and checked only while no store is attached; a later call just
    // switches the key and loads that key's entries behind the present ones.
    if (!storage) {
        const auto directory = detail::local_storage_directory();
        if (!directory) return;
        storage = std::make_shared<local_storage_backend>(*directory);
    }
    key = "cmd_history_" + id;
    init();
}

void history::init() {
    if (!storage) return;
    std::string content;
    {
        std::lock_guard lock(storage->mutex);
        std::ifstream in(storage->file(key), std::ios::binary);
        if (!in) return;
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A read error may have cut the text short, so nothing is parsed from it.
        if (in.bad()) return;
    }
    try {
        core::serialization::json::detail::reader reader{content};
        reader.depth = 1;
        const auto stored = reader.element();
        reader.skip_white_space();
        // The reader stops after one value. Text left over, as in ["x"] trailing, rejects the
        // whole store before any entry has been added.
        if (reader.pos != content.size()) reader.fail("trailing bytes");
        const auto* list = std::get_if<core::serialization::json::value::array_t>(&stored.data);
        if (list == nullptr) return;
        for (const auto& element : *list) {
            // Elements that aren't strings are skipped: [1,"kept",null] adds only "kept".
            if (const auto* text = std::get_if<std::string>(&element.data)) entries.push_back(*text);
        }
    } catch (const std::exception&) {
        // A damaged store adds nothing.
    }
}

void history::persist() {
    if (!storage) return;
    core::serialization::json::value::array_t kept;
    // With 600 entries first is 100; with 500 or fewer it is 0, and the test keeps the unsigned
    // subtraction from wrapping.
    const std::size_t first = entries.size() > stored_entries ? entries.size() - stored_entries : 0;
    for (std::size_t i = first; i < entries.size(); ++i) {
        // Entries loaded from the file or the store never passed the filter in record, so it is
        // applied again here.
        if (!filter || filter(entries[i])) kept.emplace_back(entries[i]);
    }
    storage->set_item(key, core::serialization::json::dump(core::serialization::json::value(std::move(kept))));
}

}  // namespace ze::console::repl
