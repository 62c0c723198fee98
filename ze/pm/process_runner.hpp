#pragma once
// Every external command of the package manager runs through process_runner::run:
// its working directory and extra environment are applied through `env`, and a
// command that asks for confinement is wrapped in bubblewrap, so that it sees the
// system directories read-only, the directories its caller names, and nothing else.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ze::core::io {
class descriptor;
}

namespace ze::pm {

class command_sandboxes;

// The directories a confined command may see besides the system ones.
struct confinement {
    // PELK_CONFINEMENT: "off", "0" or "no" is off; "required" is required; anything
    // else (unset and empty included) is automatic.
    enum mode_value : int { automatic = 0, off = 1, required = 2 };

    std::vector<std::filesystem::path> writable;  // bound read-write
    std::vector<std::filesystem::path> readable;  // bound read-only

    // A directory bound by its descriptor, after those above: pelk opened it from a
    // directory it trusts with no link followed, so that nothing a build step leaves in a
    // tree (a link where a directory was) can move what the sandbox binds.
    struct bound_directory {
        std::filesystem::path path;  // where the sandbox shows it
        std::shared_ptr<const core::io::descriptor> directory;
        bool writable = false;
    };
    std::vector<bound_directory> bound{};
    // Adds the open directory to bound: a copy of the descriptor, numbered above those a
    // sandbox's starter is handed.
    void bind(const std::filesystem::path& path, int directory, bool writable);
    // The descriptors of bound, which the sandbox's bubblewrap inherits.
    std::vector<int> bound_descriptors() const;

    // Read from PELK_CONFINEMENT on every call.
    static mode_value mode();
    // PELK_CONFINEMENT_READABLE split at ":", empty pieces dropped, pieces unchanged.
    static std::vector<std::filesystem::path> extra_directories();
    // /usr /bin /sbin /lib /lib32 /lib64 /etc /opt, then the extra directories.
    static std::vector<std::filesystem::path> system_directories();

    // Whether a confined command can see the path (a textual test, links not followed).
    bool sees(const std::filesystem::path& path) const;
    // The bubblewrap words that go in front of the command, ending in "--". A bound
    // directory is named by its descriptor's number ("--bind-fd N PATH").
    std::vector<std::string> prefix() const;
};

struct process_options {
    std::filesystem::path working_directory;                       // empty: the caller's
    std::vector<std::pair<std::string, std::string>> environment;  // added to the inherited one
    // The command's environment is `environment` alone: nothing is inherited.
    bool clear_environment = false;
    std::optional<ze::pm::confinement> confinement;                // absent: never confined
    bool inherit_output = false;                                   // false captures both outputs
    // When set, a confined command with captured output runs in the sandbox these keep
    // for exactly its binds, shared with the other commands that need the same ones,
    // instead of in a sandbox started for it alone.
    command_sandboxes* sandboxes = nullptr;
    // A package database tool changing its database: interrupted, it gets SIGINT, which
    // it finishes its transaction on, and the time to do so.
    bool transaction = false;
    // Called once when pelk is interrupted while the command runs, to say why pelk goes
    // on waiting for it (a transaction).
    std::function<void()> interrupted_while_running;
    // What the command leaves running ends when it ends: a process of ours stays behind
    // as the reaper of everything the command starts (a double-forked daemon in a session
    // of its own included), kills what is left once the command has ended and returns
    // only when nothing of it runs any more.
    bool leftovers_end = false;
    // More than 0: the command's wall-clock limit in milliseconds, on our clock. Once it has
    // passed, the command and everything it started end, whatever it does to its signals
    // and alarms, and the status is 124 (as timeout(1) gives). What it leaves ends with it,
    // as with leftovers_end. A command run in a shared sandbox has none.
    std::int64_t wall_clock_limit_ms = 0;
};

struct process_result {
    int status = 0;
    std::string out;
    std::string err;
    // With leftovers_end: how many processes the command left running, which ended with
    // it, and the first one's program name.
    int leftovers_ended = 0;
    std::string leftover_first{};
};

class process_runner {
public:
    using handler_type = std::function<process_result(const std::vector<std::string>&, const process_options&)>;

    // Runs the command and returns its status (128 + n when signal n killed it, 127
    // when there is nothing to run or it isn't found, 126 when it can't be run or
    // confinement can't be had) with what it wrote, or the runner's own message in
    // `err`. Throws only when the system refuses a pipe, a fork or a wait.
    static process_result run(const std::vector<std::string>& argv, const process_options& options = {});

    // The command behind `env -C DIR NAME=value...` when it has a directory or entries.
    static std::vector<std::string> effective_argv(const std::vector<std::string>& argv,
                                                   const process_options& options);

    // The word as a POSIX shell reads it back: unchanged when it is made only of safe
    // characters, else between single quotes.
    static std::string quote(std::string_view word);
    // The same, appended to out.
    static void append_quoted(std::string& out, std::string_view word);
    // Every word quoted, joined with single spaces.
    static std::string join(const std::vector<std::string>& argv);

    // A replacement for running commands, empty unless something installs one; it
    // must be installed before commands run on several threads.
    static handler_type& handler();

    // Empty when bubblewrap is usable here, else why not; probed once per process.
    static const std::string& confinement_unavailable_reason();

    // The variables pelk reads as secrets of its own (the index token): no command it
    // runs inherits them.
    static const std::vector<std::string_view>& withheld_variables();
    // Whether a NAME=value entry names one of them.
    static bool withheld(std::string_view entry);
};

}  // namespace ze::pm
