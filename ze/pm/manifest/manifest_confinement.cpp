#include "ze/pm/manifest/manifest_confinement.hpp"

#include <cstdlib>
#include <system_error>

#include "core/text/format.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm::detail {

std::vector<std::string> manifest_confinement::without_token(const std::vector<std::string>& words) {
    if (std::getenv("PELK_TOKEN") == nullptr) return words;
    std::vector<std::string> result{"env", "-u", "PELK_TOKEN"};
    result.insert(result.end(), words.begin(), words.end());
    return result;
}

bool manifest_confinement::fetched(const std::filesystem::path& manifest) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(manifest, error);
    if (error) path = manifest;
    path = path.lexically_normal();
    // A directory named "sources" inside a ".pelk" state directory, anywhere above.
    std::filesystem::path previous;
    for (const std::filesystem::path& part : path.parent_path()) {
        if (previous == ".pelk" && part == "sources") return true;
        previous = part;
    }
    return false;
}

std::filesystem::path manifest_confinement::readable_root(const std::filesystem::path& manifest,
                                                          const std::filesystem::path& descriptor_directory) {
    const std::filesystem::path own = manifest.parent_path();
    // ROOT/.pelk/sources/NAME/...: the checkout is NAME's directory, and nothing above it.
    std::filesystem::path walked;
    std::filesystem::path previous;
    bool in_sources = false;
    for (const std::filesystem::path& part : own) {
        walked /= part;
        if (in_sources) return walked;
        in_sources = previous == ".pelk" && part == "sources";
        previous = part;
    }
    const std::filesystem::path descriptors = descriptor_directory.lexically_normal();
    if (descriptors.filename() != "descriptors" || descriptors.parent_path().filename() != ".pelk") return own;
    const std::filesystem::path root = descriptors.parent_path().parent_path();
    const std::filesystem::path below = own.lexically_relative(root);
    if (below.empty() || *below.begin() == "..") return own;
    return root;
}

std::string manifest_confinement::unreadable_include_hint(const std::string& compiler_output,
                                                          const std::filesystem::path& readable_root) {
    // "FILE:LINE:COLUMN: fatal error: NAME: No such file or directory"
    static constexpr std::string_view fatal = ": fatal error: ";
    static constexpr std::string_view missing = ": No such file or directory";
    std::size_t start = 0;
    while (start < compiler_output.size()) {
        std::size_t end = compiler_output.find('\n', start);
        if (end == std::string::npos) end = compiler_output.size();
        const std::string_view line(compiler_output.data() + start, end - start);
        start = end + 1;
        const std::size_t at = line.find(fatal);
        if (at == std::string_view::npos || line.size() < missing.size() ||
            line.substr(line.size() - missing.size()) != missing)
            continue;
        const std::string_view name = line.substr(at + fatal.size(), line.size() - missing.size() - at - fatal.size());
        std::string_view including = line.substr(0, at);
        for (int colons = 0; colons < 2; ++colons) including = including.substr(0, including.rfind(':'));
        if (name.empty() || including.empty()) continue;
        const std::filesystem::path header =
            (std::filesystem::path(including).parent_path() / std::filesystem::path(name)).lexically_normal();
        std::error_code error;
        if (!std::filesystem::is_regular_file(header, error)) continue;
        const std::filesystem::path below = header.lexically_relative(readable_root);
        if (!below.empty() && *below.begin() != "..") continue;
        return core::text::format(
            "{} is there, but a manifest's compile reads only {}, the manifest API's headers and the system's "
            "directories: move the header below {}, or name its directory in PELK_CONFINEMENT_READABLE",
            header.string(), readable_root.string(), readable_root.string());
    }
    return {};
}

void manifest_confinement::check(const std::filesystem::path& manifest) {
    if (!fetched(manifest)) return;
    if (confinement::mode() != confinement::automatic) return;
    const std::string& reason = process_runner::confinement_unavailable_reason();
    if (reason.empty()) return;
    throw runtime_exception(
        "{} came with a fetched dependency and would run unconfined: {}. Set PELK_CONFINEMENT=off to evaluate it "
        "anyway, accepting that its code runs with your rights",
        manifest.string(), reason);
}

}  // namespace ze::pm::detail
