// Two pelk processes on one workspace take turns; sessions of one process, and a pelk
// started by the pelk that holds the workspace, do not wait for themselves.
#include "ze/pm/session/workspace_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::workspace;
using ze::pm::workspace_lock;

// A child process of its own (forked before the parent locks anything, as a separate
// pelk would be) that takes the workspace lock once told to go, with the variable a
// holding pelk passes to the programs it starts when `inherited` is set, and exits 0
// once it has the lock.
class child_locking {
public:
    child_locking(const workspace& w, bool inherited = false) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            char go = 0;
            if (::read(fds[0], &go, 1) != 1) ::_exit(2);
            if (inherited) ::setenv("PELK_HELD_WORKSPACE", w.root().c_str(), 1);
            workspace_lock held(w);
            ::_exit(0);
        }
        ::close(fds[0]);
        go_ = fds[1];
    }
    ~child_locking() {
        if (go_ >= 0) ::close(go_);
    }
    void go() { (void)!::write(go_, "g", 1); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

// The child's exit status once it ended within the time, else nothing.
std::optional<int> ended_within(pid_t child, std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    do {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

TEST(workspace_lock, a_second_process_waits_until_the_first_lets_go) {
    ze::test::scratch_directory root("pelk-lock");
    ze::test::scoped_environment unset("PELK_HELD_WORKSPACE", nullptr);
    const workspace w = workspace::at(root.path());
    child_locking child(w);
    ASSERT_GT(child.pid(), 0);
    {
        workspace_lock held(w);
        // A second session of this process shares the lock instead of waiting for it.
        { workspace_lock again(w); }
        EXPECT_TRUE(fs::exists(w.busy_file()));
        EXPECT_STREQ(std::getenv("PELK_HELD_WORKSPACE"), w.root().c_str());

        child.go();
        EXPECT_EQ(ended_within(child.pid(), std::chrono::milliseconds(300)), std::nullopt) << "the child did not wait";
    }
    EXPECT_EQ(std::getenv("PELK_HELD_WORKSPACE"), nullptr);
    EXPECT_EQ(ended_within(child.pid(), std::chrono::seconds(30)), 0);
}

TEST(workspace_lock, a_pelk_started_by_the_holder_and_other_workspaces_go_on) {
    ze::test::scratch_directory root("pelk-lock");
    ze::test::scratch_directory other("pelk-lock");
    ze::test::scoped_environment unset("PELK_HELD_WORKSPACE", nullptr);
    const workspace w = workspace::at(root.path());
    child_locking started_by_holder(w, true);
    child_locking elsewhere(workspace::at(other.path()));
    ASSERT_GT(started_by_holder.pid(), 0);
    ASSERT_GT(elsewhere.pid(), 0);

    workspace_lock held(w);
    started_by_holder.go();
    elsewhere.go();
    EXPECT_EQ(ended_within(started_by_holder.pid(), std::chrono::seconds(30)), 0);
    EXPECT_EQ(ended_within(elsewhere.pid(), std::chrono::seconds(30)), 0);
}

}  // namespace
