#pragma once
// What a checkout's own git files say about it, read without starting git: a pinned
// re-fetch that finds the checkout already at its commit then costs no process at all.
// Only the plain files git writes for a checkout pelk made are read; anything else (a
// .git file, included or per-worktree configuration, a moved working tree, quoting)
// gives nothing, and the caller asks git instead.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ze::pm {

struct checkout_files {
    std::string head;    // the commit HEAD is detached at
    std::string origin;  // remote.origin.url

    // The checkout's .git directory read directly, when its HEAD is detached and its
    // configuration is plain.
    static std::optional<checkout_files> read(const std::filesystem::path& checkout);

    // remote.origin.url of a configuration file's text that sets it exactly once and
    // holds nothing that could move the repository, its working tree or its settings
    // elsewhere (include sections, core.worktree, core.bare other than false, extensions)
    // nor anything beyond the plain form: sections, "key = value" lines without quotes,
    // escapes, comments after values or continued lines.
    static std::optional<std::string> plain_origin(std::string_view config);
};

}  // namespace ze::pm
