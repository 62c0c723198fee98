// Writing the credentials file. Several pelk processes may log in and out at once, and a
// crash or a full disk must not cost the tokens already stored: every change reads,
// changes and replaces the whole file under a lock, and the file is replaced atomically,
// never truncated in place.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/filesystem/atomic_replace.hpp"
#include "core/log/journal.hpp"
#include "ze/pm/index/client.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::index {

using core::log::journal;
using core::log::journal_level;
using core::serialization::ordered_json;

namespace {

// An exclusive flock of "credentials.json.lock" beside the credentials file, held while
// the object lives; the mutex keeps the threads of this process apart as well.
class credentials_lock {
public:
    explicit credentials_lock(const std::filesystem::path& file) : guard_(mutex()) {
        std::filesystem::create_directories(file.parent_path());
        const std::filesystem::path path = file.string() + ".lock";
        do {
            descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        } while (descriptor_ < 0 && errno == EINTR);
        if (descriptor_ < 0)
            throw runtime_exception("Couldn't open {}: {}", path, std::generic_category().message(errno));
        int result;
        do {
            result = ::flock(descriptor_, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            const int error = errno;
            ::close(descriptor_);
            throw runtime_exception("Couldn't lock {}: {}", path, std::generic_category().message(error));
        }
    }
    ~credentials_lock() { ::close(descriptor_); }
    credentials_lock(const credentials_lock&) = delete;
    credentials_lock& operator=(const credentials_lock&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    std::unique_lock<std::mutex> guard_;
    int descriptor_ = -1;
};

// A free name beside the file for a damaged copy of it: its path and ".damaged", then
// ".damaged.1" and so on, so that no earlier copy is lost. The copy keeps mode 0600.
std::filesystem::path set_aside(const std::filesystem::path& file) {
    std::filesystem::path aside = file.string() + ".damaged";
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++n) {
        aside = file.string() + ".damaged." + std::to_string(n);
    }
    std::filesystem::rename(file, aside);
    // A link is moved as it is: what it points to is not this file's to change.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(aside)))
        std::filesystem::permissions(aside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return aside;
}

}  // namespace

void client::credentials_write(const ordered_json& document) {
    const std::filesystem::path file = credentials_file();
    const std::string text = document.dump(2) + "\n";
    try {
        // Mode 0600 from the moment the file exists: the tokens are nobody else's business.
        core::filesystem::atomic_replace(
            file, [&](std::ostream& out) { out << text; },
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } catch (const std::exception& e) {
        throw runtime_exception("Couldn't write {}: {}", file, std::string(e.what()));
    }
}

bool client::credentials_update(const std::function<bool(ordered_json&)>& change, bool replace_damaged) {
    const std::filesystem::path file = credentials_file();
    const credentials_lock lock(file);
    credentials_reading reading = credentials_read();
    if (!reading.document) {
        if (!replace_damaged) throw runtime_exception("{}: {}", file.string(), reading.reason);
        // Kept, not lost: it may hold tokens that someone wants to copy out by hand.
        const std::filesystem::path aside = set_aside(file);
        journal::emit_if(journal_level::warn, "{} could not be read ({}): it is now {}, and a new one is written",
                         file.string(), reading.reason, aside.string());
        reading.document = ordered_json(ordered_json::object_t{});
        (*reading.document)["indexes"] = ordered_json(ordered_json::object_t{});
    }
    const bool changed = change(*reading.document);
    if (changed || reading.moved) credentials_write(*reading.document);
    return changed;
}

void client::token_store(const std::string& account, const std::string& token) const {
    address_check();
    credentials_update(
        [&](ordered_json& document) {
            document["schema"] = ordered_json(1);
            ordered_json entry(ordered_json::object_t{});
            entry["account"] = ordered_json(account);
            entry["token"] = ordered_json(token);
            document["indexes"][credentials_key()] = std::move(entry);
            return true;
        },
        true);
}

bool client::credentials_forget(ordered_json& document) const {
    const std::string key = credentials_key();
    return !key.empty() && document["indexes"].erase(key);
}

}  // namespace ze::pm::index
