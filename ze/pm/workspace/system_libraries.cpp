/*
 * Builds ordered, duplicate-free lists of library directories and looks file names up in them. One
 * list comes from the loader's built-in locations and a recursive read of ld.so.conf, another from
 * running a compiler driver and parsing what it prints; both go through add_once, so paths are
 * compared in one normal form. A caller gathers such lists with add, and find walks them in that
 * order, so the order of the add calls settles which directory wins. Unreadable configuration or a
 * failing driver means fewer directories, not an error.
 */
#include "ze/pm/workspace/system_libraries.hpp"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <sstream>
#include <string_view>
#include <system_error>

#include "core/filesystem/file_read.hpp"
#include "core/process/child_process.hpp"
#include "core/process/interruption.hpp"

extern char** environ;

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

// An ld.so.conf is a few lines; its includes go a level or two deep.
constexpr std::size_t conf_limit = std::size_t{1} << 20;
// Depth counts from 0 for ld.so.conf itself, so a file that includes only itself is read nine
// times and then left alone; add_once keeps the repeats out of the list.
constexpr int include_depth = 8;

// The path as it is written, lexically normal, without a trailing separator.
fs::path normal_directory(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // Normalizing keeps a trailing slash: "/usr/lib/" has an empty filename, and parent_path()
    // makes it "/usr/lib". The root "/" has no relative part and stays as it is.
    if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
    return normal;
}

// A repeat is dropped and the first position stays, since the order of the list is the search
// order.
void add_once(std::vector<fs::path>& list, const fs::path& path) {
    const fs::path normal = normal_directory(path);
    if (std::find(list.begin(), list.end(), normal) == list.end()) list.push_back(normal);
}

// The host's path of an absolute path inside the root.
fs::path host_path(const fs::path& root, const fs::path& inside) {
    // relative_path() takes off the leading slash; joining with an absolute path would discard the
    // root and name the running system's directory.
    return root == "/" ? normal_directory(inside) : normal_directory(root / inside.relative_path());
}

// The text with glob(3)'s special characters taken literally.
std::string glob_literal(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::vector<fs::path> glob_matches(const std::string& pattern) {
    std::vector<fs::path> matches;
    ::glob_t found{};
    // A pattern without matches makes glob return nonzero, so such an include adds nothing.
    // Without GLOB_NOSORT the matches come sorted, which keeps the order of included files stable.
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) matches.emplace_back(found.gl_pathv[i]);
    }
    ::globfree(&found);
    return matches;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// The directories of one configuration file (a host path) of the root, as the loader's
// cache is made of them: one or more per line (the old form "dir=libc6" too), "include"
// lines naming more files by a pattern (relative to the file's own directory), "hwcap"
// lines of no interest here.
void conf_read(const fs::path& root, const fs::path& file, int depth, std::vector<fs::path>& out) {
    if (depth > include_depth) return;
    std::optional<std::string> text;
    try {
        text = core::filesystem::file_read_bounded(file, conf_limit);
    } catch (const std::exception&) {
        return;  // no regular file, or far larger than any real one
    }
    if (!text) return;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::string_view content = trimmed(std::string_view(line).substr(0, line.find('#')));
        if (content.empty()) continue;
        const auto keyword = [&content](std::string_view word) {
            return content.starts_with(word) && content.size() > word.size() &&
                   (content[word.size()] == ' ' || content[word.size()] == '\t');
        };
        if (keyword("include")) {
            const fs::path pattern(std::string(trimmed(content.substr(7))));
            // Only the include's own text may act as a pattern. The directory put before it is
            // escaped, so a root named "r[oo]t" matches itself. For the root "/" nothing goes in
            // front, as the pattern already starts with a slash; a relative pattern needs no root,
            // because file is a host path.
            const std::string host = pattern.is_absolute()
                                         ? (root == "/" ? std::string() : glob_literal(normal_directory(root).string())) +
                                               pattern.string()
                                         : glob_literal(file.parent_path().string()) + "/" + pattern.string();
            // Included files are read on the spot, so their directories come before those of the
            // lines that follow.
            for (const fs::path& included : glob_matches(host)) conf_read(root, included, depth + 1, out);
            continue;
        }
        if (keyword("hwcap")) continue;
        std::size_t start = 0;
        // From "/opt/two=libc6,/opt/three:/opt/four relative/dir" this takes /opt/two, /opt/three
        // and /opt/four: the "=libc6" is cut off and the relative word skipped. Neighbouring
        // separators give empty words, which are skipped too.
        while (start < content.size()) {
            const std::size_t end = std::min(content.find_first_of(" \t,:", start), content.size());
            std::string_view word = content.substr(start, end - start);
            start = end + 1;
            word = word.substr(0, word.find('='));
            if (!word.empty() && word.front() == '/') add_once(out, host_path(root, fs::path(std::string(word))));
        }
    }
}

}  // namespace

std::vector<fs::path> system_libraries::loader_directories(const fs::path& root) {
    std::vector<fs::path> result;
    for (const char* base : {"/lib", "/usr/lib"}) {
        std::vector<fs::path> multiarch;
        std::error_code error;
        // A missing base directory sets error at once and the loop never runs; a failing increment
        // ends it without throwing.
        for (fs::directory_iterator it(host_path(root, base), error), end; !error && it != end; it.increment(error)) {
            std::error_code kind;
            if (it->path().filename().string().find("-linux-") != std::string::npos && it->is_directory(kind)) {
                multiarch.push_back(fs::path(base) / it->path().filename());
            }
        }
        // Directory iteration has no set order, so sorting keeps the result the same from run to
        // run.
        std::sort(multiarch.begin(), multiarch.end());
        for (const fs::path& each : multiarch) add_once(result, host_path(root, each));
    }
    for (const char* standard : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) add_once(result, host_path(root, standard));
    conf_read(root, host_path(root, "/etc/ld.so.conf"), 0, result);
    return result;
}

std::vector<fs::path> system_libraries::compiler_directories(const std::vector<std::string>& command) {
    if (command.empty() || command.front().empty()) return {};
    const std::optional<fs::path> program = core::process::which(command.front());
    if (!program) return {};
    core::process::options how;
    how.input_from_null = true;
    // Its words as written, not a translation's.
    how.environment.emplace();
    // An inherited LC_ALL is left out so that the one added below is the only one; LANG may stay,
    // because LC_ALL overrides it.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("LC_ALL=") && !text.starts_with("LANGUAGE=")) how.environment->emplace_back(text);
    }
    how.environment->push_back("LC_ALL=C");
    std::vector<std::string> argv = command;
    argv.push_back("-print-search-dirs");
    core::process::captured_result result;
    try {
        result = core::process::run_captured(program->string(), std::move(argv), how);
    } catch (const core::process::interrupted&) {
        // An interruption goes on to the caller instead of passing for a driver that names no
        // directories.
        throw;
    } catch (const std::exception&) {
        return {};
    }
    if (result.status != 0) return {};
    std::vector<fs::path> directories;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        constexpr std::string_view label = "libraries: ";
        if (!line.starts_with(label)) continue;
        std::string_view list = std::string_view(line).substr(label.size());
        // Left in place, the '=' would make the first entry fail the test for a leading slash and
        // be lost.
        if (list.starts_with('=')) list.remove_prefix(1);
        std::size_t start = 0;
        while (start < list.size()) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            const std::string_view entry = list.substr(start, end - start);
            start = end + 1;
            if (!entry.empty() && entry.front() == '/') add_once(directories, fs::path(std::string(entry)));
        }
    }
    return directories;
}

bool system_libraries::loader_searches(const fs::path& directory) {
    // Holds each directory as written and as resolved, so where /lib links to /usr/lib either
    // spelling is known. Later changes to ld.so.conf go unseen by this process.
    static const std::vector<fs::path> known = [] {
        std::vector<fs::path> both;
        for (const fs::path& each : loader_directories("/")) {
            add_once(both, each);
            std::error_code error;
            const fs::path real = fs::canonical(each, error);
            if (!error) add_once(both, real);
        }
        return both;
    }();
    const fs::path written = normal_directory(directory);
    if (std::find(known.begin(), known.end(), written) != known.end()) return true;
    std::error_code error;
    // Resolving needs an existing directory; for a missing one canonical sets error and the answer
    // is false.
    const fs::path real = fs::canonical(written, error);
    return !error && std::find(known.begin(), known.end(), real) != known.end();
}

void system_libraries::add(const std::vector<fs::path>& more) {
    for (const fs::path& each : more) add_once(directories, each);
}

std::optional<system_libraries::found> system_libraries::find(const std::vector<std::string>& names,
                                                              const std::function<bool(const fs::path&)>& ignored) const {
    for (const std::string& name : names) {
        // A name with a separator, or one that climbs, names no file of a directory.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
        // Names outrank directories: with libz.so.1 in a and b but libz.a only in b, asking for
        // libz.a, then libz.so.1 gives b/libz.a.
        for (const fs::path& directory : directories) {
            const fs::path file = directory / name;
            std::error_code error;
            // Links are followed, so a link to a library counts, while a dangling link or a
            // directory doesn't. The path returned is the unresolved one.
            if (!fs::is_regular_file(file, error)) continue;
            if (ignored && ignored(file)) continue;
            return found{name, file};
        }
    }
    return std::nullopt;
}

}  // namespace ze::pm
