#include "core/filesystem/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>

namespace ze::core::filesystem {
namespace {

// An output buffer over a descriptor it does not own. A failed write makes the
// stream bad, which the caller sees after the flush.
class descriptor_buffer : public std::streambuf {
public:
    explicit descriptor_buffer(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

protected:
    int_type overflow(int_type ch) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    int sync() override { return drain() ? 0 : -1; }

public:
    // The errno of the first failed write, 0 while every write succeeded.
    int error() const { return error_; }

protected:

    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (count >= static_cast<std::streamsize>(buffer_.size())) {
            if (!drain() || !write_all(data, static_cast<std::size_t>(count))) return 0;
            return count;
        }
        return std::streambuf::xsputn(data, count);
    }

private:
    bool drain() {
        const auto pending = static_cast<std::size_t>(pptr() - pbase());
        const bool ok = write_all(pbase(), pending);
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return ok;
    }

    bool write_all(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                if (error_ == 0) error_ = errno;
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    int fd_;
    int error_ = 0;
    std::array<char, 65536> buffer_{};
};

// "cannot write PATH: REASON", the reason as the system words the error number, which the
// exception carries: a caller tells a full or read-only file system from other failures.
[[noreturn]] void write_failure(const std::filesystem::path& path, int error) {
    const std::string text = "cannot write " + path.string();
    if (error == 0) throw std::runtime_error(text);
    throw std::system_error(error, std::generic_category(), text);
}

// Writes name in the open directory through its temporary file; shown: the name as
// errors show it (the directory's path and the name).
void replace_at(int directory, const std::string& name, const std::filesystem::path& shown,
                const writer_function& writer, std::optional<std::filesystem::perms> mode) {
    const std::string temporary = name + ".tmp." + std::to_string(::getpid());
    std::filesystem::path shown_temporary = shown;
    shown_temporary += ".tmp." + std::to_string(::getpid());
    const auto remove_temporary = [&] { ::unlinkat(directory, temporary.c_str(), 0); };

    const ::mode_t create_mode = mode ? static_cast<::mode_t>(*mode) & 07777 : 0666;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        // A file left at this name by an earlier process with our id (or planted there,
        // a symbolic link included) goes first: the new file must be our own, created
        // here with its final mode, and never a file someone else opened or pointed.
        if (::unlinkat(directory, temporary.c_str(), 0) != 0 && errno != ENOENT)
            write_failure(shown_temporary, errno);
        fd = ::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
        if (fd < 0) write_failure(shown_temporary, errno);
        // Held until the file is renamed: it tells the unfinished file of a writer that runs
        // from one whose writer stopped, whatever their process ids say (a process in
        // another PID namespace, or an earlier one with our id). A file system without
        // such locks leaves the file unlocked, and so kept by every cleanup.
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        struct stat status {};
        if (locked == 0 && ::fstat(fd, &status) == 0 && status.st_nlink == 0 && attempt < 8) {
            // A cleanup took the file for abandoned between its creation and the lock.
            ::close(fd);
            fd = -1;
        }
    }

    // Closed apart from fd, after the rename: closing fd reports the write errors of some
    // file systems, and the lock must outlive it.
    const int lock_holder = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock_holder < 0) {
        const int error = errno;
        ::close(fd);
        remove_temporary();
        write_failure(shown_temporary, error);
    }
    struct lock_release {
        int fd;
        ~lock_release() { ::close(fd); }
    } release{lock_holder};

    try {
        // The umask may only have taken bits away; an explicit mode is meant exactly.
        if (mode && ::fchmod(fd, create_mode) != 0) write_failure(shown_temporary, errno);
        descriptor_buffer buffer(fd);
        std::ostream stream(&buffer);
        writer(stream);
        stream.flush();
        if (stream.fail()) write_failure(shown_temporary, buffer.error());
    } catch (...) {
        ::close(fd);
        remove_temporary();
        throw;
    }
    // Some file systems report a full disk or a lost server only when the file is closed.
    if (::close(fd) != 0 && errno != EINTR) {
        const int error = errno;
        remove_temporary();
        write_failure(shown_temporary, error);
    }

    // A symbolic link at the name is replaced, never written through.
    if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
        const int error = errno;
        remove_temporary();
        throw std::filesystem::filesystem_error("cannot rename", shown_temporary, shown,
                                                std::error_code(error, std::generic_category()));
    }
}

void replace(const std::filesystem::path& target, const writer_function& writer,
             std::optional<std::filesystem::perms> mode) {
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    if (target.has_parent_path()) std::filesystem::create_directories(parent);
    const int directory = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) write_failure(parent, errno);
    struct directory_close {
        int fd;
        ~directory_close() { ::close(fd); }
    } close_directory{directory};
    replace_at(directory, target.filename().string(), target, writer, mode);
}

}  // namespace

void atomic_replace(const std::filesystem::path& target, const writer_function& writer) {
    replace(target, writer, std::nullopt);
}

void atomic_replace(const std::filesystem::path& target, const writer_function& writer,
                    std::filesystem::perms mode) {
    replace(target, writer, mode);
}

void atomic_replace_at(int directory, const std::string& name, const std::filesystem::path& shown,
                       const writer_function& writer, std::optional<std::filesystem::perms> mode) {
    replace_at(directory, name, shown, writer, mode);
}

bool replace_if_changed(const std::filesystem::path& target, std::string_view content) {
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat status {};
        bool same = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                    static_cast<std::size_t>(status.st_size) == content.size();
        std::array<char, 65536> buffer;  // filled by read(): clearing it first would cost a pass over 64 KiB
        for (std::size_t at = 0; same && at < content.size();) {
            const ssize_t got = ::read(fd, buffer.data(), std::min(buffer.size(), content.size() - at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || content.compare(at, static_cast<std::size_t>(got),
                                            std::string_view(buffer.data(), static_cast<std::size_t>(got))) != 0) {
                same = false;
                break;
            }
            at += static_cast<std::size_t>(got);
        }
        ::close(fd);
        if (same) return false;
    }
    replace(target, [content](std::ostream& out) { out.write(content.data(), static_cast<std::streamsize>(content.size())); },
            std::nullopt);
    return true;
}

bool abandoned_temporary_remove(const std::filesystem::path& path) {
    if (!temporary_writer(path.filename().native())) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat opened {};
    struct stat there {};
    // Its writer holds the lock until the file has its final name, so while we hold it the
    // file stays where it is; it must still be the file at the path, not yet renamed away
    // and replaced.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &there) == 0 && there.st_dev == opened.st_dev && there.st_ino == opened.st_ino) {
        removed = ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

std::optional<pid_t> temporary_writer(std::string_view file_name) {
    static constexpr std::string_view marker = ".tmp.";
    const std::size_t at = file_name.rfind(marker);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const std::string_view digits = file_name.substr(at + marker.size());
    if (digits.empty() || digits.size() > 9 || digits.front() == '0') return std::nullopt;
    pid_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

}  // namespace ze::core::filesystem
