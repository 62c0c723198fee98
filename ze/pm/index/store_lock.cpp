#include "ze/pm/index/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include "core/text/printable.hpp"

namespace ze::pm::index {

namespace {

// "Couldn't <step> the index's lock file <path>: <reason>", carrying the error number: the
// index tells a full or read-only file system from other failures by it.
[[noreturn]] void lock_file_failure(const char* step, const std::filesystem::path& path, int error) {
    throw std::system_error(error, std::generic_category(),
                            std::string("Couldn't ") + step + " the index's lock file " +
                                core::text::printable(path.string()));
}

}  // namespace

store_lock::store_lock(std::mutex& mutex, const std::filesystem::path& database_directory, mode kind,
                       std::atomic<int>* waiting)
    : guard_(mutex, std::defer_lock), path_(database_directory / file_name) {
    if (waiting != nullptr) {
        ++*waiting;
        guard_.lock();
        --*waiting;
    } else {
        guard_.lock();
    }
    if (kind == mode::exclusive) std::filesystem::create_directories(database_directory);
    // Read-only is enough for flock, and lets a reader lock a database it may not change;
    // a changer also writes the change tag.
    const int access = kind == mode::exclusive ? O_RDWR : O_RDONLY;
    do {
        descriptor_ = ::open(path_.c_str(), access | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0) {
        if (kind == mode::shared && errno == ENOENT) return;
        lock_file_failure("open", path_, errno);
    }
    const int operation = kind == mode::exclusive ? LOCK_EX : LOCK_SH;
    int result;
    do {
        result = ::flock(descriptor_, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(descriptor_);
        lock_file_failure("lock", path_, error);
    }
}

store_lock::~store_lock() {
    if (descriptor_ >= 0) ::close(descriptor_);  // closing releases the flock
}

std::string store_lock::tag_at(off_t offset) const {
    if (descriptor_ < 0) return {};
    std::array<char, tag_size> tag{};
    ssize_t got;
    do {
        got = ::pread(descriptor_, tag.data(), tag.size(), offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) lock_file_failure("read", path_, errno);
    return std::string(tag.data(), static_cast<std::size_t>(got));
}

void store_lock::tag_write(std::string_view tag, off_t offset) const {
    ssize_t written;
    do {
        written = ::pwrite(descriptor_, tag.data(), tag.size(), offset);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(tag.size())) {
        const int error = written < 0 ? errno : EIO;
        lock_file_failure("write", path_, error);
    }
}

std::string store_lock::change_tag() const { return tag_at(0); }

void store_lock::mark_change() const {
    // Random, not counted: a store made again from nothing must not come back to a tag
    // that someone kept from its earlier life.
    thread_local std::mt19937_64 random = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    static constexpr char hex[] = "0123456789abcdef";
    std::array<char, tag_size> tag{};
    std::uint64_t bits = random();
    for (char& digit : tag) {
        digit = hex[bits & 15];
        bits >>= 4;
    }
    tag_write(std::string_view(tag.data(), tag.size()), 0);
}

}  // namespace ze::pm::index
