// Reading one version and listing packages. Anyone reads public packages; an account sees
// in addition the private ones it owns or maintains, and a hidden package reads exactly
// like a missing one.
#include <algorithm>
#include <string>
#include <utility>

#include "ze/pm/index/package_index.hpp"

namespace ze::pm::index {

namespace {

using json = package_index::json;

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

}  // namespace

index_response package_index::version(std::string_view name, std::string_view version,
                                      const std::optional<std::string>& account) const {
    if (auto refusal = malformed(name, version)) return *refusal;
    const auto lock = reading();
    const std::optional<json> record = package_read(name);
    if (!record || !visible(*record, account)) return failure(404, "no package named " + std::string(name));
    bool yanked = false;
    const json* entry = version_entry(*record, version, "versions");
    if (entry == nullptr && (entry = version_entry(*record, version, "yanked")) != nullptr) yanked = true;
    if (entry == nullptr) return failure(404, std::string(name) + " has no version " + std::string(version));

    json::object_t answer{{"name", json(name)}};
    for (const json::member_t& member : entry->as_object()) answer.push_back(member);
    if (yanked) answer.emplace_back("yanked", json(true));
    return {200, json(std::move(answer)).dump(-1), "application/json", {}};
}

index_response package_index::list(std::string_view query, const std::optional<std::string>& account) const {
    const std::string wanted = lower(query);
    const auto lock = reading();
    json::array_t summaries;
    for (const std::filesystem::path& path : package_files()) {
        const std::optional<json> record = read(path);
        if (!record || tombstone(*record) || !visible(*record, account)) continue;
        const json& found = *record;
        if (!wanted.empty() && lower(found["name"].as_string()).find(wanted) == std::string::npos &&
            lower(found["description"].as_string()).find(wanted) == std::string::npos) {
            continue;
        }
        json::object_t summary{{"name", json(found["name"].as_string())},
                               {"description", json(found["description"].as_string())},
                               {"owner", json(found["owner"].as_string())},
                               {"latest", json(latest(found))}};
        if (found["private"] == json(true)) summary.emplace_back("private", json(true));
        summaries.emplace_back(std::move(summary));
    }
    std::sort(summaries.begin(), summaries.end(),
              [](const json& a, const json& b) { return a["name"].as_string() < b["name"].as_string(); });
    const json answer(json::object_t{{"schema", json(1)}, {"packages", json(std::move(summaries))}});
    return {200, answer.dump(-1), "application/json", {}};
}

}  // namespace ze::pm::index
