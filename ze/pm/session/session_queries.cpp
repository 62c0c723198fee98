// What several stages ask of a session: its products, its tests projects and the install
// prefix of a target; and saving the lock file at the end of a stage.
#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/project_manager.hpp"

namespace ze::pm {

namespace fs = std::filesystem;

std::vector<std::reference_wrapper<const project_graph::node>> project_manager::session::products() {
    // Paths in the graph's own form (no trailing separator), so they compare with its nodes.
    std::set<fs::path> tests_projects;
    for (const node& n : graph.nodes) {
        for (const std::string& entry : n.descriptor.tests) {
            tests_projects.insert(project_graph::normal(n.directory / entry));
        }
    }
    if (manifest_loader::has_manifest(directory)) {
        for (const std::string& entry : graph.project(directory).tests) {
            tests_projects.insert(project_graph::normal(directory / entry));
        }
    }

    const std::string sources = workspace.sources_directory().native() + "/";
    std::vector<std::reference_wrapper<const node>> result;
    for (const node& n : graph.nodes) {
        const fs::path relative = n.directory.lexically_relative(directory);
        if (relative.empty() || *relative.begin() == "..") continue;
        if (n.directory.native().starts_with(sources)) continue;
        if (tests_projects.contains(n.directory)) continue;
        result.emplace_back(n);
    }
    return result;
}

std::vector<fs::path> project_manager::session::tests() {
    std::vector<fs::path> directories{directory};
    for (const node& n : products()) directories.push_back(n.directory);

    std::vector<fs::path> result;
    for (const fs::path& project_directory : directories) {
        // Copied: loading may grow the graph's map of descriptors.
        const std::vector<std::string> entries = graph.project(project_directory).tests;
        for (const std::string& entry : entries) {
            // Without a trailing separator, so "tests" and "tests/" are one project.
            fs::path tests_directory = project_graph::normal(project_directory / entry);
            if (std::find(result.begin(), result.end(), tests_directory) == result.end()) {
                result.push_back(std::move(tests_directory));
            }
        }
    }
    return result;
}

std::optional<fs::path> project_manager::session::tests_lister() {
    const fs::path root = project_graph::normal(workspace.root());
    for (fs::path above = directory; above != root && above.has_relative_path();) {
        above = above.parent_path();
        if (!manifest_loader::has_manifest(above)) continue;
        try {
            for (const std::string& entry : graph.project(above).tests) {
                if (project_graph::normal(above / entry) == directory) return above;
            }
        } catch (const std::exception&) {
            // A manifest that can't be read lists nothing.
        }
    }
    return std::nullopt;
}

std::string project_manager::install_prefix(const target_descriptor& target, const toolchain_descriptor& toolchain,
                                            const std::string& option) {
    std::string prefix;
    if (!option.empty()) {
        prefix = fs::absolute(option).lexically_normal().native();
    } else if (!target.install_prefix.empty()) {
        prefix = target.install_prefix;
    } else if (!toolchain.install_prefix.empty()) {
        prefix = toolchain.install_prefix;
    } else {
        prefix = "/usr/local";
    }
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    return prefix;
}

void project_manager::session::lock_save(bool prune) {
    const fs::path path = workspace.lock_file();
    if (!prune) {
        // A workspace that never pinned anything gets no lock file from a build.
        if (fetcher.locks.entries.empty() && !fs::exists(path)) return;
        ze::pm::fetcher::lock_write(path, fetcher.locks);
        return;
    }
    // After a completed fetch round only what that round reached stays pinned.
    ze::pm::fetcher::lock_file reached;
    for (const ze::pm::fetcher::locked& entry : fetcher.locks.entries) {
        if (fetcher.checked_out.contains(entry.name)) reached.entries.push_back(entry);
    }
    ze::pm::fetcher::lock_write(path, std::move(reached));
}

}  // namespace ze::pm
