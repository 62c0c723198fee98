// Finding programs on disk: PATH lookups and the program's own directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/process/child_process.hpp"

namespace ze::core::process {
namespace {

// Links are followed, so a symbolic link to an executable counts. The regular-file test comes
// before access because X_OK also succeeds on a directory that may be searched.
bool is_executable_file(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

// The directories a shell searches when PATH is unset or empty: the system's
// default path, so that the current directory never stands in for a missing PATH.
std::string default_path() {
    // The first call only asks for the length, which includes the terminating null; the resize
    // after the second call cuts that null off again.
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size == 0) return "/bin:/usr/bin";
    std::string text(size, '\0');
    ::confstr(_CS_PATH, text.data(), size);
    text.resize(size - 1);
    return text;
}

// Empty pieces are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty piece.
// What an empty piece means is left to the caller, and the two callers differ.
std::vector<std::string> split_colons(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        pieces.emplace_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return pieces;
}

}  // namespace

std::optional<std::filesystem::path> which(std::string_view name) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is a path already, so it is checked as it stands and PATH plays no part.
    if (name.find('/') != std::string_view::npos) {
        const std::filesystem::path path{std::string(name)};
        if (is_executable_file(path)) return path;
        return std::nullopt;
    }
    const char* value = std::getenv("PATH");
    const std::string path_text = value != nullptr && *value != '\0' ? std::string(value) : default_path();
    for (const auto& entry : split_colons(path_text)) {
        // An empty PATH entry means the current directory, by the shell's old rule, so the result
        // can be a relative path such as "./tool".
        const std::filesystem::path candidate = std::filesystem::path(entry.empty() ? "." : entry) / std::string(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::filesystem::path own_directory() {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return target.parent_path();
}

std::vector<std::filesystem::path> search_directories() {
    std::vector<std::filesystem::path> directories;
    // The program's own directory goes first, so find_sibling prefers a neighbour over a program
    // of the same name in PATH. When the link can't be read, own_directory gives an empty path and
    // the list holds PATH entries alone.
    if (auto own = own_directory(); !own.empty()) directories.push_back(std::move(own));
    if (const char* value = std::getenv("PATH"); value != nullptr) {
        for (const auto& entry : split_colons(value)) {
            // Unlike in which, empty entries are dropped here, and an unset PATH adds nothing
            // instead of the default path.
            if (!entry.empty()) directories.emplace_back(entry);
        }
    }
    return directories;
}

std::filesystem::path find_sibling(std::string_view name) {
    for (const auto& directory : search_directories()) {
        const std::filesystem::path candidate = directory / std::string(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return {};
}

}  // namespace ze::core::process
