#pragma once
// A picture of a directory tree that tests compare whole.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ze::test {

// Every path below the directory, relative and sorted, with a "/" after directories and
// " -> target" after links; empty when the directory is missing.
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

}  // namespace ze::test
