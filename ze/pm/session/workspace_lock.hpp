#pragma once
// Keeps two pelk commands from changing one workspace at once: one prunes the sysroot
// while the other links against it, or both rewrite the build tree. A session holds an
// exclusive lock on the workspace's busy file for its whole life; a second command
// waits for it, saying once what it waits for.
#include <filesystem>

#include "ze/pm/workspace/workspace.hpp"

namespace ze::pm {

class workspace_lock {
public:
    // Blocks until this process holds the workspace. Sessions of one process on one
    // workspace share the lock (a lock on a file is per open file, so a second one would
    // wait for the first for ever). A workspace whose state directory can't be written
    // (a read-only checkout) can't be changed by anyone: it is not locked.
    explicit workspace_lock(const workspace& w);
    ~workspace_lock();

    workspace_lock(const workspace_lock&) = delete;
    workspace_lock& operator=(const workspace_lock&) = delete;

private:
    std::filesystem::path path_;
};

}  // namespace ze::pm
