#include "ze/pm/manifest/manifest_confinement.hpp"

#include <cstdlib>
#include <system_error>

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
