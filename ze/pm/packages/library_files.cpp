// Library discovery of native_package_support: the files that -L and -l name, found
// the way the link editor finds them, inside a root that may be another system's tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <system_error>

#include "ze/pm/packages/native_package_support.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

// Counted over a whole path in resolved, not per component, so links that lead to each other in a
// circle come to an end.
constexpr int link_limit = 40;
// A linker script is a few lines; anything bigger that is no shared object is neither.
constexpr std::size_t script_limit = 1 << 20;

// The host file that a path inside the root names.
fs::path host_path(const fs::path& root, const std::string& inside) {
    // operator/ would let an absolute right-hand side replace the root, so the leading slash goes
    // first: root /r and /usr/lib give /r/usr/lib.
    return (root.empty() ? fs::path("/") : root) / fs::path(inside).relative_path();
}

// The components of a path's relative part, in order.
std::deque<std::string> components_of(const fs::path& path) {
    std::deque<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    return parts;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The file's bytes when it is a regular file, read through a descriptor that can't
// block (a FIFO put in a library's place must not hang the pack); at most `limit`
// bytes, nothing when it is bigger.
std::optional<std::string> regular_file_head(const fs::path& path, std::size_t limit, bool whole) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct ::stat info {};
    std::optional<std::string> bytes;
    // Type and size come from the open descriptor, so they belong to the file that is read even if
    // the path changes meanwhile. Without `whole` the size doesn't matter and only the first
    // `limit` bytes are read.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        (!whole || static_cast<std::uint64_t>(info.st_size) <= limit)) {
        std::string data(whole ? static_cast<std::size_t>(info.st_size) : limit, '\0');
        std::size_t used = 0;
        while (used < data.size()) {
            const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            used += static_cast<std::size_t>(got);
        }
        data.resize(used);
        bytes = std::move(data);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

// The result is in search order: given directories, multiarch ones found on disk, then the
// standard four. All are later read as paths inside the root, and only the multiarch ones are
// known to exist.
std::vector<std::string> native_package_support::library_directories(const fs::path& root,
                                                                      const std::vector<std::string>& directories) {
    std::string root_text = root.lexically_normal().generic_string();
    while (root_text.size() > 1 && root_text.back() == '/') root_text.pop_back();
    const bool system = is_system(root);

    std::vector<std::string> result;
    for (const auto& directory : directories) {
        if (fs::path(directory).is_relative()) continue;
        const std::string normal = fs::path(directory).lexically_normal().generic_string();
        // A directory written with the root in front is cut to its inside form: with root /r,
        // /r/usr/lib becomes /usr/lib. The slash test keeps /r2/lib from matching, and the length
        // test leaves the root itself as given.
        if (!system && normal.size() > root_text.size() + 1 && normal.compare(0, root_text.size(), root_text) == 0 &&
            normal[root_text.size()] == '/') {
            result.push_back(normal.substr(root_text.size()));
        } else {
            result.push_back(directory);
        }
    }
    for (const std::string base : {"usr/lib", "lib"}) {
        std::vector<fs::path> found;
        std::error_code error;
        // Resolved first because lib may be a link, and the host would follow an absolute one out
        // of the root. A directory that can't be listed adds nothing.
        const fs::path listed = host_path(root, resolved(root, "/" + base));
        for (fs::directory_iterator it(listed, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.find("-linux-") == std::string::npos) continue;
            const std::string inside = "/" + base + "/" + name;
            std::error_code kind_error;
            if (fs::is_directory(host_path(root, resolved(root, inside)), kind_error)) found.emplace_back(inside);
        }
        // Directory listings come in no set order, while the first directory with a match wins;
        // sorting makes the choice repeatable.
        std::sort(found.begin(), found.end());
        for (const auto& path : found) result.push_back(path.generic_string());
    }
    for (const char* standard : {"/usr/lib64", "/lib64", "/usr/lib", "/lib"}) result.emplace_back(standard);
    return result;
}

// Walks the path component by component, reading links as a process chrooted into the root would
// see them. The queue holds what is still to walk, `current` what is already resolved. Missing
// names are kept as written, so callers must check that the result exists.
std::string native_package_support::resolved(const fs::path& root, const std::string& path) {
    std::deque<std::string> queue = components_of(path);
    fs::path current = "/";
    int hops = 0;
    while (!queue.empty()) {
        const std::string part = std::move(queue.front());
        queue.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // The parent of / is / again, so surplus ".." components stay at the top of the root.
            current = current.parent_path();
            continue;
        }
        const fs::path candidate = current / part;
        if (hops < link_limit) {
            std::error_code error;
            const fs::path host = host_path(root, candidate.string());
            if (fs::is_symlink(fs::symlink_status(host, error))) {
                const fs::path target = fs::read_symlink(host, error);
                if (!error) {
                    ++hops;
                    const std::deque<std::string> more = components_of(target);
                    // The target goes before the rest of the path: for /a/l/x with l linking to
                    // b/c, `current` stays /a and the queue becomes b, c, x. An absolute target
                    // starts over at the top of the root.
                    queue.insert(queue.begin(), more.begin(), more.end());
                    if (target.is_absolute()) current = "/";
                    continue;
                }
            }
        }
        current = candidate;
    }
    return current.generic_string();
}

// Picks the absolute paths out of a linker script without parsing its commands: keywords, options
// and relative names fall away because they don't start with a slash. Archives are dropped by
// their ending.
std::vector<std::string> native_package_support::script_inputs(std::string_view script) {
    std::string text(script);
    for (std::size_t open = text.find("/*"); open != std::string::npos; open = text.find("/*", open)) {
        const std::size_t close = text.find("*/", open + 2);
        // The search goes on at the same position, where the erase has moved the following text.
        // An unclosed comment takes the rest of the script with it.
        text.erase(open, close == std::string::npos ? std::string::npos : close + 2 - open);
    }
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '(' || c == ')' || c == ','; }, ' ');
    std::vector<std::string> inputs;
    std::size_t start = 0;
    while (start < text.size()) {
        start = text.find_first_not_of(" \t\n\r", start);
        if (start == std::string::npos) break;
        std::size_t end = text.find_first_of(" \t\n\r", start);
        if (end == std::string::npos) end = text.size();
        const std::string_view word = std::string_view(text).substr(start, end - start);
        start = end;
        if (word.front() != '/' || (word.size() > 1 && ends_with(word, ".a"))) continue;
        inputs.emplace_back(word);
    }
    return inputs;
}

// Adds the shared objects behind one file: the file itself if it is ELF, otherwise the inputs of
// the script it is taken for. On false, `files` may already hold some of those inputs, so the
// caller must discard it.
bool native_package_support::loaded(const fs::path& root, const std::string& path, std::vector<std::string>& files,
                                     int depth) {
    const std::string real = resolved(root, path);
    const fs::path host = host_path(root, real);
    const auto head = regular_file_head(host, 4, false);
    if (!head) return false;
    // The literal is in two parts because E is a hex digit and would be read as part of the \x
    // escape.
    if (head->size() == 4 && *head == std::string_view("\x7F" "ELF", 4)) {
        files.push_back(real);
        return true;
    }
    // A script named by a script fails, which also stops scripts that name each other.
    if (depth >= 1) return false;
    const auto script = regular_file_head(host, script_limit, true);
    if (!script) return false;
    const std::vector<std::string> inputs = script_inputs(*script);
    for (const auto& input : inputs)
        if (!loaded(root, input, files, depth + 1)) return false;
    return !inputs.empty();
}

// All or nothing: one name that isn't found or can't be loaded gives nullopt, while an empty list
// is a success, as when the names lead to archives alone.
std::optional<std::vector<std::string>> native_package_support::shared_library_files(
    const fs::path& root, const std::vector<std::string>& directories, const std::vector<std::string>& names) {
    const std::vector<std::string> search = library_directories(root, directories);
    std::vector<std::string> files;
    for (const auto& name : names) {
        std::vector<std::string> candidates;
        if (!name.empty() && name.front() == ':') candidates.push_back(name.substr(1));
        else candidates = {"lib" + name + ".so", "lib" + name + ".a"};
        std::string library;
        for (const auto& directory : search) {
            for (const auto& candidate : candidates) {
                const std::string path = (fs::path(directory) / candidate).generic_string();
                std::error_code error;
                // The links are already followed, so a dangling one arrives here as a name that
                // doesn't exist, and the search moves on.
                if (fs::exists(fs::symlink_status(host_path(root, resolved(root, path)), error))) {
                    library = path;
                    break;
                }
            }
            if (!library.empty()) break;
        }
        if (library.empty()) return std::nullopt;
        if (fs::path(library).extension() == ".a") continue;
        if (!loaded(root, library, files, 0)) return std::nullopt;
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

}  // namespace ze::pm
