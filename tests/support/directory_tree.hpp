#pragma once
// A picture of a directory tree that tests compare whole.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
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

// Every path below the directory with its size and modification time, directories
// listed too, sorted: what a run that wrote nothing leaves exactly as it was. The entries
// below any directory named in `skipped` are left out.
inline std::vector<std::string> stamped_tree_of(const std::filesystem::path& directory,
                                                const std::set<std::string>& skipped = {}) {
    std::vector<std::string> items;
    for (std::filesystem::recursive_directory_iterator it(directory), end; it != end; ++it) {
        if (it->is_directory() && skipped.contains(it->path().filename().string())) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat status {};
        ::lstat(it->path().c_str(), &status);
        items.push_back(it->path().lexically_relative(directory).string() + " " + std::to_string(status.st_size) + " " +
                        std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec));
    }
    std::sort(items.begin(), items.end());
    return items;
}

}  // namespace ze::test
