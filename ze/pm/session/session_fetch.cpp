// The fetch stage: rounds of sessions that visit the whole graph, so that every
// dependency the manifests name is fetched and pinned.
#include <algorithm>

#include "core/log/journal.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/project_manager.hpp"

namespace ze::pm {

namespace fs = std::filesystem;

status project_manager::fetch(const fs::path& directory, const build_options& options) {
    return guarded([&] {
        session s(directory, options);
        s.staged("fetch", [&] { fetch_rounds(directory, options); });
    });
}

void project_manager::fetch_rounds(const fs::path& directory, const build_options& options) {
    // A round abandoned for a version conflict starts again on a fresh session; without
    // an index in play no round is abandoned, and the first one completes.
    constexpr int rounds = 32;
    for (int round = 0; round < rounds; ++round) {
        session s(directory, options);
        try {
            s.graph.insert(s.directory);
            for (const fs::path& tests_directory : s.tests()) {
                std::vector<fs::path> stack;
                s.graph.visit(project_graph::normal(tests_directory), stack, false);
            }
        } catch (const fetcher::restart&) {
            continue;
        }
        s.lock_save(true);
        return;
    }
    throw runtime_exception("Couldn't settle on one version of every dependency in {}", directory.string());
}

}  // namespace ze::pm
