#pragma once
// Child processes: starting external programs with their standard streams fed and
// drained on the calling thread, and finding programs on disk.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ze::core::process {

// Receives the whole transfer buffer and returns how many bytes it placed at its
// start; 0 ends the child's input.
using input_source = std::function<std::size_t(std::span<std::byte>)>;
// Receives the next bytes the child wrote.
using output_sink = std::function<void(std::span<const std::byte>)>;

struct options {
    // NAME=value entries; when present, the child's whole environment.
    std::optional<std::vector<std::string>> environment;
    // The directory the child starts in; empty: the parent's.
    std::filesystem::path working_directory;
    // Runs in the child once its standard descriptors are in place, before the exec.
    std::function<void()> child_setup;
    // The child writes to the terminal and takes its keys: Ctrl-C is its own to handle,
    // and we wait for it (see foreground_child).
    bool foreground = false;
    // A package database tool's transaction: on an interruption, and when we die however
    // we die, its own process gets SIGINT and the time to finish (see
    // interruption::child_started).
    bool transaction = false;
    // Called once, on the thread waiting for the child, when an interruption comes while
    // the child still runs: for a transaction, which is waited for, to say why.
    std::function<void()> interrupted_while_running;
    // The child notices our death itself and ends what it started then (a reaper of its
    // descendants, see child_guardian): nobody kills its group for us.
    bool ends_itself_with_us = false;
    // The child may ask at the terminal (a password, a confirmation): see child_launch.
    // A foreground child does.
    bool terminal = false;
    // What the child leaves running ends when it ends: the rest of its group, and within an
    // interruption scope what became ours as an orphan (a daemon it started); its output is
    // read until then, not until every copy of its pipes closes.
    bool leftovers_end = false;
    // Without an input source, the child reads /dev/null instead of our standard input.
    bool input_from_null = false;
    // The child gets descriptors 0, 1 and 2 only, none that we hold or inherited.
    bool standard_descriptors_only = false;
};

struct captured_result {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs `program` (not searched in PATH) with `argv` as its complete argument vector
// and returns its exit status: the exit code, or 128 + n when signal n killed it; a
// program that can't be executed exits with 126. An empty callable leaves that
// stream to the parent's own. The child is started so that it ends with us (see
// child_launch). Throws std::runtime_error "cannot create pipe", "cannot fork" or
// "cannot wait for child process", and rethrows what a callable threw once the child
// has been reaped. In an interruption scope that caught a signal it starts nothing and
// throws `interrupted`, also once the child it ran has ended.
int run_io(const std::string& program, std::vector<std::string> argv, const input_source& input,
           const output_sink& out, const output_sink& err, const options& how = {});

// run_io with inherited standard input, capturing both outputs.
captured_result run_captured(const std::string& program, std::vector<std::string> argv, const options& how = {});

// Where an executable regular file of that name is: a name with a slash is tested
// as it is, others are searched in PATH (the system's default path when PATH is
// unset or empty, never the current directory then).
std::optional<std::filesystem::path> which(std::string_view name);

// The directory of the running program's executable; empty when unknown.
std::filesystem::path own_directory();

// The own directory (when known) followed by the non-empty entries of PATH.
std::vector<std::filesystem::path> search_directories();

// The first executable regular file of that name in search_directories; empty when none.
std::filesystem::path find_sibling(std::string_view name);

// While a child runs in the foreground of the terminal. Ctrl-C and Ctrl-\ signal the
// terminal's whole process group: the child decides what they mean (an interpreter
// handles them itself), and this process waits for it instead of dying first and leaving
// it behind, reading the same terminal. Made before the fork, so that the window between
// fork and wait is covered too; guards may nest or overlap across threads: the first one
// made sets SIGINT and SIGQUIT to be ignored (SIGINT stays with an open interruption
// scope, which catches it to clean up), the last one gone puts back what was there.
class foreground_child {
public:
    foreground_child();
    ~foreground_child();
    foreground_child(const foreground_child&) = delete;
    foreground_child& operator=(const foreground_child&) = delete;

    // In a forked child, first: the actions this process had before the first guard, so
    // that a program it runs gets the terminal's signals as it would without us, and no
    // guard of the parent's counted any more.
    static void restore_in_child();
    // Whether a child waited for under a guard was ended by SIGINT since the process
    // began: a program that waited for an interrupted child then ends by SIGINT as well,
    // so that its own parent (a shell running a loop) knows the user interrupted it.
    static bool child_interrupted();
    // Records a status of waitpid of such a child.
    static void note(int wait_status);
    // Whether a guard is up now; lock-free, for a signal handler.
    static bool up();
};

// Starting a child process that ends with us, whatever ends us. Every child of the
// program starts here (run_io does it for every external command); another launcher
// that starts a child and waits for it later does the same through launch and reap.
//
// Before its program runs, the child:
//   1. takes the signal dispositions and the signal mask the program itself started
//      with: none of our handlers, nothing a thread of ours blocked (a thread's mask
//      and an ignored signal are inherited through exec, and a program that does not
//      expect them ignores what it is sent);
//   2. leads a process group of its own, so that a signal reaches what it starts in
//      turn too, and the guardian (4.) ends that group with us. A child that may use
//      the terminal (`terminal`) is the exception while our own group is the
//      foreground of our controlling terminal: it stays in our group, where the
//      terminal's keys and job control reach it as they reach us, and where it may
//      read the terminal. Our open interruption scope passes Ctrl-Z on to the groups
//      of the others, and the continuation after it. A transaction leads a session of
//      its own, out of reach of the terminal and of job control: the terminal's hang-up
//      never reaches it, nor do the SIGHUP and SIGCONT the kernel sends a stopped group
//      left orphaned in our session when we die;
//   3. is sent SIGKILL when the thread that started it ends (the kernel's parent-death
//      signal follows that thread: start a child from a thread that waits for it, or
//      outlives it); a child whose parent is already gone ends at once. A transaction
//      is sent SIGINT instead, which it finishes its transaction on, and ignores
//      SIGPIPE and SIGHUP, so that neither our end (when it writes its output) nor a
//      hang-up ends it, as under nohup;
//   4. leading a group, reports it to the child_guardian, which kills the group should
//      we die without ending it (SIGKILL included), or interrupts a transaction (its
//      leader alone).
// In the parent, all signals are blocked from the start until the child is registered
// with the open interruption scope, which ends it on SIGINT, SIGTERM and SIGHUP.
struct child_launch {
    const char* program = nullptr;            // executed as it is, not searched in PATH
    char* const* argv = nullptr;              // null-terminated, its first element included
    char* const* environment = nullptr;       // null-terminated NAME=value; null: ours
    const char* directory = nullptr;          // null or empty: ours
    int in = -1;                              // descriptors that become 0, 1 and 2 in the
    int out = -1;                             // child; -1 leaves ours. One that is 0, 1 or 2
    int err = -1;                             // already is moved up first (and renumbered).
    const std::function<void()>* setup = nullptr;  // run in the child just before its program
    bool transaction = false;                 // see options::transaction
    bool ends_itself_with_us = false;         // see options::ends_itself_with_us
    bool terminal = false;                    // may use the terminal: see step 2 above
    // Every descriptor above 2 is closed at the exec (the set-up may still place some).
    bool standard_descriptors_only = false;
};

struct launched {
    pid_t id = -1;  // -1: not started
    bool leads_group = false;
    // When not started: 0 when the system refused a process; otherwise the error of
    // changing to the directory (`in_directory`) or of executing the program (the child
    // has been reaped already). With a set-up callback such failures are the child's own
    // to report (exec_child), as is a callback that throws.
    int error = 0;
    bool in_directory = false;
};

// Starts the child; the descriptors given in `how` may be renumbered (see above).
launched launch(child_launch& how);

// Waits for a launched child, on the thread that launched it, and ends what its start
// registered; the exit status as detail::wait_for gives it, with the raw status of
// waitpid in wait_status when given.
int reap(const launched& child, int* wait_status = nullptr);

// The process that ends our children's process groups when we are gone.
//
// A child ends with us by itself only as far as the kernel sees to it: its parent-death
// signal ends the child, not what the child started (a compiler driver's compiler, a
// task's commands). Nothing of ours runs after SIGKILL, so a small process forked from
// us once, in a session of its own, keeps the list of the groups our children lead:
// each child reports its group before it runs its program, we report the group's end
// once we have reaped its leader, and when the last copy of our end of the channel
// closes (we are gone, however we went) it kills every group still listed, then exits.
// A package tool's transaction is never killed: its leader alone gets SIGINT, which it
// finishes its transaction on, leaving its database whole and unlocked, while its
// maintainer scripts in its group go on undisturbed. A group whose
// leader ends itself with us (a reaper of its descendants, which a group kill would end
// before it could end what left the group) is left to it.
class child_guardian {
public:
    // The channel a child reports its group on, from its side of the start; the guardian
    // is started on the first call. -1 when it could not be started (the children then
    // have their parent-death signal alone).
    static int channel();
    // Reports a group whose leader has been reaped (nothing when there is no guardian).
    static void group_ended(pid_t group);
    // The guardian's process id, 0 when none runs: it is our child too, and must not be
    // taken for one of those it watches.
    static pid_t id();

    // What the guardian does to a group when we are gone.
    enum class ending : std::int32_t { kill = 0, interrupt = 1, none = 2 };
    // In a child that leads its group, before its program runs: reports the group. Only
    // system calls: it runs where the parent's memory is shared.
    static void group_started_in_child(int channel, ending how = ending::kill);
};

namespace detail {

using pipe_pair = std::array<int, 2>;

// Waits for the child and returns its exit status as run_io does; the raw status of
// waitpid goes to wait_status when given.
int wait_for(pid_t pid, int* wait_status = nullptr);

// The exit status as run_io reports it from a raw status of waitpid: the exit code, or
// 128 + the signal that ended the process.
int exit_status(int wait_status);

// The child's last steps: the set-up callback, then the exec; ends with 126 on failure.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* environment,
                             const std::function<void()>& setup);

// Pointers into the strings, followed by a null pointer; the strings must outlive them.
std::vector<char*> argv_of(std::vector<std::string>& strings);

// Closes each open end and marks it -1.
void close_both(pipe_pair& pair);

// The calling thread's ignored and blocked signals, bit n - 1 for signal n: read from
// the kernel's status of the thread, or nothing when that can't be read; and the same
// asked signal by signal.
struct signal_dispositions {
    std::uint64_t ignored = 0;
    std::uint64_t blocked = 0;
    bool operator==(const signal_dispositions&) const = default;
};
std::optional<signal_dispositions> signal_dispositions_read();
signal_dispositions signal_dispositions_asked();

}  // namespace detail
}  // namespace ze::core::process
