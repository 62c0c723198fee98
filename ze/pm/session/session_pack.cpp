// The pack stage: build the workspace, then stage each product and write its package
// in the chosen format; and installing what was packed.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/log/journal.hpp"
#include "core/text/format.hpp"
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


// Builds a workspace, stages and packs its products, and installs the results. Packing alone and
// installing both open a session under guarded and share session_pack, which builds everything
// before it packs anything. Installing then also packs the projects of the workspace that the
// products depend on, and puts those in first. Each packed record carries its file, format, prefix
// and toolchain from the packing to the installing, so both steps follow the same choices. A
// fetched package takes these from the product that needs it, not from its own manifest.
project_manager::pack_result project_manager::pack(const fs::path& directory, const build_options& options) {
    pack_result result;
    status packed_status = 0;
    const status failed = guarded([&] {
        session s(directory, options);
        // Records are appended straight into the result as each one is made, so those finished
        // before a failure are still in it.
        packed_status = session_pack(s, result.packages);
    });
    // A failure that guarded reports wins; otherwise the stage's own status counts, such as that
    // of a build that failed without throwing.
    result.status = failed != 0 ? failed : packed_status;
    return result;
}

status project_manager::session_pack(session& s, std::vector<packed>& packages) {
    return s.staged("pack", [&s, &packages]() -> status {
        const status built = s.staged("build", [&s]() -> status {
            // The graph has to hold the workspace's directory before build_all() has anything to
            // build.
            s.graph.insert(s.directory);
            return s.build_all();
        });
        // Nothing is packed from a build that failed, so no package can hold outdated or missing
        // artifacts.
        if (built != 0) return built;
        // Copies: choosing a toolchain may grow the graph under the references.
        std::vector<node> products;
        for (const node& product : s.products()) products.push_back(product);
        if (products.empty()) tests_project_note(s);
        for (const node& product : products) packages.push_back(s.pack(product));
        // Reached only when every product was packed, as a failure in pack() throws past it.
        s.lock_save(false);
        return 0;
    });
}

// Explains an empty result: session_pack() calls it when the workspace has no products. It says
// nothing unless the session finds a project that lists this directory as its tests.
void project_manager::tests_project_note(session& s) {
    const std::optional<fs::path> lister = s.tests_lister();
    if (!lister) return;
    std::string program;
    const auto found = s.graph.visited.find(s.directory);
    // visited gives an index into nodes, which is checked before use. Without a valid one the
    // warning still goes out, only without the sentence about the program.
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

// Finds what the packed products need from this workspace, directly or through other projects, and
// packs that too. The walk starts from the products and follows built_dependencies. If app needs
// liba and liba needs libb, it records liba as needed by app and libb as needed by liba, both on
// behalf of app.
std::vector<project_manager::packed> project_manager::dependencies_pack(session& s, const std::vector<packed>& packages) {
    // Null for a name that no project of the graph has; the walk then skips it.
    const auto building = [&s](const std::string& name) -> const node* {
        for (const node& each : s.graph.nodes)
            if (!each.descriptor.targets.empty() && each.descriptor.targets.front().name == name) return &each;
        return nullptr;
    };
    // The products are installed anyway, so a product that another one needs must not be packed
    // and installed a second time.
    std::set<std::string> packed_names;
    for (const packed& record : packages) packed_names.insert(record.name);
    // Who needs each one first, to say why it is installed, and the packed product it is
    // installed for.
    std::map<std::string, std::pair<std::string, std::size_t>> needed;
    std::vector<std::pair<std::string, std::size_t>> due;  // (project, product)
    for (std::size_t i = 0; i < packages.size(); ++i) due.emplace_back(packages[i].name, i);
    while (!due.empty()) {
        const auto [name, product] = due.back();
        due.pop_back();
        const node* n = building(name);
        if (n == nullptr) continue;
        for (const std::string& dependency : s.metadata(*n, packages[product].prefix, true).built_dependencies) {
            // emplace refuses a name already seen, which keeps the first one that needed it and
            // lets the walk end even if dependencies form a circle.
            if (packed_names.contains(dependency) || !needed.emplace(dependency, std::pair(name, product)).second) continue;
            due.emplace_back(dependency, product);
        }
    }
    std::vector<packed> result;
    // In the graph's order: what a project depends on comes before it.
    std::vector<node> nodes;
    // Going over the graph and not over the map gives the install order, as the map is sorted by
    // name. The nodes are copied because pack() chooses a toolchain, which may grow the graph.
    for (const node& each : s.graph.nodes)
        if (!each.descriptor.targets.empty() && needed.contains(each.descriptor.targets.front().name)) nodes.push_back(each);
    for (const node& each : nodes) {
        const std::string& name = each.descriptor.targets.front().name;
        const auto& [by, product] = needed.at(name);
        journal::emit_if(journal_level::info, "{} needs {}, which this workspace builds: installing it too", by, name);
        // The product is handed along for a fetched project, which is packed with the product's
        // prefix, format and toolchain; a project of the user's own ignores it.
        result.push_back(s.pack(each, &packages[product]));
    }
    return result;
}

project_manager::packed project_manager::session::pack(const node& n, const packed* needed_by) {
    const target_descriptor& target = n.descriptor.targets.front();
    const toolchain_descriptor chosen = toolchain(n);
    const toolchain_driver driver = driver_for(n, chosen);

    // A fetched package is code of somebody else's, installed for the user's product: it
    // goes where that one goes, in its format, for its root, with what passed its checks
    // for the workspace sysroot and nothing more. Its own prefix, package manager and
    // install tasks would let it put files anywhere of the root and run its code as the
    // user who installs.
    std::optional<packed> user;
    if (n.is_fetched) {
        if (needed_by != nullptr) {
            user = *needed_by;
        } else {
            // With no product to follow, empty descriptors are passed, so that only the options
            // and the defaults decide and nothing the package or its toolchain asks for.
            user.emplace();
            user->prefix = install_prefix(target_descriptor{}, toolchain_descriptor{}, options.prefix);
            user->package_manager = package_manager_name(options, toolchain_descriptor{});
        }
    }
    // Governs the staging directory, the root and the sysroot. The artifact itself was still built
    // with chosen, so the driver and the run path stay with that one.
    const toolchain_descriptor& packing = user ? user->toolchain : chosen;  // what decides where and how

    const std::unique_ptr<package_manager> manager =
        package_managers::by_name(user ? user->package_manager : package_manager_name(options, chosen));
    // Asked before anything is staged, so a missing tool ends the packing without touching the
    // staging directory.
    if (const std::string reason = manager->unavailable_reason(); !reason.empty()) {
        throw runtime_exception("Can't pack {} with {}: {}", target.name, manager->name(), reason);
    }

    const std::string prefix = user ? user->prefix : install_prefix(target, chosen, options.prefix);
    const install_variables::map variables = install_variables::of(target, prefix);

    fs::path staging_directory = packing.staging_directory.empty() ? fs::path(".pelk/staging")
                                                                   : fs::path(packing.staging_directory);
    // A relative directory counts from the workspace root, not from the current directory. By
    // default the product tool is staged in .pelk/staging/tool below that root.
    if (!staging_directory.has_root_directory()) staging_directory = workspace.root() / staging_directory;
    // Each target gets a directory of its own, so one product's files never end up in another's
    // package.
    staging_directory /= target.name;

    journal_context::project_set(target.name);
    if (user) fetched_install_note(n, chosen, prefix, manager->name());
    staging::request request;
    request.target = target;
    request.artifact = driver.artifact_path(target);
    request.prefix = prefix;
    request.staging_directory = staging_directory;
    request.variables = variables;
    request.workspace_directory = workspace.root();
    request.confined_to = fetched_confinement(workspace, target, driver);
    if (target.type == "executable" || target.type == "shared-library") {
        // The run path to a prefix of the user's is the build tree's, unless the target
        // asks for one there itself.
        for (std::string& entry : driver.outside_run_path(configure(n).first)) {
            // Asked for means that the entry occurs anywhere within an option: /opt/x is kept both
            // for an option that ends in it and for one that names /opt/x/lib.
            const bool asked = std::any_of(target.options.begin(), target.options.end(), [&entry](const std::string& o) {
                return o.find(entry) != std::string::npos;
            });
            // What the target did not ask for is passed to the staging as belonging to the build
            // tree only.
            if (!asked) request.build_tree_run_path.push_back(std::move(entry));
        }
    }
    if (user) {
        const fs::path root = install_root(options, packing);
        // Comes before the staging and throws on a clash of names, so such a package is never
        // written. The prefix loses its leading slash first, since joining an absolute path would
        // discard the root: /srv and /usr/local give /srv/usr/local.
        fetched_library_check(n, request.artifact, {packing}, root, root / fs::path(prefix).relative_path());
    }
    left_out_note(request, staging::stage(request));

    package_metadata package = metadata(n, prefix, true);
    package.root = packing.sysroot.empty() ? fs::path("/") : fs::path(packing.sysroot);
    // What runs (a program, a shared library) depends on the distribution's packages of
    // the libraries it loads, not on those that hold their headers.
    if (manager->name() != "archive" && (target.type == "executable" || target.type == "shared-library")) {
        package.dependency_libraries = loaded_libraries(target, package, system_pkg_config_environment(packing));
    }

    // Must keep the order of task_descriptor::packaged_hooks, as the loop pairs the two by index.
    // For a fetched package the loop does not run at all, so none of its tasks becomes a script.
    std::string* scripts[] = {&package.post_install, &package.pre_remove, &package.post_remove};
    for (std::size_t i = 0; i < task_descriptor::packaged_hooks.size() && !user; ++i) {
        const auto task = std::find_if(n.descriptor.tasks.begin(), n.descriptor.tasks.end(), [i](const task_descriptor& t) {
            return t.name == task_descriptor::packaged_hooks[i];
        });
        // Expanded with the same variables as the staging request, so the scripts and the staged
        // files agree on the paths.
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
    // Returns the deciding toolchain and not the one that built it, because install_root() later
    // reads the sysroot from this record.
    return packed{target.name, file, manager->name(), prefix, packing};
}

// Only tells the user what pack() leaves aside for a fetched package; the decisions themselves are
// made there. There is one warning for tasks that won't run and one for a prefix or package
// manager that is not followed.
void project_manager::session::fetched_install_note(const node& n, const toolchain_descriptor& own,
                                                     const std::string& prefix, const std::string& format) {
    const target_descriptor& target = n.descriptor.targets.front();
    std::vector<std::string> tasks;
    for (const std::string_view hook : task_descriptor::packaged_hooks) {
        if (std::any_of(n.descriptor.tasks.begin(), n.descriptor.tasks.end(),
                        [hook](const task_descriptor& t) { return t.name == hook; })) {
            tasks.emplace_back(hook);
        }
    }
    if (!tasks.empty()) {
        journal::emit_if(journal_level::warn,
                         "{} is fetched, so its install runs none of its tasks: {} {} left out of its package",
                         target.name, core::text::listed(tasks), tasks.size() == 1 ? "is" : "are");
    }
    // What its manifest asks for, itself or through a toolchain it brings.
    const bool brought = std::any_of(n.descriptor.toolchains.begin(), n.descriptor.toolchains.end(),
                                     [&own](const toolchain_descriptor& t) { return t.name == own.name; });
    std::vector<std::string> asked;
    // The target's own prefix comes first, then that of a toolchain the package brings. A prefix
    // from a toolchain of the user's is no wish of the package, so it counts as none.
    const std::string own_prefix = !target.install_prefix.empty() ? target.install_prefix
                                   : brought                      ? own.install_prefix
                                                                  : std::string();
    // Mentioned only where it differs: a package asking for /opt/z that goes into /usr/local is
    // reported, one asking for /usr/local is not.
    if (!own_prefix.empty() && own_prefix != prefix) asked.push_back("the install prefix " + own_prefix);
    if (brought && !own.package_manager.empty() && own.package_manager != format) {
        asked.push_back("the package manager " + own.package_manager);
    }
    if (!asked.empty()) {
        journal::emit_if(journal_level::warn,
                         "{} is fetched, so it goes into {} with {} as what needs it does, not with {} it asks for",
                         target.name, prefix, format, core::text::listed(asked));
    }
}

void project_manager::session::left_out_note(const staging::request& request,
                                              const std::vector<staging::placement>& planned) {
    // Said once per target in a session, even if the target is packed again.
    if (noted.contains("headers " + request.target.name)) return;
    const std::string note = staging::left_out(request, planned);
    if (note.empty()) return;
    // Marked only after there was something to say, so an empty note does not silence a later one.
    noted.insert("headers " + request.target.name);
    journal::emit_if(journal_level::warn, "{}", note);
}

// Maps each dependency from outside the workspace to the shared library files it stands for. A
// dependency that can't be resolved gets no entry, which is different from an entry with an empty
// list.
std::map<std::string, std::vector<std::string>> project_manager::session::loaded_libraries(
    const target_descriptor& target, const package_metadata& metadata,
    const package_config_manager::environment& environment) {
    std::map<std::string, std::vector<std::string>> result;
    for (const std::string& entry : metadata.dependencies) {
        const dependency_descriptor dependency(entry);
        const bool built_here = std::any_of(graph.nodes.begin(), graph.nodes.end(), [&dependency](const node& each) {
            return !each.descriptor.targets.empty() && each.descriptor.targets.front().name == dependency.name;
        });
        // What the workspace builds itself does not come from a package of the distribution, so
        // there is nothing to look up.
        if (built_here) continue;
        const std::optional<package_descriptor> linked =
            package_config_manager::linked_libraries(dependency.name, environment);
        if (!linked) continue;
        std::optional<std::vector<std::string>> files = native_package_support::shared_library_files(
            metadata.root, linked->link_directories, linked->link_libraries);
        // No value means that the files could not be determined; an empty list means that the
        // lookup worked and found no shared library.
        if (!files) continue;
        const bool at_run_time =
            std::any_of(target.runtime_dependencies.begin(), target.runtime_dependencies.end(),
                        [&dependency](const dependency_descriptor& each) { return each.name == dependency.name; });
        // A dependency declared for run time is needed even when no shared library shows it, so it
        // must not be recorded with an empty list.
        if (files->empty() && at_run_time) continue;
        result[dependency.name] = std::move(*files);
    }
    return result;
}

// The options win over the toolchain, and the toolchain over the plain archive: with deb in the
// options and rpm in the toolchain, the result is deb.
std::string project_manager::package_manager_name(const build_options& options, const toolchain_descriptor& toolchain) {
    if (!options.package_manager.empty()) return options.package_manager;
    if (!toolchain.package_manager.empty()) return toolchain.package_manager;
    return "archive";
}

fs::path project_manager::install_root(const build_options& options, const toolchain_descriptor& toolchain) {
    // A relative root means the current directory, for every format alike.
    if (!options.root.empty()) return fs::absolute(options.root).lexically_normal();
    // Without a root in the options the toolchain's sysroot is the place, made absolute in the
    // same way: out/../sys, seen from /work, becomes /work/sys.
    if (!toolchain.sysroot.empty()) return fs::absolute(toolchain.sysroot).lexically_normal();
    return "/";
}

// Installs in the order given, so the caller puts dependencies first. Nothing here undoes earlier
// installs, so if one throws, those before it stay in place.
void project_manager::install_packed(const std::vector<packed>& packages, const build_options& options) {
    for (const packed& record : packages) {
        const std::unique_ptr<package_manager> manager = package_managers::by_name(record.package_manager);
        const fs::path root = install_root(options, record.toolchain);
        // The shown path is the root and the prefix joined, again without the prefix's leading
        // slash, which would otherwise replace the root.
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
            // Nothing has been installed at this point, so a failed build leaves the root as it
            // was.
            if (packed_status != 0) return packed_status;
            // What they run with goes first: an install leaves no program that can't start.
            std::vector<packed> installed = dependencies_pack(s, packages);
            // All packages, dependencies included, are written before the first one is installed,
            // so a failure in packing changes nothing in the root either.
            installed.insert(installed.end(), packages.begin(), packages.end());
            install_packed(installed, s.options);
            return 0;
        });
    });
    return failed != 0 ? failed : installed;
}

}  // namespace ze::pm
