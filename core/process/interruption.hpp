#pragma once
// Ending an operation cleanly on SIGINT, SIGTERM or SIGHUP, and on every other signal
// sent from outside that would end the program at once (SIGQUIT, SIGUSR1, SIGUSR2, the
// real-time ones...), which is taken as SIGTERM is. While a scope is open the signal is
// caught instead of ending the program at once: every child process started
// in the scope gets SIGTERM (a child leading a process group of its own with whatever
// it started in turn; see child_launch), the operation stops at its next check by
// throwing `interrupted` (a child process neither starts nor counts as failed any more:
// run_io throws instead), so that what it was writing is removed on the way out, and
// when the scope closes whatever the children left is ended too. Its caller then exits
// with 128 + the signal, as the shell reports a program that a signal ended.
//
// Children get a short grace to end; one second after the signal, what is left of them
// is killed, and one second later the program ends at once should the operation still
// not be done (waiting for a lock, or in other work that nothing checks), saying the
// caller's last words first.
//
// A package database tool's transaction is the exception: its own process gets SIGINT,
// which it finishes its transaction on (its group, where its maintainer scripts run, gets
// nothing), and all the time it takes: the operation waits for it, and so does the end.
// Only a further signal, the user asking again, kills it with its group. A hang-up (the
// terminal closed, a connection lost: several come, whatever the user does) is no
// interruption of the user's: the operation stops as on SIGTERM, but the transaction
// gets nothing and runs to its end, as under nohup. Should we die outright (SIGKILL), it
// gets SIGINT too and all the time it takes (see child_launch).
//
// Ctrl-C at the terminal belongs to a child running in the foreground of it (a task
// that handles it itself and goes on): that SIGINT, which the terminal sends our whole
// group, is not caught while such a child runs. Should it end the child, what the child
// left to us (its background jobs, which ignore SIGINT) ends when the scope closes.
// Ctrl-Z stops the children that lead groups of their own with us, and SIGCONT, which
// continues us, them.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ze::core::process {

// Thrown by interruption::check. Not a std::exception: handlers of ordinary failures
// (which log them and go on) let it through to the one that ends the program.
struct interrupted {
    int signal = 0;
};

class interruption {
public:
    // Catches the signals from construction to destruction; the dispositions in place
    // before come back at destruction. Scopes nest: the outermost one counts. While it is
    // open, orphans of our children's children become ours (a child subreaper), so that
    // the end of an interruption finds everything that was started.
    class scope {
    public:
        scope();
        // After a caught signal, once the operation has unwound: waits until the grace is
        // over for what the children left in their groups and for the orphans they left to
        // us (those get SIGTERM first), kills what is left and reaps what became ours.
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

    // What the caller says as it ends after a caught signal (the text of one whole line,
    // its line break included): written to the standard error before the program ends at
    // once, the operation not having ended in time to say it itself. Given before the
    // outermost scope opens, which renders it for each signal.
    static void last_words(std::function<std::string(int signal)> words);

    // The signal caught in the open scope, or in the last one once it has closed; 0 when
    // none was.
    static int caught();
    // Whether a signal has been caught in the open scope.
    static bool stopping();
    // Throws interrupted when a signal has been caught in the open scope.
    static void check();

    // For child_launch: the children running in the scope, each either the leader of its
    // own group (ended with its group) or a member of ours (ended alone). A caught signal
    // sends them SIGTERM, whichever signal it was (a shell's background jobs ignore
    // SIGINT); a child registered after the signal is ended at once. Once a signal has
    // been caught, a group stays listed after its leader ended, for what it left in it.
    static bool active();
    // Readable from the moment a signal has been caught in the open scope, for a thread
    // waiting in poll.
    static int wake_descriptor();
    // A transaction (a package database tool, which finishes its transaction on SIGINT
    // and leaves its database whole) gets SIGINT on its own process instead, whichever
    // signal came but SIGHUP, which it gets nothing for, and is waited for; a second
    // signal other than SIGHUP kills it.
    static void child_started(pid_t child, bool own_group, bool transaction = false);
    static void child_ended(pid_t child, bool own_group);
    // Around a launch, from before its child exists until child_started: while one is
    // open no ended child of ours counts as an orphan.
    static void launching(int change);

    // While a scope is open, orphans left to us (a sandbox's first process, inherited when
    // the sandbox's own program ends first; a task's background jobs) are reaped soon
    // after they end, by the threads waiting for children, instead of piling up until the
    // program exits. reap_inherited reaps those ended now; wait_reaping returns once the
    // child (not reaped) has ended, reaping such orphans meanwhile. Outside a scope, or
    // without pidfd support, it returns at once.
    static void reap_inherited();
    static void wait_reaping(pid_t child);
    // Kills what became ours as an orphan and still runs (see options::leftovers_end);
    // nothing outside a scope.
    static void end_orphans();
    // For a thread waiting for a child, every orphans_every_ms: reaps the ended orphans
    // unless that was done just now.
    static constexpr int orphans_every_ms = 250;
    static void orphans_look();

};

}  // namespace ze::core::process
