// Reading one version and listing packages. Anyone reads public packages; an account sees
// in addition the private ones it owns or maintains, and a hidden package reads exactly
// like a missing one.
#include <string>
#include <utility>

#include "core/text/ascii_case.hpp"
#include "ze/pm/index/package_index.hpp"

namespace ze::pm::index {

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
    const std::string wanted = core::text::ascii_lower(query);
    const auto lock = reading();
    const auto listed = listing_.current(*this, lock);
    // The summaries are kept written, in name order: the answer is their concatenation.
    std::string body = R"({"schema":1,"packages":[)";
    body.reserve(body.size() + listed->summary_bytes + listed->packages.size() + 3);
    bool first = true;
    for (const listed_package& package : listed->packages) {
        if (!package.visible(account) || !package.matches(wanted)) continue;
        if (!first) body.push_back(',');
        first = false;
        body += package.summary;
    }
    body += "]}";
    return {200, std::move(body), "application/json", {}};
}

}  // namespace ze::pm::index
