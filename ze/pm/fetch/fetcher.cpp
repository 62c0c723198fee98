#include "ze/pm/fetcher.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/serialization/ordered_json.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {

namespace {

using ze::core::serialization::ordered_json;

bool has_manifest(const std::filesystem::path& directory) {
    std::error_code error;
    return std::filesystem::exists(directory / "package.cpp", error) ||
           std::filesystem::exists(directory / "package.json", error);
}

std::string text_of(const ordered_json& entry, const char* key) {
    const ordered_json* value = entry.find(key);
    if (value == nullptr || !value->is_string()) return {};
    return value->as_string();
}

}  // namespace

fetcher::fetcher(ze::pm::workspace workspace) : workspace_(std::move(workspace)) {}

fetcher::~fetcher() = default;

// Fetching needs the web client and the git client, which this build does not carry. A
// checkout that an earlier fetch left in the workspace is still served, so a workspace
// whose dependencies are all in place builds.
std::filesystem::path fetcher::fetch(const dependency_descriptor& dependency, const std::string& requester) {
    std::filesystem::path directory = workspace_.source_directory(dependency.name);
    if (has_manifest(directory)) return directory;
    throw runtime_exception(
        "{} (asked for by {}) is not in {}, and this build of pelk can't fetch dependencies yet: check out {} there "
        "by hand",
        dependency.name, requester, directory.string(), dependency.repository);
}

std::optional<std::filesystem::path> fetcher::fetch_indexed(const dependency_descriptor& dependency,
                                                            const std::string& requester) {
    std::filesystem::path directory = workspace_.source_directory(dependency.name);
    for (const locked& entry : lock_file) {
        if (entry.name != dependency.name || entry.version.empty()) continue;
        if (has_manifest(directory)) return directory;
        throw runtime_exception(
            "{} {} (asked for by {}) is locked but not in {}, and this build of pelk can't fetch dependencies yet",
            dependency.indexed_name(), entry.version, requester, directory.string());
    }
    // Not pinned to the index: without an index client it is left to the system.
    return std::nullopt;
}

std::vector<fetcher::locked> fetcher::lock_read(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw runtime_exception("{}: {}", path.string(), std::string(std::strerror(errno)));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ordered_json document;
    try {
        document = parse_json(text);
    } catch (const std::exception& failure) {
        throw runtime_exception("{}: {}", path.string(), std::string(failure.what()));
    }
    std::vector<locked> entries;
    if (!document.is_object()) return entries;
    const ordered_json* dependencies = document.find("dependencies");
    if (dependencies == nullptr || !dependencies->is_array()) return entries;
    for (const ordered_json& entry : dependencies->as_array()) {
        locked item;
        if (entry.is_object()) {
            item.name = text_of(entry, "name");
            item.repository = text_of(entry, "repository");
            item.revision = text_of(entry, "revision");
            item.commit = text_of(entry, "commit");
            item.version = text_of(entry, "version");
            item.index = text_of(entry, "index");
        }
        entries.push_back(std::move(item));
    }
    return entries;
}

}  // namespace ze::pm
