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

    // The directory a manifest's compile reads (besides the API headers and the system's):
    // a fetched package's checkout; else the workspace whose plug-ins go to the descriptor
    // directory (ROOT/.pelk/descriptors), so that members include what their workspace
    // shares; else the manifest's own directory. Expects absolute, normal paths.
    static std::filesystem::path readable_root(const std::filesystem::path& manifest,
                                               const std::filesystem::path& descriptor_directory);

    // For a failed compile whose output says a header was not found: when that header is
    // there all the same, outside what the compile reads, why and what to do; else "".
    static std::string unreadable_include_hint(const std::string& compiler_output,
                                               const std::filesystem::path& readable_root);

    // Throws when the manifest is a fetched one and would run unconfined because
    // bubblewrap is not usable while confinement is automatic.
    static void check(const std::filesystem::path& manifest);
};

}  // namespace ze::pm::detail
