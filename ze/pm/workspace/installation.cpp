/*
 * Finds the manifest headers and the sandbox program by trying places in a fixed order: an
 * environment variable, then places found from the running program, then /usr/local. The header
 * search gathers its candidates first and puts them through one filter, so it can return several
 * directories or none. The sandbox search stops at its first match and throws when it has none.
 * Between the steps an empty path or string means "not there".
 */
#include "ze/pm/workspace/installation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/process/child_process.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

fs::path fallback_prefix() { return "/usr/local"; }

// A directory can pass the execute check too, where the permission means search, so the file type
// is tested as well. stat follows symbolic links, so a link to a program counts.
bool is_executable_file(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void add_headers_candidate(std::vector<fs::path>& directories, const fs::path& candidate) {
    std::error_code error;
    fs::path absolute = fs::absolute(candidate, error);
    if (error) return;
    absolute = absolute.lexically_normal();
    // "/p/h/" and "/p/h/./" both normalise to "/p/h/", which has no file name; its parent path is
    // "/p/h", so these spellings compare equal below. Symbolic links are not resolved.
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    if (!fs::exists(absolute / "ze/pm/project.hpp", error) || error) return;
    for (const auto& earlier : directories) {
        if (earlier == absolute) return;
    }
    directories.push_back(std::move(absolute));
}

}  // namespace

std::string installation::environment(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return value;
}

fs::path installation::own_prefix() {
    const fs::path own = core::process::own_directory();
    if (own.empty() || own.filename() != "bin") return {};
    return own.parent_path();
}

std::vector<fs::path> installation::split_paths(std::string_view text) {
    std::vector<fs::path> paths;
    std::size_t start = 0;
    // For "a:" the second turn has start 2 and colon 2, so nothing is added, and start 3 then ends
    // the loop.
    while (start <= text.size()) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) colon = text.size();
        if (colon > start) paths.emplace_back(std::string(text.substr(start, colon - start)));
        start = colon + 1;
    }
    return paths;
}

std::vector<fs::path> installation::header_directories() {
    std::vector<fs::path> candidates = split_paths(environment("PELK_HEADERS_PATH", ""));
    if (const fs::path prefix = own_prefix(); !prefix.empty()) {
        candidates.push_back(prefix / "include");
        candidates.push_back(prefix / "include" / "pelk-interface");
    }
    candidates.push_back(fallback_prefix() / "include");
    candidates.push_back(fallback_prefix() / "include" / "pelk-interface");

    std::vector<fs::path> directories;
    for (const auto& candidate : candidates) add_headers_candidate(directories, candidate);
    return directories;
}

fs::path installation::sandbox_helper() {
    // Returned as given, without a look at the file system.
    if (std::string helper = environment("PELK_SANDBOX_HELPER", ""); !helper.empty()) return helper;
    if (fs::path sibling = core::process::find_sibling(sandbox_program); !sibling.empty()) return sibling;
    return sandbox_helper_find({fallback_prefix() / "bin" / std::string(sandbox_program)});
}

fs::path installation::sandbox_helper_find(const std::vector<fs::path>& candidates) {
    // Opens with the places sandbox_helper has tried before it calls this; each candidate is added
    // as it fails.
    std::string places = "PELK_SANDBOX_HELPER (unset), " + core::process::own_directory().string() + " and PATH";
    for (const auto& candidate : candidates) {
        if (is_executable_file(candidate)) return candidate;
        places += ", " + candidate.string();
    }
    throw runtime_exception("Failed to find {}; looked in {}. Set PELK_SANDBOX_HELPER to its path", sandbox_program,
                            places);
}

}  // namespace ze::pm
