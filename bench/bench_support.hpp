#pragma once
// Small helpers shared by the benchmark programs.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text/format.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::bench {

// Writes the file, with the directories above it.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The bytes of the file; empty when it can't be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The middle value (the upper one of an even count).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs a shell command and throws when it fails, so that the servers' destructors stop them.
inline void must(const std::string& command) {
    const auto result = ze::test::run_shell(command);
    if (result.status != 0) throw std::runtime_error("failed: " + command + "\n" + result.output);
}

// Runs a shell command line on the bench's own output; its exit status, -1 when it
// did not exit.
inline int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The seconds a shell command line takes; a failure ends the bench.
inline double timed(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (shell(command) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The package.cpp of a static library of src/*.cpp with its headers in include/, as a
// generated manifest reads.
inline std::string library_manifest(const std::string& name) {
    return ze::core::text::format(R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
using namespace ze::pm;
auto package = ze::pm::target()
    .name_set("{}")
    .version_set("1.0.0")
    .type_set("static-library")
    .sources_append({{"src/*.cpp"}})
    .include_directories_append("include")
    .create();
auto project = ze::pm::project().target_set(package).create();
)",
                                  name);
}

}  // namespace ze::bench
