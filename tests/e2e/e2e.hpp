#pragma once
// What the end-to-end tests need to drive installed programs: temporary
// directories and child processes with captured output.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelk::e2e {

// The prefix the tree was installed into for this test run.
std::filesystem::path prefix();

// A fresh directory, removed with everything in it at destruction.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct run_result {
    int status = -1;  // exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
};

struct run_options {
    std::filesystem::path directory;          // empty: the test's own
    std::map<std::string, std::string> set;   // added to (or replacing in) the environment
    std::vector<std::string> unset;           // removed from the environment
    std::string input;                        // written to standard input, which is then closed
};

// Options for a project command run in the directory: plain log, no verbosity, jobs,
// hooks or workspace held by a pelk above, and no index.
run_options project_run(const std::filesystem::path& directory);

// Runs argv[0] (looked up in PATH when it has no '/') with captured output.
run_result run(const std::vector<std::string>& argv, const run_options& options = {});

// The installed pelk program.
std::string pelk_path();

// Whether bubblewrap can make a user and network namespace here.
bool bubblewrap_works();

// The unprivileged account that a test running as root runs pelk as, so that the modes of
// what pelk reaches count as they do for an ordinary user: nobody, when the machine has it.
struct user_account {
    uid_t uid = 0;
    gid_t gid = 0;
};
std::optional<user_account> unprivileged_account();

// The start of a command line that runs the rest as the account, without supplementary groups.
std::vector<std::string> as_account(const user_account& user);

// A copy of the installed prefix in `directory` (made anew), every directory and file of it
// open for any user to enter, read and run as the prefix allows its owner: a test that runs
// pelk as another user runs this copy, since that user may not reach the prefix itself (a
// clone below a home of mode 0700). Returns the copy's prefix.
std::filesystem::path prefix_copy_for_others(const std::filesystem::path& directory);

// Runs the installed pelk with the arguments.
run_result run_pelk(const std::vector<std::string>& arguments, const run_options& options = {});

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);
// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// The installed g++ toolchain under another name, its compiler the given program, written
// into directory/name/toolchain.json (directory then goes into pelk_BUILD_EXTRA_MODULES_PATH).
void write_toolchain_compiled_by(const std::filesystem::path& directory, const std::string& name,
                                 const std::filesystem::path& compiler);

// Rows captured from a terminal (tmux's capture-pane -J, which joins the rows the
// terminal wrapped) with the rows pelk laid out as going on a line (after a line feed,
// two blanks in) joined to that line too: each line whole, as it was written.
std::string rows_joined(std::string captured);

}  // namespace pelk::e2e
