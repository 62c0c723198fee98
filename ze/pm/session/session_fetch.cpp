// The fetch stage: rounds of sessions that visit the whole graph, so that every
// dependency the manifests name is fetched and pinned; and `dependency update`, which
// runs it with some pins left out.
#include <algorithm>
#include <utility>

#include "core/log/journal.hpp"
#include "ze/pm/index/client.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/project_manager.hpp"

namespace ze::pm {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;

status project_manager::fetch(const fs::path& directory, const build_options& options,
                              const std::set<std::string>& unpinned) {
    return guarded([&] {
        session s(directory, options);
        s.staged("fetch", [&] { fetch_rounds(directory, options, unpinned); });
    });
}

void project_manager::fetch_rounds(const fs::path& directory, const build_options& options,
                                   const std::set<std::string>& unpinned) {
    const std::string index = index::client::configured_url(options.index);
    // A round abandoned for a version conflict starts again on a fresh session that knows
    // every constraint seen so far; without an index no round is abandoned.
    fetcher::constraint_map constraints;
    constexpr int rounds = 32;
    for (int round = 0; round < rounds; ++round) {
        session s(directory, options);
        s.fetcher.index = index;
        s.fetcher.consult_index = !index.empty();
        s.fetcher.constraints = constraints;
        // Unpinned in memory only: the lock file changes once, when a round completes.
        std::vector<fetcher::locked> released;
        std::erase_if(s.fetcher.locks.entries, [&](const fetcher::locked& entry) {
            if (!unpinned.contains(entry.name)) return false;
            released.push_back(entry);
            return true;
        });
        try {
            s.graph.insert(s.directory);
            for (const fs::path& tests_directory : s.tests()) {
                std::vector<fs::path> stack;
                s.graph.visit(project_graph::normal(tests_directory), stack, false);
            }
        } catch (fetcher::restart& again) {
            constraints = std::move(again.constraints);
            continue;
        }
        // A package still required that no index gave a version for (none in use, none
        // answering, or the package gone) would lose its pin and fall to the sysroot.
        for (const fetcher::locked& entry : released) {
            const auto choice = s.fetcher.choices.find(entry.name);
            if (entry.version.empty() || choice == s.fetcher.choices.end() || choice->second) continue;
            throw runtime_exception("{} was not updated: no index gave a version of it, so the lock keeps {} {}",
                                    entry.name, entry.name, entry.version);
        }
        s.lock_save(true);
        return;
    }
    throw runtime_exception("Couldn't settle on one version of every dependency in {}", directory.string());
}

namespace {

// The version when there is one, else the start of the commit.
std::string label(const fetcher::locked& entry) {
    return entry.version.empty() ? entry.commit.substr(0, 12) : entry.version;
}

}  // namespace

project_manager::update_result project_manager::update(const fs::path& directory, const std::string& name,
                                                       const build_options& options) {
    update_result result;
    fs::path lock_path;
    std::vector<fetcher::locked> old;
    std::set<std::string> unpinned;
    const status unpinning = guarded([&] {
        const fs::path start = fs::absolute(directory).lexically_normal();
        const fs::path root = project_graph::workspace_root(
            start, [](const fs::path& d) { return manifest_loader::read(d, fs::path()); });
        lock_path = ze::pm::workspace::at(root).lock_file();
        old = fetcher::lock_read(lock_path).entries;
        for (const fetcher::locked& entry : old) {
            if (name.empty() || entry.name == name) unpinned.insert(entry.name);
        }
        if (!name.empty() && unpinned.empty()) {
            throw runtime_exception("{} pins no dependency named {}: `pelk fetch` pins what the manifest declares",
                                    lock_path.string(), name);
        }
    });
    if (unpinning != 0) {
        result.status = 1;
        return result;
    }

    if (fetch(directory, options, unpinned) != 0) {
        // The pins were left out in memory only, so the file was never touched.
        journal::emit_if(journal_level::info, "{} is as it was", lock_path.string());
        result.status = 1;
        return result;
    }

    result.status = guarded([&] {
        for (const fetcher::locked& entry : fetcher::lock_read(lock_path).entries) {
            if (!name.empty() && entry.name != name) continue;
            const auto before = std::find_if(old.begin(), old.end(),
                                             [&](const fetcher::locked& o) { return o.name == entry.name; });
            if (before == old.end()) {
                result.moved.push_back({entry.name, "", label(entry)});
            } else if (before->version != entry.version || before->commit != entry.commit) {
                result.moved.push_back({entry.name, label(*before), label(entry)});
            }
        }
    });
    return result;
}

}  // namespace ze::pm
