#include "ze/pm/index/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::index {

namespace {

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

store_lock::store_lock(std::mutex& mutex, const std::filesystem::path& database_directory, mode kind)
    : guard_(mutex) {
    if (kind == mode::exclusive) std::filesystem::create_directories(database_directory);
    const std::filesystem::path path = database_directory / file_name;
    // Read-only is enough for flock, and lets a reader lock a database it may not change.
    do {
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0) {
        if (kind == mode::shared && errno == ENOENT) return;
        throw runtime_exception("Couldn't open the index's lock file {}: {}", path, reason(errno));
    }
    const int operation = kind == mode::exclusive ? LOCK_EX : LOCK_SH;
    int result;
    do {
        result = ::flock(descriptor_, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(descriptor_);
        throw runtime_exception("Couldn't lock the index's lock file {}: {}", path, reason(error));
    }
}

store_lock::~store_lock() {
    if (descriptor_ >= 0) ::close(descriptor_);  // closing releases the flock
}

}  // namespace ze::pm::index
