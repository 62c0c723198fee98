#pragma once
// What pelk withholds from manifest code: the account's token never reaches the compiler
// or the sandbox program, and a manifest that came with a fetched dependency is never run
// unconfined unless the user switched confinement off.
#include <filesystem>
#include <string>
#include <vector>

namespace ze::pm::detail {

struct manifest_confinement {
    // The command, run through "env -u PELK_TOKEN" when that variable is set here.
    static std::vector<std::string> without_token(const std::vector<std::string>& words);

    // Whether the manifest lies in a workspace's sources directory (".pelk/sources/..."),
    // where fetched dependencies are checked out.
    static bool fetched(const std::filesystem::path& manifest);

    // Throws when the manifest is a fetched one and would run unconfined because
    // bubblewrap is not usable while confinement is automatic.
    static void check(const std::filesystem::path& manifest);
};

}  // namespace ze::pm::detail
