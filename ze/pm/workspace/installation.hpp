#pragma once
// Where the program is installed and where the files that come with it lie: the
// manifest API headers and the sandbox program. No state: every call looks at the
// environment and the file system afresh.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ze::pm {

class installation {
public:
    static constexpr std::string_view sandbox_program = "pelk-descriptor-sandbox";

    // The variable's value when it is set and not empty, else the fallback.
    static std::string environment(const char* name, const std::string& fallback);

    // The parent of the program's own directory when that directory is named "bin";
    // empty otherwise.
    static std::filesystem::path own_prefix();

    // The pieces between colons, empty ones dropped, each kept as written.
    static std::vector<std::filesystem::path> split_paths(std::string_view text);

    // The directories holding ze/pm/project.hpp, from PELK_HEADERS_PATH, the own
    // prefix and /usr/local, absolute, each once, in that order.
    static std::vector<std::filesystem::path> header_directories();

    // The directories searched for toolchain manifests that exist as directories, each
    // once, in this order: pelk_BUILD_EXTRA_MODULES_PATH's entries, the user's
    // ~/.local/share/pelk/toolchains, the own prefix's share/pelk/toolchains,
    // /usr/local/share/pelk/toolchains and /usr/share/pelk/toolchains.
    static std::vector<std::filesystem::path> toolchain_directories();

    // PELK_SANDBOX_HELPER, else the sandbox program beside this one or in PATH, else
    // /usr/local/bin's; throws runtime_exception when none is usable.
    static std::filesystem::path sandbox_helper();

    // The first candidate that is an executable regular file; throws
    // runtime_exception listing the places looked at when there is none.
    static std::filesystem::path sandbox_helper_find(const std::vector<std::filesystem::path>& candidates);
};

}  // namespace ze::pm
