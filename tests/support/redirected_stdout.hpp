#pragma once
// Standard output (or another descriptor, such as standard error) pointed somewhere else
// for the life of the object: at a pseudo-terminal of a given width, or at a regular
// file, for tests of what programs do on a terminal.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace ze::test {

class redirected_stdout {
public:
    static constexpr int not_a_terminal = -1;

    // A pseudo-terminal whose window is terminal_columns wide (0: one that reports no
    // width), or, for not_a_terminal, a regular file that is deleted at once.
    explicit redirected_stdout(int terminal_columns, int descriptor = STDOUT_FILENO) : descriptor_(descriptor) {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_ = ::dup(descriptor_);
        if (terminal_columns != not_a_terminal) {
            master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
                target_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
                winsize size{};
                size.ws_row = 24;
                size.ws_col = static_cast<unsigned short>(terminal_columns);
                if (target_ >= 0) ::ioctl(target_, TIOCSWINSZ, &size);
            }
        } else {
            std::string path = (std::filesystem::temp_directory_path() / "pelk-stdout-XXXXXX").string();
            target_ = ::mkstemp(path.data());
            if (target_ >= 0) ::unlink(path.c_str());
        }
        if (target_ >= 0) ::dup2(target_, descriptor_);
    }
    ~redirected_stdout() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_, descriptor_);
        ::close(saved_);
        if (target_ >= 0) ::close(target_);
        if (master_ >= 0) ::close(master_);
    }
    redirected_stdout(const redirected_stdout&) = delete;
    redirected_stdout& operator=(const redirected_stdout&) = delete;

    // False where the target could not be opened (some containers have no pseudo-terminals).
    bool ok() const { return target_ >= 0; }

    // What was written so far to the regular file (not_a_terminal only).
    std::string written() const {
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(target_, buffer, sizeof buffer, at);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

private:
    int descriptor_ = STDOUT_FILENO;
    int saved_ = -1;
    int master_ = -1;
    int target_ = -1;
};

}  // namespace ze::test
