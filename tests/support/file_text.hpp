#pragma once
// Whole files as bytes, for tests that set up inputs and compare outputs.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ze::test {

// The bytes of the file; empty when it can't be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's bytes, making its missing parent directories first.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The same, then gives the file the permissions (0755 for a script).
inline void write_file(const std::filesystem::path& path, const std::string& content, std::filesystem::perms mode) {
    write_file(path, content);
    std::filesystem::permissions(path, mode);
}

}  // namespace ze::test
