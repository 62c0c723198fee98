#include "ze/pm/fetcher.hpp"

#include <system_error>
#include <utility>

#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {

namespace {

bool has_manifest(const std::filesystem::path& directory) {
    std::error_code error;
    return std::filesystem::exists(directory / "package.cpp", error) ||
           std::filesystem::exists(directory / "package.json", error);
}

}  // namespace

fetcher::fetcher(ze::pm::workspace workspace) : workspace_(std::move(workspace)) {}

fetcher::~fetcher() = default;

std::optional<std::filesystem::path> fetcher::fetch_indexed(const dependency_descriptor& dependency,
                                                            const std::string& requester) {
    std::filesystem::path directory = workspace_.source_directory(dependency.name);
    for (const locked& entry : locks.entries) {
        if (entry.name != dependency.name || entry.version.empty()) continue;
        if (has_manifest(directory)) {
            checked_out.insert(dependency.name);
            return directory;
        }
        throw runtime_exception(
            "{} {} (asked for by {}) is locked but not in {}, and this build of pelk can't fetch dependencies yet",
            dependency.indexed_name(), entry.version, requester, directory.string());
    }
    // Not pinned to the index: without an index client it is left to the system.
    return std::nullopt;
}

}  // namespace ze::pm
