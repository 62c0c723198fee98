#pragma once
// Ending a long operation cleanly on SIGINT or SIGTERM. While a scope is open the signal
// is caught instead of ending the program at once: the child processes started in the
// scope (each in a process group of its own, so with whatever they start in turn) get
// it as well, and the operation stops at its next check by throwing `interrupted`, so
// that what it was writing is removed on the way out. Its caller then exits with 128 +
// the signal, as the shell reports a program that a signal ended.
#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace ze::core::process {

// Thrown by interruption::check. Not a std::exception: handlers of ordinary failures
// (which log them and go on) let it through to the one that ends the program.
struct interrupted {
    int signal = 0;
};

class interruption {
public:
    // Catches SIGINT and SIGTERM from construction to destruction; the dispositions in
    // place before come back at destruction. Scopes nest: the outermost one counts.
    class scope {
    public:
        scope();
        ~scope();
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;
    };

    // Paths an operation writes that must not outlive an interruption (work directories,
    // temporary files): removed with everything in them when the object goes while a
    // signal has been caught. Otherwise left alone: ordinary failures keep them to look at.
    class leftovers {
    public:
        explicit leftovers(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}
        ~leftovers();
        leftovers(const leftovers&) = delete;
        leftovers& operator=(const leftovers&) = delete;

    private:
        std::vector<std::filesystem::path> paths_;
    };

    // The signal caught in the open scope, or 0.
    static int caught();
    // Throws interrupted when a signal has been caught.
    static void check();

    // For whoever starts child processes: whether a scope is open (children then get a
    // process group of their own), and the children running in it, which a caught signal
    // ends with SIGTERM, whichever signal it was (a shell's background jobs ignore SIGINT).
    // A child registered after the signal is ended at once. Between fork and exec, with
    // SIGINT and SIGTERM blocked across the fork, the child calls child_prepare, so that
    // neither reaches the handler it inherited.
    static bool active();
    static void child_prepare();
    static void child_started(pid_t child);
    static void child_ended(pid_t child);
};

}  // namespace ze::core::process
