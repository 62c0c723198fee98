#pragma once
// Each command of a shared sandbox alone, as in a sandbox of its own. The starter
// (command_starter) starts every command as the second process of new PID, mount, IPC
// and UTS namespaces. Their first process makes that mount namespace's /dev, /proc and
// /tmp anew, as bubblewrap made the sandbox's (with what the sandbox binds below them),
// waits for the command and ends with it; the kernel then ends whatever the command left
// running. The command gets no capability, no new privileges, /dev/null as its input and
// descriptors 0 to 2 only, and a session keyring of its own: it sees no other command
// and can signal none, and what it mounts, leaves in /tmp or adds to its keyring goes
// with it. Its /proc covers the kernel's settings and triggers (sys, sysrq-trigger, irq,
// bus) read-only, as the sandbox's own does.
//
// The starter holds CAP_SYS_ADMIN and CAP_SETPCAP in the sandbox's user namespace for
// this (bubblewrap grants them), and no command keeps either.
#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ze::pm {

class command_namespaces {
public:
    // The capabilities the starter needs, as bubblewrap's options name them.
    static const std::vector<std::string>& capabilities_needed();

    // Makes the calling process join a new session keyring of its own, so that the keys
    // one command adds to its session keyring are no other command's: 0, or the
    // system's reason it can't. Where the keyrings are closed to us (no such system
    // call, or refused outright) no command can share keys either: that counts as done.
    // Only system calls: it runs in a child that shares its parent's memory too.
    static int own_session_keyring();

    // Takes stock of the sandbox's /dev, /proc and /tmp, before any command has run;
    // nothing when /proc isn't the sandbox's own (a command could not be alone then).
    static std::optional<command_namespaces> survey();

    // One way to start the command.
    struct attempt {
        std::vector<std::string> argv;         // its first word is found in `path`
        std::vector<std::string> environment;  // NAME=value, the whole of it
        std::string directory;                 // relative to ours; empty: ours
        std::optional<std::string> path;       // the PATH to search; nothing: unset
    };

    static constexpr char isolation_failed = 'N';  // the namespaces couldn't be made
    static constexpr char exec_failed = 'X';       // no attempt could be executed

    struct start_result {
        pid_t first = -1;  // the first process, to reap: its exit code is the command's status
        char failure = 0;  // 0 while the command runs, else one of the two above
        int error = 0;     // the system's reason for the failure
    };

    // Starts the first attempt that can be executed, its standard output and error on
    // the two descriptors, with the signal mask given. With no attempts, only makes the
    // namespaces and drops the capabilities, and the first process ends with 0 (a trial).
    // Returns once the command runs, or failed to: launch, then outcome.
    start_result start(const std::vector<attempt>& attempts, int out, int err, const sigset_t& mask) const;
    // The start's first half: the namespaces' first process is made and goes on alone.
    // `report` is a descriptor to read once readable (outcome); -1 with the failure set
    // when not even that process could be made.
    struct launched {
        start_result result;
        int report = -1;
    };
    launched launch(const std::vector<attempt>& attempts, int out, int err, const sigset_t& mask) const;
    // The second half: how the start went, read from the report descriptor, which it
    // closes. It blocks until the command is executed or failed to be; a starter that
    // has others to start calls it once the descriptor is readable.
    static start_result outcome(launched started);

    // What the first process does, in order; made once by survey().
    struct step {
        // remember: a detached copy of the mount at the path, with those below it;
        // attach: puts a copy remembered at the path.
        enum kind { remember, fresh, directory, link, file, attach, bind_self, read_only, terminals };
        kind what;
        std::string path;
        std::string text;  // fresh: "type\0data"; link: its target; terminals: mount data
        unsigned long flags = 0;
        unsigned mode = 0;
        int slot = -1;  // remember and attach: the descriptor that holds the copy
    };
    const std::vector<step>& steps() const { return steps_; }

private:
    std::vector<step> steps_;
    int slots_ = 0;
};

}  // namespace ze::pm
