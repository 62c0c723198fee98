// Per-project configuration: the toolchain of each project and its target completed
// with what pkg-config reports for its dependencies. Both answers are cached in the
// project's configuration file under a digest of everything they depend on, so an
// unchanged project neither scans toolchains nor starts pkg-config.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/filesystem/file_read.hpp"
#include "core/filesystem/untrusted_tree.hpp"
#include "core/log/journal.hpp"
#include "core/text/format.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/packages/install_variables.hpp"
#include "ze/pm/packages/package_config_check.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/project_manager.hpp"
#include "ze/pm/toolchain_driver.hpp"
#include "ze/pm/toolchain_manager.hpp"
#include "ze/pm/workspace/configuration.hpp"
#include "ze/pm/workspace/installation.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;

constexpr const char* target_types[] = {"executable", "shared-library", "static-library", "header-library", "data"};

// Appends each value the list doesn't hold yet, comparing against the list as it grows.
void merge(std::vector<std::string>& into, const std::vector<std::string>& values) {
    for (const auto& value : values) {
        if (std::find(into.begin(), into.end(), value) == into.end()) into.push_back(value);
    }
}

// The libraries a link of the target names, in an order a one-pass link editor takes
// (under --as-needed it drops a library that nothing before it needs): each package's
// in the order pkg-config gives them, a library before those it needs, then the
// target's own system libraries; a library named twice stays at its last place, after
// everything that needs it.
std::vector<std::string> link_order(const std::vector<std::string>& own,
                                    const std::vector<package_descriptor>& packages) {
    std::vector<std::string> named;
    for (const auto& package : packages) {
        named.insert(named.end(), package.link_libraries.begin(), package.link_libraries.end());
    }
    named.insert(named.end(), own.begin(), own.end());
    std::vector<std::string> order;
    for (auto it = named.rbegin(); it != named.rend(); ++it) {
        if (std::find(order.begin(), order.end(), *it) == order.end()) order.push_back(*it);
    }
    std::reverse(order.begin(), order.end());
    return order;
}

// The project's own toolchain of that name that can run here, or null.
const toolchain_descriptor* own_toolchain(const project_descriptor& project, const std::string& name) {
    for (const auto& each : project.toolchains) {
        if (each.name == name && toolchain_manager::valid(each)) return &each;
    }
    return nullptr;
}

// Whether the path lies in the directory and is reached from it with no link followed
// (a missing one counts: the sysroot's own check says so).
bool reached_within(const fs::path& path, const fs::path& directory) {
    const fs::path relative = path.lexically_relative(directory);
    if (relative.empty() || *relative.begin() == "..") return false;
    if (relative == ".") return true;
    std::error_code error;
    if (!fs::exists(directory, error)) return true;  // nothing there yet to lead elsewhere
    try {
        (void)core::filesystem::untrusted_tree(directory).open_directory(relative);
        return true;
    } catch (const std::exception&) {
        return false;  // a link, or a file, on the way
    }
}

// A fetched package's own toolchain is code that came with it: the sysroot it names is
// made readable to its steps, so it must be the host's "/" or lie inside the package's
// checkout or build directory, reached there with no link followed. Elsewhere (the
// user's ~/.ssh) its compiles would copy what they read there into the build.
void fetched_sysroot_check(const toolchain_descriptor& toolchain, const fs::path& project_directory,
                           const fs::path& checkout, const fs::path& build_directory, const std::string& package) {
    if (toolchain.sysroot.empty()) return;
    const fs::path given(toolchain.sysroot);
    const fs::path path = (given.is_absolute() ? given : project_directory / given).lexically_normal();
    if (path == fs::path("/")) return;
    fs::path trimmed = path;
    if (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
    if (reached_within(trimmed, checkout) || reached_within(trimmed, build_directory)) return;
    throw runtime_exception(
        "The fetched package {} gives its toolchain '{}' the sysroot '{}', which is not / and lies outside its "
        "checkout ({}) and build directory ({}), or is reached through a link: a fetched toolchain's sysroot stays "
        "inside the package",
        package, toolchain.name, toolchain.sysroot, checkout.string(), build_directory.string());
}

// The directories pkg-config searches for the environment that pelk sets, besides its
// own default ones: the search directories, then the library directories (the calling
// environment's, when pelk sets none).
std::vector<std::string> pkg_config_directories(const package_config_manager::environment& environment) {
    std::vector<std::string> directories = environment.search_directories;
    if (!environment.libdir_directories.empty()) {
        directories.insert(directories.end(), environment.libdir_directories.begin(),
                           environment.libdir_directories.end());
    } else {
        for (const auto& entry : installation::split_paths(installation::environment("PKG_CONFIG_LIBDIR", ""))) {
            directories.push_back(entry.string());
        }
    }
    return directories;
}

// ", so the compile takes NAME from SYSTEM/NAME instead" for the first header below the
// include directory that a system include directory holds too; "" when none does. Looks at
// a bounded number of files: a note, not a survey.
std::string system_header_shadowing(const fs::path& include_directory, const std::vector<fs::path>& system_includes) {
    std::error_code error;
    fs::recursive_directory_iterator walk(include_directory, fs::directory_options::skip_permission_denied, error);
    for (int looked = 0; !error && walk != fs::recursive_directory_iterator() && looked < 1000;
         walk.increment(error), ++looked) {
        std::error_code ignored;
        if (!walk->is_regular_file(ignored)) continue;
        const fs::path relative = walk->path().lexically_relative(include_directory);
        for (const fs::path& system : system_includes) {
            if (fs::is_regular_file(system / relative, ignored))
                return core::text::format(", so the compile takes {} from {} instead", relative.string(),
                                          (system / relative).string());
        }
    }
    return {};
}

}  // namespace

std::vector<std::string> project_manager::session::unseen_directory_notes(const std::string& target_name,
                                                                          const std::vector<package_descriptor>& packages,
                                                                          const ze::pm::confinement& compile,
                                                                          const fs::path& base,
                                                                          const std::vector<fs::path>& system_includes) {
    std::vector<std::string> notes;
    for (const auto& package : packages) {
        std::vector<std::string> unseen;
        // A header of an unseen include directory that the system has too: the compile
        // quietly takes the system's, and only the link (or the program) tells.
        std::string shadowed;
        for (const auto* list : {&package.include_directories, &package.link_directories}) {
            for (const auto& entry : *list) {
                const fs::path path = fs::path(entry).has_root_directory() ? fs::path(entry) : base / entry;
                std::error_code error;
                // A directory that isn't there is missing unconfined too: nothing to add.
                if (compile.sees(path) || !fs::is_directory(path, error)) continue;
                // pkg-config hands over "${pcfiledir}/../.." unresolved: named as the directory it is.
                std::string text = path.lexically_normal().string();
                while (text.size() > 1 && text.back() == '/') text.pop_back();
                if (list == &package.include_directories && shadowed.empty())
                    shadowed = system_header_shadowing(path, system_includes);
                if (std::find(unseen.begin(), unseen.end(), text) == unseen.end()) unseen.push_back(std::move(text));
            }
        }
        if (unseen.empty()) continue;
        notes.push_back(core::text::format(
            "Dependency '{}' of {} hands the build {}, which confined compiles can't see{}: add {} to "
            "PELK_CONFINEMENT_READABLE, or set PELK_CONFINEMENT=off",
            package.name, target_name, core::text::listed(unseen), shadowed, unseen.size() == 1 ? "it" : "them"));
    }
    return notes;
}

bool project_manager::session::host_sysroot(const toolchain_descriptor& toolchain) {
    if (toolchain.sysroot.empty()) return true;
    return fs::path(toolchain.sysroot).lexically_normal() == fs::path("/");
}

const std::string& project_manager::session::toolchain_sources_digest() {
    if (!sources_digest.empty()) return sources_digest;
    sha256 digest;
    for (const auto& file : toolchain_manager::discover(installation::toolchain_directories())) {
        digest.update(file.native());
        digest.update("\n");
        if (const auto text = core::filesystem::file_read(file)) digest.update(*text);
    }
    sources_digest = digest.hex();
    return sources_digest;
}

toolchain_descriptor project_manager::session::toolchain(const node& n) {
    const target_descriptor& target = n.descriptor.targets.front();
    if (auto cached = toolchains.find(target.name); cached != toolchains.end()) return cached->second;

    const std::string digest = sha256()
                                   .update(manifest_inputs_digest(n.directory))
                                   .update("\n")
                                   .update(options.toolchain)
                                   .update("\n")
                                   .update(toolchain_sources_digest())
                                   .hex();

    toolchain_descriptor chosen;
    bool from_cache = false;
    if (!options.reconfigure) {
        const configuration_use cache = configuration_of(n.directory);
        bool damaged = false;
        if (auto found = read_as_written(cache->sealed_section("toolchain", digest), toolchain_descriptor_from_json, damaged)) {
            chosen = std::move(*found);
            from_cache = true;
        }
        if (damaged) cache->section_damaged_warn("toolchain");
    }

    if (!from_cache) {
        if (configured.insert(target.name).second) {
            journal_context::project_set(target.name);
            journal::emit_if(journal_level::info, "Configuring {}", target.name);
        }
        const std::string& wanted = options.toolchain.empty() ? target.toolchain : options.toolchain;
        const toolchain_descriptor* own = own_toolchain(n.descriptor, wanted);
        if (own == nullptr && !toolchains_scanned) {
            toolchain_manager::autoscan(workspace.descriptor_directory(), installation::toolchain_directories());
            toolchains_scanned = true;
        }
        if (own != nullptr) {
            chosen = *own;
        } else if (!options.toolchain.empty()) {
            chosen = toolchain_manager::required(options.toolchain);
        } else {
            chosen = toolchain_manager::select(target);
        }
        const configuration_use cache = configuration_of(n.directory);
        cache->sealed_section_set("toolchain", digest, to_json(chosen));
        cache->save();
    }

    // The package's own toolchain, as its manifest gives it: the user's --sysroot replaces its sysroot.
    if (n.is_fetched && options.sysroot.empty() && own_toolchain(n.descriptor, chosen.name) != nullptr) {
        // Resolved once, against the package's directory: the path checked is the one that
        // pkg-config, the compiles and the checks below all use.
        if (!chosen.sysroot.empty() && fs::path(chosen.sysroot).is_relative()) {
            chosen.sysroot = (n.directory / chosen.sysroot).lexically_normal().string();
        }
        fetched_sysroot_check(chosen, n.directory, graph.checkout_of(project_graph::normal(n.directory)),
                              build_layout::in_workspace(workspace, n.directory, target.name).build_directory,
                              target.name);
    }
    // After the cache, so the file keeps the toolchain's own sysroot.
    if (!options.sysroot.empty()) chosen.sysroot = fs::absolute(options.sysroot).lexically_normal().string();
    if (!host_sysroot(chosen)) {
        std::error_code error;
        if (!fs::is_directory(chosen.sysroot, error)) {
            throw runtime_exception("The sysroot {} of toolchain {} is not a directory", chosen.sysroot, chosen.name);
        }
    }
    toolchains.insert_or_assign(target.name, chosen);
    return chosen;
}

package_config_manager::environment project_manager::session::pkg_config_environment(
    const toolchain_descriptor& toolchain) const {
    package_config_manager::environment environment;
    environment.search_directories.push_back(workspace.sysroot_pkgconfig_directory().string());
    if (host_sysroot(toolchain)) {
        for (const auto& entry : installation::split_paths(installation::environment("PKG_CONFIG_PATH", ""))) {
            environment.search_directories.push_back(entry.string());
        }
        return environment;
    }
    const fs::path sysroot(toolchain.sysroot);
    for (const char* relative : {"usr/lib/pkgconfig", "usr/lib64/pkgconfig", "usr/share/pkgconfig"}) {
        environment.libdir_directories.push_back((sysroot / relative).string());
    }
    // Multiarch directories such as usr/lib/x86_64-linux-gnu/pkgconfig.
    std::error_code error;
    for (fs::directory_iterator it(sysroot / "usr/lib", error), end; !error && it != end; it.increment(error)) {
        std::error_code inner;
        const fs::path candidate = it->path() / "pkgconfig";
        if (fs::is_directory(candidate, inner)) environment.libdir_directories.push_back(candidate.string());
    }
    return environment;
}

package_config_manager::environment project_manager::session::system_pkg_config_environment(
    const toolchain_descriptor& toolchain) const {
    package_config_manager::environment environment = pkg_config_environment(toolchain);
    std::erase(environment.search_directories, workspace.sysroot_pkgconfig_directory().string());
    // Set even when empty, so the search path pelk was started with (which may name the
    // workspace sysroot) is not the one pkg-config takes.
    environment.search_path_set = true;
    return environment;
}

package_descriptor project_manager::session::in_sysroot(package_descriptor package,
                                                        const toolchain_descriptor& toolchain) const {
    const std::string workspace_prefix = workspace.sysroot_directory().generic_string() + "/";
    const std::string toolchain_prefix = fs::path(toolchain.sysroot).generic_string() + "/";
    const auto reroot = [&](std::vector<std::string>& directories) {
        for (auto& entry : directories) {
            const fs::path path(entry);
            if (!path.has_root_directory()) continue;
            const std::string text = path.generic_string();
            if (text.starts_with(workspace_prefix) || text.starts_with(toolchain_prefix)) continue;
            entry = (fs::path(toolchain.sysroot) / path.relative_path()).string();
        }
    };
    reroot(package.include_directories);
    reroot(package.link_directories);
    return package;
}

std::pair<target_descriptor, toolchain_descriptor> project_manager::session::configure(const node& n) {
    const toolchain_descriptor chosen = toolchain(n);
    const target_descriptor& target = n.descriptor.targets.front();

    if (std::find(std::begin(target_types), std::end(target_types), target.type) == std::end(target_types)) {
        throw runtime_exception(
            "Target {} has an unknown type '{}': use executable, shared-library, static-library, header-library or "
            "data",
            target.name, target.type);
    }
    for (const auto& library : target.link_libraries) {
        const auto& allowed = chosen.system_libraries;
        if (std::find(allowed.begin(), allowed.end(), library) == allowed.end()) {
            throw runtime_exception(
                "Target '{}' links '{}' through link_libraries, which is only for the system libraries of toolchain "
                "'{}' ({}). Declare the package that provides '{}' in dependencies instead",
                target.name, library, chosen.name, toolchain_driver::joined(allowed), library);
        }
    }

    const package_config_manager::environment environment = pkg_config_environment(chosen);
    // A dependency the workspace doesn't build is the system's: what the sysroot holds
    // under its name (another project's fetched package) is no answer for it.
    const package_config_manager::environment system_environment = system_pkg_config_environment(chosen);
    const auto built_here = [&n](const std::string& name) {
        return std::find(n.dependency_names.begin(), n.dependency_names.end(), name) != n.dependency_names.end();
    };

    sha256 digest;
    digest.update(manifest_inputs_digest(n.directory));
    digest.update("\n");
    digest.update(chosen.sysroot);
    std::vector<std::string> modules;
    std::vector<std::string> system_modules;
    for (const auto& dependency : target.dependencies) {
        digest.update("\n");
        digest.update(dependency.specification());
        (built_here(dependency.name) ? modules : system_modules).push_back(dependency.name);
        if (!built_here(dependency.name)) digest.update(" (system)");
    }
    // pkg-config answers from the .pc files alone, those of the dependencies and of all
    // they require in turn: a library two levels down that comes to use another changes
    // the answer, though the files of the dependencies themselves stay the same. (A
    // library built here is installed after its dependents configure, and changes
    // nothing pkg-config says.)
    std::vector<package_config_manager::module_file> files =
        package_config_manager::module_files(modules, pkg_config_directories(environment));
    for (auto& each : package_config_manager::module_files(system_modules, pkg_config_directories(system_environment))) {
        files.push_back(std::move(each));
    }
    // Before pkg-config reads them, and also when its answer is cached: what a package put
    // into the workspace sysroot reaches the compiles of its dependents. Any file of the
    // sysroot's may be read (a module one requires, one that provides a name), so all are.
    std::vector<package_config_manager::module_file> sysroot_files;
    if (!modules.empty()) {
        sysroot_files = package_config_check::directory_files(workspace.sysroot_pkgconfig_directory());
        package_config_check::sysroot_files_check(sysroot_files, workspace.sysroot_directory());
    }
    package_config_check::sysroot_files_check(files, workspace.sysroot_directory());
    if (!host_sysroot(chosen)) package_config_check::sysroot_files_check(files, chosen.sysroot);
    for (const auto& each : files) {
        digest.update("\n").update(each.module).update(" ");
        if (each.file.empty()) {
            digest.update("-");
        } else {
            digest.update(each.file.native()).update(" ").update(std::to_string(each.text.size())).update("\n");
            digest.update(each.text);
        }
    }
    for (const auto& directory_text : environment.search_directories) digest.update("\n").update(directory_text);
    for (const auto& directory_text : environment.libdir_directories) digest.update("\n").update(directory_text);
    if (host_sysroot(chosen)) {
        digest.update("\n").update(installation::environment("PKG_CONFIG_LIBDIR", ""));
        digest.update("\n").update(installation::environment("PKG_CONFIG_SYSROOT_DIR", ""));
    }
    const std::string packages_digest = digest.hex();

    std::vector<package_descriptor> packages;
    bool from_cache = false;
    if (!options.reconfigure) {
        // A stored empty list (no dependencies) is an answer too, so look at the section itself.
        const configuration_use cache = configuration_of(n.directory);
        bool damaged = false;
        if (std::optional<std::vector<package_descriptor>> found = cache->packages_sealed(packages_digest, damaged)) {
            packages = std::move(*found);
            from_cache = true;
        } else if (damaged) {
            cache->section_damaged_warn("packages");
        }
    }
    if (!from_cache) {
        if (configured.insert(target.name).second) {
            journal_context::project_set(target.name);
            journal::emit_if(journal_level::info, "Configuring {}", target.name);
        }
        // Judged on what pkg-config itself prints for each file: the flags it hands on.
        std::vector<fs::path> sysroot_paths;
        for (const auto& each : sysroot_files) sysroot_paths.push_back(each.file);
        for (const auto& each : files) {
            if (!each.file.empty() && each.file.native().starts_with(workspace.sysroot_directory().native() + "/") &&
                std::find(sysroot_paths.begin(), sysroot_paths.end(), each.file) == sysroot_paths.end()) {
                sysroot_paths.push_back(each.file);
            }
        }
        package_config_check::sysroot_flags_check(sysroot_paths, environment);
        const bool host = host_sysroot(chosen);
        for (const auto& dependency : target.dependencies) {
            package_descriptor found = package_config_manager::find_package(
                dependency, built_here(dependency.name) ? environment : system_environment);
            packages.push_back(host ? std::move(found) : in_sysroot(std::move(found), chosen));
        }
        const configuration_use cache = configuration_of(n.directory);
        cache->packages_sealed_set(packages_digest, packages);
        cache->save();
    }

    // Told before anything compiles, once a session: a header pkg-config points at but
    // that the confined compiler can't see is reported by the compiler only as missing.
    // Looked at once a session whatever it finds: configure runs several times per target.
    if (confinement::mode() != confinement::off && noted.insert("confinement " + target.name).second) {
        ze::pm::confinement compile;
        compile.writable = {n.directory, workspace.root()};
        if (!host_sysroot(chosen)) compile.readable = {chosen.sysroot};
        const std::vector<std::string> notes = unseen_directory_notes(target.name, packages, compile, n.directory);
        if (!notes.empty() && process_runner::confinement_unavailable_reason().empty()) {
            for (const auto& note : notes) journal::emit_if(journal_level::warn, "{}", note);
        }
    }

    target_descriptor configured_target = target;
    for (const auto& package : packages) {
        merge(configured_target.include_directories, package.include_directories);
        merge(configured_target.link_directories, package.link_directories);
        merge(configured_target.options, package.options);
    }
    configured_target.link_libraries = link_order(target.link_libraries, packages);
    const std::string prefix = project_manager::install_prefix(target, chosen, options.prefix);
    const install_variables::map variables = install_variables::of(target, prefix);
    for (auto& option : configured_target.options) option = install_variables::expand(option, variables);
    return {std::move(configured_target), chosen};
}

}  // namespace ze::pm
