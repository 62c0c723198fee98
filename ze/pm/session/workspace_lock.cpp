#include "ze/pm/session/workspace_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "core/log/journal.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

// Names the workspace this process holds, for the programs it starts: a hook or a test
// that runs pelk on the same workspace would otherwise wait for the pelk waiting for it.
constexpr const char* held_variable = "PELK_HELD_WORKSPACE";

struct held {
    int fd = -1;  // -1: not locked here (read-only state directory, or held by the parent pelk)
    unsigned users = 0;
    bool exported = false;  // held_variable set by this process
};

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<fs::path, held>& registry() {
    static std::map<fs::path, held> files;
    return files;
}

int open_busy_file(const workspace& w) {
    std::error_code ignored;
    fs::create_directories(w.state_directory(), ignored);
    const fs::path path = w.busy_file();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A lock needs no write access: an existing file is locked through a read-only descriptor.
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

int lock(int fd, int operation) {
    int result = 0;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

workspace_lock::workspace_lock(const workspace& w) : path_(w.busy_file()) {
    std::lock_guard guard(registry_mutex());
    held& entry = registry()[path_];
    if (entry.users++ > 0) return;
    if (const char* parent = std::getenv(held_variable); parent != nullptr && w.root() == fs::path(parent)) return;
    entry.fd = open_busy_file(w);
    if (entry.fd < 0) return;
    bool locked = lock(entry.fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK) {
        core::log::journal::emit_if(core::log::journal_level::info,
                                    "Waiting for the other pelk working in {} to finish", w.root().string());
        locked = lock(entry.fd, LOCK_EX) == 0;
    }
    if (locked) {
        entry.exported = ::setenv(held_variable, w.root().c_str(), 1) == 0;
        return;
    }
    // A file system without locks: go on as before locks existed.
    ::close(entry.fd);
    entry.fd = -1;
}

workspace_lock::~workspace_lock() {
    std::lock_guard guard(registry_mutex());
    auto found = registry().find(path_);
    if (found == registry().end() || --found->second.users > 0) return;
    if (found->second.fd >= 0) ::close(found->second.fd);  // closing releases the lock
    if (found->second.exported) ::unsetenv(held_variable);
    registry().erase(found);
}

}  // namespace ze::pm
