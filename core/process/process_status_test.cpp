/*
 * Checks the parsed status against what the system calls say of this process and of children it
 * forks. Some children take names that could mislead the parser, another is held as a zombie, and
 * each is reaped within its test.
 */
#include "core/process/process_status.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

using ze::core::process::process_status;

// A child that names itself `name` (which the kernel shows in parentheses in its stat
// line) and then waits to be killed.
pid_t named_child(const char* name) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_NAME, name);
        [[maybe_unused]] const ssize_t ignored = ::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    char byte;
    // Blocks until the child has written its byte, which it does after taking its name; without
    // this the parent could still see the name inherited through the fork.
    [[maybe_unused]] const ssize_t got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return child;
}

TEST(process_status, reads_its_own_line) {
    const auto self = process_status::of(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->id, ::getpid());
    EXPECT_EQ(self->parent, ::getppid());
    EXPECT_EQ(self->group, ::getpgrp());
    EXPECT_EQ(self->session, ::getsid(0));
    // The process is running while it reads its own line, so the state can't be a sleeping one.
    EXPECT_EQ(self->state, 'R');
    EXPECT_FALSE(self->ended());
}

// The name may hold spaces and parentheses; the fields after it are still found.
TEST(process_status, names_that_look_like_fields_are_skipped) {
    for (const char* name : {"plain", "a) b (c", ") 1 2 3", "((", " ", "fifteen-letters"}) {
        SCOPED_TRACE(name);
        const pid_t child = named_child(name);
        ASSERT_GT(child, 0);
        const auto status = process_status::of(child);
        bool listed = false;
        process_status::each([&](const process_status& each) { listed = listed || each.id == child; });
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Asserted only now that the child is killed and reaped, since a failed assertion returns
        // from the test at once.
        ASSERT_TRUE(status);
        EXPECT_STREQ(status->name.data(), name);
        EXPECT_EQ(status->parent, ::getpid());
        EXPECT_EQ(status->group, ::getpgrp());
        EXPECT_EQ(status->session, ::getsid(0));
        EXPECT_TRUE(listed);
    }
}

TEST(process_status, an_ended_child_is_a_zombie_until_reaped_and_then_gone) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // WNOWAIT waits for the end but leaves the child unreaped, so its stat line can still be read
    // as a zombie's.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    const auto zombie = process_status::of(child);
    ASSERT_TRUE(zombie);
    EXPECT_TRUE(zombie->ended());
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(process_status::of(child));
    EXPECT_FALSE(process_status::of(0));
    EXPECT_FALSE(process_status::of(-1));
}

}  // namespace
