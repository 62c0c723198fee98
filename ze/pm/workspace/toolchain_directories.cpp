/*
 * Lists the existing toolchain directories by precedence: those from the environment variable,
 * then the user's, then the ones under the program's own prefix, and the system-wide ones last.
 */
#include <filesystem>
#include <system_error>
#include <vector>

#include "ze/pm/workspace/installation.hpp"

namespace ze::pm {

std::vector<std::filesystem::path> installation::toolchain_directories() {
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates = split_paths(environment("pelk_BUILD_EXTRA_MODULES_PATH", ""));
    if (const std::string home = environment("HOME", ""); !home.empty()) {
        candidates.push_back(fs::path(home) / ".local" / "share" / "pelk" / "toolchains");
    }
    if (const fs::path prefix = own_prefix(); !prefix.empty()) {
        candidates.push_back(prefix / "share" / "pelk" / "toolchains");
    }
    candidates.emplace_back("/usr/local/share/pelk/toolchains");
    candidates.emplace_back("/usr/share/pelk/toolchains");

    std::vector<fs::path> kept;
    for (auto& candidate : candidates) {
        std::error_code error;
        // Dropping missing directories here means callers get only paths that were directories at
        // the time of the call.
        if (!fs::is_directory(candidate, error) || error) continue;
        bool seen = false;
        for (const auto& earlier : kept) {
            // Paths are compared as written, so a link and its target both stay.
            if (earlier == candidate) {
                seen = true;
                break;
            }
        }
        if (!seen) kept.push_back(std::move(candidate));
    }
    return kept;
}

}  // namespace ze::pm
