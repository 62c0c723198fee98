/*
 * Checks that a descriptor number has one owner at a time, by asking the kernel whether the number
 * is still open after each move, release or end of scope. Real descriptors on /dev/null are used,
 * so a missed close shows.
 */
#include "core/io/descriptor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

using ze::core::io::descriptor;

// F_GETFD changes nothing and fails on a closed number. The answer holds only while nothing else
// opens a file, since the kernel reuses freed numbers.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_NE(fd, -1);
    return fd;
}

TEST(Descriptor, ClosesOnDestructionAndMovesLeaveMinusOne) {
    int fd = open_null();
    {
        descriptor owner(fd);
        EXPECT_EQ(owner.get(), fd);
        descriptor moved(std::move(owner));
        EXPECT_EQ(owner.get(), -1);
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(moved.get(), fd);
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(Descriptor, MoveAssignmentClosesTheTargetsOwnDescriptor) {
    int a = open_null();
    int b = open_null();
    descriptor target(a);
    descriptor source(b);
    target = std::move(source);
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    EXPECT_EQ(target.get(), b);
    EXPECT_EQ(source.get(), -1);

    // Assigning an object to itself keeps the descriptor open.
    auto& same = target;
    target = std::move(same);
    EXPECT_EQ(target.get(), b);
    EXPECT_TRUE(is_open(b));
}

TEST(Descriptor, ReleaseGivesUpOwnershipAndStateHandsOver) {
    int fd = open_null();
    {
        descriptor owner(fd);
        EXPECT_EQ(owner.release(), fd);
        EXPECT_EQ(owner.get(), -1);
    }
    EXPECT_TRUE(is_open(fd));

    // After release() nobody owns fd; state takes it over, and adopted closes it when the test
    // ends.
    descriptor::impl::posix::state state(fd);
    descriptor adopted(std::move(state));
    EXPECT_EQ(state.get(), -1);
    EXPECT_EQ(adopted.get(), fd);
}

}  // namespace
