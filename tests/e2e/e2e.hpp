#pragma once
// What the end-to-end tests need to drive installed programs: temporary
// directories and child processes with captured output.
#include <filesystem>
#include <map>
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

// Runs the installed pelk with the arguments.
run_result run_pelk(const std::vector<std::string>& arguments, const run_options& options = {});

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

}  // namespace pelk::e2e
