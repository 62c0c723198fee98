#pragma once
// The command lines of a session: an in-memory list that Up and Down browse, mirrored
// line by line into a history file, and optionally into a small key-value store that
// keeps the last 500 lines of a named history as one JSON array.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::console::repl {

// A directory of small files, one per key, private to the user.
class local_storage_backend {
public:
    explicit local_storage_backend(std::filesystem::path directory) : directory(std::move(directory)) {}
    local_storage_backend(const local_storage_backend&) = delete;
    local_storage_backend& operator=(const local_storage_backend&) = delete;

    // The key's file: the key with every byte but letters, digits and -_.!~*'() percent-encoded.
    std::filesystem::path file(std::string_view key) const;
    // Replaces the key's file (mode 0600) atomically; throws when it can't be written.
    void set_item(std::string_view key, std::string_view value);

    const std::filesystem::path directory;
    mutable std::mutex mutex;
};

class history {
public:
    history() = default;
    history(const history&) = delete;
    history& operator=(const history&) = delete;

    // Loads the history file, keeping its last limit lines; a longer file is rewritten to
    // those lines as a new file of mode 0600. Failures leave an in-memory history only.
    void set_file(const std::filesystem::path& path, std::uint64_t limit);
    // Appends the line to the history file (created with mode 0600); failures are ignored.
    // The caller holds mutex.
    void append(const std::string& line) const;
    // Records an executed line, which ends browsing and drops the edits made while
    // browsing; a line the filter refuses is kept nowhere, in memory or in the file. The
    // caller holds mutex.
    void record(const std::string& line);
    // Up (older) or Down (newer) from the line shown now, which is kept as the edit of the
    // entry it was taken from, as bash keeps it until a line runs. The line to show next;
    // none at either end. The caller holds mutex.
    std::optional<std::string> browse(bool older, const std::string& shown);
    // Puts the entries aside for a mode.
    void enter_mode();
    // Attaches the store under "cmd_history_" + id and loads what it holds.
    void set_id(const std::string& id);
    // Loads the stored entries; the caller holds mutex.
    void init();
    // Writes the newest 500 entries the filter accepts to the store; the caller holds mutex.
    void persist();

    std::mutex mutex;
    std::filesystem::path file;
    std::function<bool(std::string_view)> filter;
    std::shared_ptr<local_storage_backend> storage;
    std::string key;
    std::vector<std::string> entries;  // oldest first
    std::uint64_t position = 0;        // browse position: 0 none, 1 the newest entry, ...
    // Lines changed while browsing, by position (0: the line typed before browsing began).
    std::map<std::uint64_t, std::string> edits;
    std::vector<std::string> saved_entries;
    std::uint64_t saved_position = 0;
    bool in_mode = false;
};

namespace detail {
// The user's state directory: XDG_STATE_HOME, else $HOME/.local/state; none without either.
std::optional<std::filesystem::path> state_directory();
// The key-value store's directory, "pelk/local_storage" in the state directory, made
// private (0700); none, with a warning on standard error, when it is not a directory of
// this user that only this user can write.
std::optional<std::filesystem::path> local_storage_directory();
}  // namespace detail

}  // namespace ze::console::repl
