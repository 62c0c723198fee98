#pragma once
// The sandboxes that a build's confined commands share. Starting bubblewrap costs more
// than many a compile (a user, mount, pid, network, IPC and UTS namespace, and every
// bind mount); commands that need exactly the same binds (a target's compiles and its
// link) need exactly the same sandbox. Each bind set gets one bubblewrap, with the
// same prefix a command of its own would get (and the capabilities its starter needs),
// whose command is pelk's own program as the command starter; the commands are handed
// to it, and it starts each in the sandbox as bubblewrap would have, alone in process,
// mount, IPC and UTS namespaces of its own (command_namespaces), which end with it.
//
// Commands of one sandbox see the same files, as they would each in their own, and
// nothing of one another: each has its own /tmp, /dev and /proc. What they share is
// the sandbox's network namespace, which holds loopback alone. Tests, tasks and
// manifests keep a sandbox each.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ze/pm/process_runner.hpp"

namespace ze::core::threading {
class thread_pool;
}

namespace ze::pm {

class command_sandboxes {
public:
    command_sandboxes();
    // Ends every sandbox and waits for each to go.
    ~command_sandboxes();
    command_sandboxes(const command_sandboxes&) = delete;
    command_sandboxes& operator=(const command_sandboxes&) = delete;

    // Runs the command (what follows "--") with captured output in the sandbox that
    // `prefix` makes, starting that sandbox when none runs for the same binds. Nothing
    // when no sandbox can be had for it, when the sandbox went before it took the
    // command, or when the command could not be alone in it: the caller then runs the
    // command behind a prefix of its own. A sandbox
    // that goes while the command runs gives the command bubblewrap's status, as the
    // command's own sandbox would have. Several threads may call it at once.
    std::optional<process_result> run(const std::vector<std::string>& prefix, const std::vector<std::string>& command);

    // The program that bubblewrap starts as the starter (see command_starter); empty,
    // the default: none, and no command shares a sandbox. pelk's main names its own.
    static std::filesystem::path& starter_program();

    // Sandboxes kept running at most; the least recently used idle one ends first.
    static constexpr std::size_t kept = 8;

private:
    class sandbox;
    struct entry {
        std::shared_ptr<sandbox> running;
        bool starting = true;
        bool failed = false;  // it couldn't start: its commands run as before
        std::uint64_t last_use = 0;
    };

    std::shared_ptr<sandbox> sandbox_for(const std::string& key, const std::vector<std::string>& prefix);
    std::shared_ptr<sandbox> start(const std::vector<std::string>& prefix);
    void forget(const std::string& key, const std::shared_ptr<sandbox>& gone);

    std::mutex mutex_;
    std::condition_variable changed_;
    // The thread the sandboxes start on, made with the first; it goes after them.
    std::unique_ptr<core::threading::thread_pool> launcher_;
    std::map<std::string, entry> entries_;  // by prefix and the identity of what it binds
    std::uint64_t uses_ = 0;
};

}  // namespace ze::pm
