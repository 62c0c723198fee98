#pragma once
// A tiny system tree for tools that chroot into a root to run scripts there (dpkg, rpm
// and pacman do for maintainer scripts): the programs named, under the same paths, with
// the shared objects they load.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/shell_command.hpp"

namespace ze::test {

// Copies each program (followed through links) to the same path under the root, and
// every library ldd lists for it; /bin/sh comes first so scripts have a shell.
inline void programs_copy(const std::filesystem::path& root, const std::vector<std::string>& programs) {
    namespace fs = std::filesystem;
    const auto place = [&root](const fs::path& source, const std::string& path) {
        const fs::path target = root / fs::path(path).relative_path();
        fs::create_directories(target.parent_path());
        fs::copy_file(fs::canonical(source), target, fs::copy_options::overwrite_existing);
    };
    for (const auto& program : programs) {
        place(program, program);
        const std::string listing = run_shell("ldd " + program).output;
        std::size_t start = 0;
        while (start < listing.size()) {
            std::size_t end = listing.find('\n', start);
            if (end == std::string::npos) end = listing.size();
            const std::string line = listing.substr(start, end - start);
            start = end + 1;
            // "name => /path (address)" or "/path (address)"
            const std::size_t arrow = line.find("=> ");
            const std::size_t from = arrow != std::string::npos ? arrow + 3 : line.find('/');
            if (from == std::string::npos || from >= line.size() || line[from] != '/') continue;
            const std::string library = line.substr(from, line.find(' ', from) - from);
            place(library, library);
        }
    }
}

}  // namespace ze::test
