#pragma once
// Whole files as bytes, for tests that set up inputs and compare outputs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace ze::test {

// The bytes of the file; empty when it can't be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of the file once they hold `text` at or after `from`, or as they are after
// `timeout`: a server's log line can be written after its answer has reached the client.
inline std::string read_file_once_it_holds(const std::filesystem::path& path, const std::string& text,
                                           std::size_t from = 0,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes = read_file(path);
    while (bytes.find(text, from) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bytes = read_file(path);
    }
    return bytes;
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
