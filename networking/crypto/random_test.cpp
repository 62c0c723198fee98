#include "networking/crypto/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace ze::networking::crypto;

int calls = 0;

ssize_t no_such_call(void*, std::size_t, unsigned) {
    ++calls;
    errno = ENOSYS;
    return -1;
}

ssize_t short_reads(void* buffer, std::size_t length, unsigned) {
    ++calls;
    auto* out = static_cast<unsigned char*>(buffer);
    const std::size_t n = length < 3 ? length : 3;
    for (std::size_t i = 0; i < n; ++i) out[i] = 0x5a;
    return static_cast<ssize_t>(n);
}

ssize_t broken(void*, std::size_t, unsigned) {
    errno = EPERM;
    return -1;
}

struct seam {
    explicit seam(detail::getrandom_function f) : previous(detail::replace_getrandom(f)) { calls = 0; }
    ~seam() { detail::replace_getrandom(previous); }
    detail::getrandom_function previous;
};

TEST(random_bytes, fills_the_whole_buffer) {
    std::vector<std::byte> a(4096), b(4096);
    random_bytes(a);
    random_bytes(b);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<std::byte>(4096));

    seam s(&short_reads);
    std::vector<std::byte> c(10);
    random_bytes(c);
    EXPECT_EQ(calls, 4);  // 3 + 3 + 3 + 1
    EXPECT_EQ(c, std::vector<std::byte>(10, std::byte{0x5a}));
}

TEST(random_bytes, empty_buffer_makes_no_call) {
    seam s(&no_such_call);
    random_bytes({});
    EXPECT_EQ(calls, 0);
}

TEST(random_bytes, without_getrandom_reads_dev_urandom) {
    seam s(&no_such_call);
    std::vector<std::byte> a(1000);
    random_bytes(a);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(a, std::vector<std::byte>(1000));
}

// Any other failure ends the process with exactly the one line on standard error.
TEST(random_bytes, failure_aborts_with_the_entropy_line) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        detail::replace_getrandom(&broken);
        std::byte buffer[16];
        random_bytes(buffer);
        ::_exit(0);
    }
    ::close(err[1]);
    std::string output;
    char chunk[256];
    for (ssize_t got; (got = ::read(err[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<std::size_t>(got));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_EQ(output, "ze::networking::crypto: could not obtain secure entropy\n");
    EXPECT_EQ(output.size(), 56u);
}

}  // namespace
