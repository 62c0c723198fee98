#pragma once
// Helpers shared by the tests of this folder: a fresh scratch directory per test, file
// writing and reading, and running a peer program through the shell.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace ze::pm::test {

class scratch_directory {
public:
    scratch_directory() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "scratch";
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = std::filesystem::temp_directory_path() / ("pelk-packages-" + std::to_string(::getpid())) / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~scratch_directory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        std::filesystem::remove(path_.parent_path(), ignored);  // only once it is empty
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct command_result {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs a shell command line; the caller quotes what needs quoting.
inline command_result run_shell(const std::string& command) {
    command_result result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

inline bool have_program(const std::string& name) { return run_shell("command -v " + name + " >/dev/null").status == 0; }

// Every path below the directory, relative and sorted, with a "/" after directories and
// " -> target" after links: a picture of a tree that tests compare whole.
inline std::vector<std::string> tree_of(const std::filesystem::path& directory) {
    std::vector<std::string> items;
    std::error_code ignored;
    if (!std::filesystem::exists(directory, ignored)) return items;
    for (std::filesystem::recursive_directory_iterator it(directory), end; it != end; ++it) {
        std::string item = it->path().lexically_relative(directory).generic_string();
        if (it->is_symlink()) item += " -> " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_directory()) item += "/";
        items.push_back(item);
    }
    std::sort(items.begin(), items.end());
    return items;
}

}  // namespace ze::pm::test
