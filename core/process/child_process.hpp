#pragma once
// Child processes: starting external programs with their standard streams fed and
// drained on the calling thread, and finding programs on disk.
#include <sys/types.h>

#include <array>
#include <cstddef>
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
};

struct captured_result {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs `program` (not searched in PATH) with `argv` as its complete argument vector
// and returns its exit status: the exit code, or 128 + n when signal n killed it; a
// program that can't be executed exits with 126. An empty callable leaves that
// stream to the parent's own. Throws std::runtime_error "cannot create pipe",
// "cannot fork" or "cannot wait for child process", and rethrows what a callable
// threw once the child has been reaped.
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
};

namespace detail {

using pipe_pair = std::array<int, 2>;

// Waits for the child and returns its exit status as run_io does; the raw status of
// waitpid goes to wait_status when given.
int wait_for(pid_t pid, int* wait_status = nullptr);

// The child's last steps: the set-up callback, then the exec; ends with 126 on failure.
[[noreturn]] void exec_child(const std::string& program, char* const* argv, char* const* environment,
                             const std::function<void()>& setup);

// Pointers into the strings, followed by a null pointer; the strings must outlive them.
std::vector<char*> argv_of(std::vector<std::string>& strings);

// Closes each open end and marks it -1.
void close_both(pipe_pair& pair);

}  // namespace detail
}  // namespace ze::core::process
