// The pack stage: build the workspace, then stage each product and write its package
// in the chosen format; and installing what was packed.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/log/journal.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/install_variables.hpp"
#include "ze/pm/packages/native_package_support.hpp"
#include "ze/pm/packages/staging.hpp"
#include "ze/pm/project_manager.hpp"

namespace ze::pm {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;
using node = project_manager::session::node;


project_manager::pack_result project_manager::pack(const fs::path& directory, const build_options& options) {
    pack_result result;
    status packed_status = 0;
    const status failed = guarded([&] {
        session s(directory, options);
        packed_status = session_pack(s, result.packages);
    });
    result.status = failed != 0 ? failed : packed_status;
    return result;
}

status project_manager::session_pack(session& s, std::vector<packed>& packages) {
    return s.staged("pack", [&s, &packages]() -> status {
        const status built = s.staged("build", [&s]() -> status {
            s.graph.insert(s.directory);
            return s.build_all();
        });
        if (built != 0) return built;
        // Copies: choosing a toolchain may grow the graph under the references.
        std::vector<node> products;
        for (const node& product : s.products()) products.push_back(product);
        if (products.empty()) tests_project_note(s);
        for (const node& product : products) packages.push_back(s.pack(product));
        s.lock_save(false);
        return 0;
    });
}

void project_manager::tests_project_note(session& s) {
    const std::optional<fs::path> lister = s.tests_lister();
    if (!lister) return;
    std::string program;
    const auto found = s.graph.visited.find(s.directory);
    if (found != s.graph.visited.end() && found->second < s.graph.nodes.size()) {
        const node& n = s.graph.nodes[found->second];
        program = " Its program is " + s.driver_for(n, s.toolchain(n)).artifact_path(n.descriptor.targets.front()).string() +
                  ".";
    }
    journal::emit_if(journal_level::warn,
                     "{} is a tests project, which is built but never packed or installed: nothing to pack or install "
                     "here. `pelk test {}` runs it.{}",
                     s.directory.string(), lister->string(), program);
}

std::vector<project_manager::packed> project_manager::dependencies_pack(session& s, const std::vector<packed>& packages) {
    const auto building = [&s](const std::string& name) -> const node* {
        for (const node& each : s.graph.nodes)
            if (!each.descriptor.targets.empty() && each.descriptor.targets.front().name == name) return &each;
        return nullptr;
    };
    std::set<std::string> packed_names;
    for (const packed& record : packages) packed_names.insert(record.name);
    // Who needs each one first, to say why it is installed.
    std::map<std::string, std::string> needed;
    std::vector<std::pair<std::string, std::string>> due;  // (project, prefix)
    for (const packed& record : packages) due.emplace_back(record.name, record.prefix);
    while (!due.empty()) {
        const auto [name, prefix] = due.back();
        due.pop_back();
        const node* n = building(name);
        if (n == nullptr) continue;
        for (const std::string& dependency : s.metadata(*n, prefix, true).built_dependencies) {
            if (packed_names.contains(dependency) || !needed.emplace(dependency, name).second) continue;
            due.emplace_back(dependency, prefix);
        }
    }
    std::vector<packed> result;
    // In the graph's order: what a project depends on comes before it.
    std::vector<node> nodes;
    for (const node& each : s.graph.nodes)
        if (!each.descriptor.targets.empty() && needed.contains(each.descriptor.targets.front().name)) nodes.push_back(each);
    for (const node& each : nodes) {
        const std::string& name = each.descriptor.targets.front().name;
        journal::emit_if(journal_level::info, "{} needs {}, which this workspace builds: installing it too",
                         needed.at(name), name);
        result.push_back(s.pack(each));
    }
    return result;
}

project_manager::packed project_manager::session::pack(const node& n) {
    const target_descriptor& target = n.descriptor.targets.front();
    const toolchain_descriptor chosen = toolchain(n);

    const std::unique_ptr<package_manager> manager = package_managers::by_name(package_manager_name(options, chosen));
    if (const std::string reason = manager->unavailable_reason(); !reason.empty()) {
        throw runtime_exception("Can't pack {} with {}: {}", target.name, manager->name(), reason);
    }

    const std::string prefix = install_prefix(target, chosen, options.prefix);
    const install_variables::map variables = install_variables::of(target, prefix);

    fs::path staging_directory = chosen.staging_directory.empty() ? fs::path(".pelk/staging")
                                                                  : fs::path(chosen.staging_directory);
    if (!staging_directory.has_root_directory()) staging_directory = workspace.root() / staging_directory;
    staging_directory /= target.name;

    journal_context::project_set(target.name);
    staging::request request;
    request.target = target;
    request.artifact = driver_for(n, chosen).artifact_path(target);
    request.prefix = prefix;
    request.staging_directory = staging_directory;
    request.variables = variables;
    request.workspace_directory = workspace.root();
    left_out_note(request, staging::stage(request));

    package_metadata package = metadata(n, prefix, true);
    package.root = chosen.sysroot.empty() ? fs::path("/") : fs::path(chosen.sysroot);
    // What runs (a program, a shared library) depends on the distribution's packages of
    // the libraries it loads, not on those that hold their headers.
    if (manager->name() != "archive" && (target.type == "executable" || target.type == "shared-library")) {
        package.dependency_libraries = loaded_libraries(target, package, system_pkg_config_environment(chosen));
    }

    std::string* scripts[] = {&package.post_install, &package.pre_remove, &package.post_remove};
    for (std::size_t i = 0; i < task_descriptor::packaged_hooks.size(); ++i) {
        const auto task = std::find_if(n.descriptor.tasks.begin(), n.descriptor.tasks.end(), [i](const task_descriptor& t) {
            return t.name == task_descriptor::packaged_hooks[i];
        });
        if (task != n.descriptor.tasks.end()) *scripts[i] = install_variables::expand(task->text, variables);
    }
    if (manager->name() == "archive" &&
        (!package.post_install.empty() || !package.pre_remove.empty() || !package.post_remove.empty())) {
        journal::emit_if(journal_level::warn,
                         "{} declares package_ hooks, which a plain archive does not run: pack it for pacman, rpm or "
                         "deb to have them run",
                         target.name);
    }

    const fs::path file = manager->pack(package, staging_directory, workspace.packages_directory());
    journal::emit_if(journal_level::info, "Packed {}", file.string());
    return packed{target.name, file, manager->name(), prefix, chosen};
}

void project_manager::session::left_out_note(const staging::request& request,
                                              const std::vector<staging::placement>& planned) {
    if (noted.contains("headers " + request.target.name)) return;
    const std::string note = staging::left_out(request, planned);
    if (note.empty()) return;
    noted.insert("headers " + request.target.name);
    journal::emit_if(journal_level::warn, "{}", note);
}

std::map<std::string, std::vector<std::string>> project_manager::session::loaded_libraries(
    const target_descriptor& target, const package_metadata& metadata,
    const package_config_manager::environment& environment) {
    std::map<std::string, std::vector<std::string>> result;
    for (const std::string& entry : metadata.dependencies) {
        const dependency_descriptor dependency(entry);
        const bool built_here = std::any_of(graph.nodes.begin(), graph.nodes.end(), [&dependency](const node& each) {
            return !each.descriptor.targets.empty() && each.descriptor.targets.front().name == dependency.name;
        });
        if (built_here) continue;
        const std::optional<package_descriptor> linked =
            package_config_manager::linked_libraries(dependency.name, environment);
        if (!linked) continue;
        std::optional<std::vector<std::string>> files = native_package_support::shared_library_files(
            metadata.root, linked->link_directories, linked->link_libraries);
        if (!files) continue;
        const bool at_run_time =
            std::any_of(target.runtime_dependencies.begin(), target.runtime_dependencies.end(),
                        [&dependency](const dependency_descriptor& each) { return each.name == dependency.name; });
        if (files->empty() && at_run_time) continue;
        result[dependency.name] = std::move(*files);
    }
    return result;
}

std::string project_manager::package_manager_name(const build_options& options, const toolchain_descriptor& toolchain) {
    if (!options.package_manager.empty()) return options.package_manager;
    if (!toolchain.package_manager.empty()) return toolchain.package_manager;
    return "archive";
}

fs::path project_manager::install_root(const build_options& options, const toolchain_descriptor& toolchain) {
    // A relative root means the current directory, for every format alike.
    if (!options.root.empty()) return fs::absolute(options.root).lexically_normal();
    if (!toolchain.sysroot.empty()) return fs::absolute(toolchain.sysroot).lexically_normal();
    return "/";
}

void project_manager::install_packed(const std::vector<packed>& packages, const build_options& options) {
    for (const packed& record : packages) {
        const std::unique_ptr<package_manager> manager = package_managers::by_name(record.package_manager);
        const fs::path root = install_root(options, record.toolchain);
        journal::emit_if(journal_level::info, "Installing {} into {} with {}", record.name,
                         (root / fs::path(record.prefix).relative_path()).string(), manager->name());
        manager->install(record.file, install_location{root, record.prefix});
    }
}

status project_manager::install(const fs::path& directory, const build_options& options) {
    status installed = 0;
    const status failed = guarded([&] {
        session s(directory, options);
        installed = s.staged("install", [&s]() -> status {
            std::vector<packed> packages;
            const status packed_status = session_pack(s, packages);
            if (packed_status != 0) return packed_status;
            // What they run with goes first: an install leaves no program that can't start.
            std::vector<packed> installed = dependencies_pack(s, packages);
            installed.insert(installed.end(), packages.begin(), packages.end());
            install_packed(installed, s.options);
            return 0;
        });
    });
    return failed != 0 ? failed : installed;
}

}  // namespace ze::pm
