// Building the workspace's projects in dependency order, keeping the workspace sysroot
// in step with the dependencies built from source, and writing compile_commands.json.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/filesystem/atomic_replace.hpp"
#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "core/serialization/ordered_json.hpp"
#include "core/text/format.hpp"
#include "core/threading/job_slots.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/packages/install_variables.hpp"
#include "ze/pm/packages/native_package_support.hpp"
#include "ze/pm/packages/staging.hpp"
#include "ze/pm/project_manager.hpp"
#include "ze/pm/workspace/command_sandboxes.hpp"
#include "ze/pm/workspace/configuration.hpp"
#include "ze/pm/workspace/installation.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;
using core::serialization::ordered_json;

constexpr const char* sysroot_prefix = "/usr";

// The first node that builds a target of that name, or null.
const project_graph::node* node_building(const project_graph& graph, const std::string& name) {
    for (const auto& each : graph.nodes) {
        if (!each.descriptor.targets.empty() && each.descriptor.targets.front().name == name) return &each;
    }
    return nullptr;
}

// The digest of everything staging and packing read for a sysroot package: the target
// as declared, the package's metadata, the install variables, and the path, size,
// modification time and mode of every file staging would copy. Empty when staging
// would fail: staging itself then reports why.
std::optional<std::string> staging_inputs(const staging::request& request, const package_metadata& package) {
    std::vector<staging::placement> placements;
    try {
        placements = staging::placements(request);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    sha256 digest;
    const auto line = [&digest](std::string_view text) { digest.update(text).update("\n"); };
    line("sysroot package 3");
    line(to_json(request.target).dump(-1));
    line(request.target.directory);
    line(request.prefix);
    for (const std::string& field : {package.name, package.version, package.description, package.url,
                                     package.architecture, package.prefix}) {
        line(field);
    }
    line(core::text::format("{} dependencies", package.dependencies.size()));
    for (const std::string& dependency : package.dependencies) line(dependency);
    for (const auto& [name, value] : request.variables) line(name + "=" + value);
    for (const staging::placement& each : placements) {
        struct stat status {};
        if (::stat(each.from.c_str(), &status) != 0) return std::nullopt;
        line(core::text::format("{} {} {} {} {}.{} {}", each.from.string(),
                                each.to.lexically_relative(request.staging_directory).string(), each.expand ? 1 : 0,
                                status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_mode));
    }
    return digest.hex();
}

// Removes the file of a package that went into the sysroot ahead of its library, and
// its directory once that is empty.
void ahead_file_remove(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
    fs::remove(file.parent_path(), ignored);
}

// A file's size, last-write time and inode, to tell whether it is still the same file;
// nothing when it can't be read.
std::optional<std::string> file_stamp(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return core::text::format("{} {}.{} {}", status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec,
                              status.st_ino);
}

// The target names that some project of the workspace depends on, whichever directory
// the command started in: the projects of the root and its members and tests projects,
// each with its dependencies, from the manifests and checkouts already in place. Empty
// when that graph can't be made (a missing checkout, a broken member): nothing is then
// known to be unneeded.
std::optional<std::set<std::string>> workspace_dependencies(project_manager::session& s) {
    project_graph whole(s.workspace, s.graph.reader, nullptr);
    whole.descriptors = s.graph.descriptors;
    try {
        whole.index_members(s.workspace.root());
        std::vector<fs::path> projects{s.workspace.root()};
        for (const auto& [name, project_directory] : whole.member_index) projects.push_back(project_directory);
        for (const fs::path& project_directory : projects) {
            if (manifest_loader::has_manifest(project_directory)) whole.insert(project_directory);
        }
    } catch (const std::exception& e) {
        journal::emit_if(journal_level::debug, "Keeping every package of {}: {}", s.workspace.sysroot_directory().string(),
                         std::string(e.what()));
        return std::nullopt;
    }
    std::set<std::string> names;
    for (const auto& each : whole.nodes) {
        if (each.is_dependency) names.insert(each.descriptor.targets.front().name);
    }
    return names;
}

}  // namespace

toolchain_driver project_manager::session::driver_for(const node& n, const toolchain_descriptor& toolchain) const {
    toolchain_driver driver;
    driver.toolchain = toolchain;
    driver.layout = build_layout::in_workspace(workspace, n.directory, n.descriptor.targets.front().name);
    driver.fetched = n.is_fetched;
    return driver;
}

status project_manager::session::build(const node& n) {
    node_build b;
    status result = 1;
    try {
        result = build_begin(n, b);
        if (result == 0) result = build_finish(n, b);
    } catch (...) {
        sysroot_restore(n, b);
        throw;
    }
    if (result != 0) sysroot_restore(n, b);
    return result;
}

status project_manager::session::build_begin(const node& n, node_build& b, const std::function<void()>& headers_in_place) {
    std::unique_lock lock(building_);
    const std::string& name = n.descriptor.targets.front().name;
    if (built.contains(name)) {
        b.built_before = true;
        return 0;
    }

    auto [target, chosen] = configure(n);
    b.target = std::move(target);
    b.driver = driver_for(n, chosen);
    b.driver.jobs = options.jobs;
    b.driver.force = options.force;
    b.driver.process_slots = process_slots_;
    b.driver.sandboxes = sandboxes_;
    b.driver.processes_starting = b.processes_starting;

    journal_context::project_set(name);
    journal::emit_if(journal_level::info, "Building {} ({}) with {}", name, b.target.type, chosen.name);
    if (n.is_fetched) fetched_hooks_note(n);
    lock.unlock();
    const std::string& type = n.descriptor.targets.front().type;
    if (headers_in_place && n.is_dependency && (type == "static-library" || type == "shared-library")) {
        b.headers_ahead = sysroot_install_headers(n, b);
        headers_in_place();
    }
    auto [result, records] = b.driver.compile(b.target, &b.objects);
    lock.lock();
    if (!n.is_fetched) {
        compile_commands.insert(compile_commands.end(), std::make_move_iterator(records.begin()),
                                std::make_move_iterator(records.end()));
    }
    if (result != 0) journal::error("Failed to build {}", name);
    return result;
}

void project_manager::session::fetched_hooks_note(const node& n) {
    const std::string& name = n.descriptor.targets.front().name;
    std::vector<std::string> hooks;
    for (const task_descriptor& task : n.descriptor.tasks) {
        if (!task_descriptor::hook_stage(task.name).empty()) hooks.push_back(task.name);
    }
    if (hooks.empty() || !noted.insert("hooks " + name).second) return;
    // Hooks run for the project a command is given and its members only: what a fetched
    // project's hooks would generate is missing unless its repository holds it.
    journal::emit_if(journal_level::warn,
                     "{} in {} is fetched, so its {} {} {} not run: files {} would generate must be committed to its "
                     "repository",
                     name, n.directory.string(), hooks.size() == 1 ? "hook" : "hooks", core::text::listed(hooks),
                     hooks.size() == 1 ? "does" : "do", hooks.size() == 1 ? "it" : "they");
}

status project_manager::session::build_finish(const node& n, node_build& b) {
    status result = build_link(n, b);
    if (result == 0) result = build_install(n, b);
    if (result == 0) build_done(n, b);
    return result;
}

status project_manager::session::build_link(const node& n, node_build& b) {
    if (b.built_before) return 0;
    const std::string& name = n.descriptor.targets.front().name;
    journal_context::project_set(name);  // perhaps on another thread than the compiles
    const fs::path artifact = b.driver.artifact_path(n.descriptor.targets.front());
    const std::optional<std::string> before = file_stamp(artifact);
    auto linked = b.driver.link(b.target, std::move(b.objects));
    if (!linked) return 0;
    b.linked_anew = file_stamp(artifact) != before;
    if (linked->first != 0) {
        const std::lock_guard lock(building_);
        if (!n.is_fetched) compile_commands.push_back(std::move(linked->second));
        journal::error("Failed to build {}", name);
        return linked->first;
    }
    b.link_record = std::move(linked->second);
    return 0;
}

status project_manager::session::build_install(const node& n, node_build& b) {
    std::unique_lock lock(building_);
    const std::string& name = n.descriptor.targets.front().name;
    if (b.built_before) {
        if (n.is_dependency && !installed.contains(name)) {
            const toolchain_driver driver = driver_for(n, configure(n).second);
            lock.unlock();
            sysroot_install(n, driver);
            lock.lock();
            installed.insert(name);
        }
        return 0;
    }

    lock.unlock();
    journal_context::project_set(name);
    // Unless the link changed the library, the check before the compiles still holds.
    const bool current = b.package_current_at &&
                         *b.package_current_at == file_stamp(b.driver.artifact_path(n.descriptor.targets.front()));
    if (n.is_dependency && !current) sysroot_install(n, b.driver, b.headers_ahead ? &*b.headers_ahead : nullptr);
    return 0;
}

void project_manager::session::build_done(const node& n, node_build& b) {
    const std::lock_guard lock(building_);
    if (b.built_before) return;
    if (b.link_record && !n.is_fetched) compile_commands.push_back(std::move(*b.link_record));
    b.link_record.reset();
    const std::string& name = n.descriptor.targets.front().name;
    if (n.is_dependency) installed.insert(name);
    if (b.headers_ahead && b.headers_ahead->ahead) {
        // The package that went in ahead is the one installed when the library built the
        // same: its file is the one to put back should a later build fail.
        const auto& [file, checksum] = *b.headers_ahead->ahead;
        const auto now = sysroot_manager.query(name, {workspace.sysroot_directory(), sysroot_prefix});
        if (now && now->checksum == checksum) {
            const fs::path kept = workspace.packages_directory() / "sysroot" / file.filename();
            std::error_code ignored;
            fs::create_directories(kept.parent_path(), ignored);
            fs::rename(file, kept, ignored);
        }
        ahead_file_remove(file);
    }
    b.headers_ahead.reset();
    built.insert(name);
}

namespace {

// The staging of a node's declared target for the workspace sysroot.
staging::request sysroot_request(const workspace& workspace, const target_descriptor& target,
                                 const toolchain_driver& driver) {
    staging::request request;
    request.target = target;
    request.artifact = driver.artifact_path(target);
    request.prefix = sysroot_prefix;
    request.staging_directory = workspace.state_directory() / "staging" / target.name;
    request.variables = install_variables::of(target, sysroot_prefix);
    request.workspace_directory = workspace.root();
    request.confined_to = project_manager::session::fetched_confinement(workspace, target, driver);
    return request;
}

// A fetched package's data and templates land on no file that another package of the
// sysroot installed, which they would replace for every project that uses that package.
void others_files_check(const archive_package_manager& manager, const install_location& location,
                        const staging::request& request) {
    if (request.confined_to.empty()) return;
    std::vector<staging::placement> placements;
    try {
        placements = staging::placements(request);
    } catch (const std::exception&) {
        return;  // staging itself says why
    }
    std::optional<std::map<std::string, std::string>> owners;
    for (const staging::placement& each : placements) {
        if (each.entry.empty()) continue;
        if (!owners) owners = manager.owned_files(location);
        const std::string member = each.to.lexically_relative(request.staging_directory).generic_string();
        const auto owner = owners->find(member);
        if (owner == owners->end() || owner->second == request.target.name) continue;
        throw runtime_exception("The {} '{}' of {} would install {}, which {} installed into {}: a package installs "
                                "only files of its own",
                                each.expand ? "template" : "data", each.entry, request.target.name, member,
                                owner->second, location.root.string());
    }
}

}  // namespace

std::vector<fs::path> project_manager::session::fetched_confinement(const ze::pm::workspace& workspace,
                                                                  const target_descriptor& target,
                                                                  const toolchain_driver& driver) {
    std::vector<fs::path> directories;
    if (!driver.fetched || !driver.layout) return directories;
    // What a fetched package installs comes from its own checkout and build directory only.
    const fs::path sources = project_graph::normal(workspace.sources_directory());
    const fs::path relative = project_graph::normal(target.directory).lexically_relative(sources);
    if (!relative.empty() && *relative.begin() != "..") directories.push_back(sources / *relative.begin());
    directories.push_back(driver.layout->build_directory);
    return directories;
}

bool project_manager::session::made_from(const node& n, const std::string& inputs, const std::string& checksum) {
    const configuration_use cache = configuration_of(n.directory);
    const ordered_json* made = cache->sealed_section("sysroot", inputs);
    return made != nullptr && made->is_string() && made->as_string() == checksum;
}

void project_manager::session::sysroot_install(const node& n, const toolchain_driver& driver,
                                               const sysroot_before* ahead) {
    const target_descriptor& target = n.descriptor.targets.front();
    const staging::request request = sysroot_request(workspace, target, driver);
    const package_metadata package = metadata(n, sysroot_prefix, false);

    // Staging copies every header and packing writes the package again: both are
    // skipped while what they read is as it was when the installed package was made.
    // The check reads only this library's own files, package record and cache, which no
    // other project's build changes: it needs no lock.
    const install_location location{workspace.sysroot_directory(), sysroot_prefix};
    const auto installed_package = sysroot_manager.query(target.name, location);
    // What the sysroot held before this build put anything of the library in: a package
    // that differs from it is a new install, also when it went in ahead of the library.
    const std::optional<std::string> held = ahead != nullptr ? ahead->checksum
                                            : installed_package ? std::optional(installed_package->checksum)
                                                                : std::nullopt;
    const auto announce = [&] {
        journal::emit_if(journal_level::info, "Installing {} into {}", target.name,
                         workspace.sysroot_directory().string());
        // Tasks, hooks and tests find the system's program of that name first.
        if (target.type == "executable") {
            if (const auto system = core::process::which(target.name);
                system && !system->native().starts_with(workspace.sysroot_directory().native() + "/")) {
                journal::emit_if(journal_level::warn,
                                 "The dependency {} installs the program {}, and the system has one of that name "
                                 "({}): tasks, hooks and tests that run {} get the system's; $PELK_SYSROOT/usr/bin/{} "
                                 "is the dependency's",
                                 target.name, target.name, system->string(), target.name, target.name);
            }
        }
    };
    const std::optional<std::string> inputs = staging_inputs(request, package);
    if (inputs && installed_package && made_from(n, *inputs, installed_package->checksum)) {
        if (held != installed_package->checksum) announce();
        return;
    }

    const std::lock_guard hold(building_);  // staging, packing and the sysroot are shared
    if (n.is_fetched) fetched_library_check(n, request.artifact, user_toolchains(), "/", location.root / "usr");
    others_files_check(sysroot_manager, location, request);
    left_out_note(request, staging::stage(request));
    const fs::path file = sysroot_manager.pack(package, request.staging_directory,
                                               workspace.packages_directory() / "sysroot");
    const std::string checksum = sha256::of_file(file);
    if (held != checksum) announce();
    if (!installed_package || installed_package->checksum != checksum) sysroot_manager.install(file, location);
    if (inputs) {
        const configuration_use cache = configuration_of(n.directory);
        cache->sealed_section_set("sysroot", *inputs, ordered_json(checksum));
        cache->save();
    }
}

std::optional<project_manager::session::sysroot_before> project_manager::session::sysroot_install_headers(
    const node& n, node_build& b) {
    const target_descriptor& target = n.descriptor.targets.front();
    staging::request request = sysroot_request(workspace, target, b.driver);
    const package_metadata package = metadata(n, sysroot_prefix, false);

    // The package goes in with the library as it was last built, if it was: a library
    // that builds the same again then stays in the sysroot as it is, and what links it
    // finds it unchanged. Until the build is done, what uses it only compiles.
    // Taken before the inputs, so a library changed meanwhile never passes for this one.
    std::optional<std::string> stamp = file_stamp(request.artifact);
    request.without_artifact = !stamp;
    const install_location location{workspace.sysroot_directory(), sysroot_prefix};
    const auto installed_package = sysroot_manager.query(target.name, location);
    const std::optional<std::string> inputs = staging_inputs(request, package);
    if (installed_package && stamp && inputs && made_from(n, *inputs, installed_package->checksum)) {
        b.package_current_at = std::move(stamp);
        return std::nullopt;
    }

    const std::lock_guard hold(building_);  // as in sysroot_install
    if (n.is_fetched) fetched_library_check(n, request.artifact, user_toolchains(), "/", location.root / "usr");
    others_files_check(sysroot_manager, location, request);
    staging::stage(request);
    const fs::path file =
        sysroot_manager.pack(package, request.staging_directory, workspace.packages_directory() / "sysroot-ahead");
    const std::string checksum = sha256::of_file(file);
    if (stamp && inputs) {
        const configuration_use cache = configuration_of(n.directory);
        cache->sealed_section_set("sysroot", *inputs, ordered_json(checksum));
        cache->save();
    }
    // Changed in nothing but the times of its files: the sysroot holds it already.
    if (installed_package && installed_package->checksum == checksum) {
        ahead_file_remove(file);
        if (stamp) b.package_current_at = std::move(stamp);
        return std::nullopt;
    }

    // What goes back if the library fails: the package file the installed one came from,
    // while it is still that file.
    sysroot_before before;
    if (installed_package) {
        before.checksum = installed_package->checksum;
        package_metadata was;
        was.name = installed_package->name;
        was.version = installed_package->version;
        const fs::path previous = workspace.packages_directory() / "sysroot" / sysroot_manager.file_name(was);
        std::error_code error;
        if (fs::is_regular_file(previous, error) && sha256::of_file(previous) == installed_package->checksum) {
            before.package = previous;
        }
    }
    journal::emit_if(journal_level::debug, "Putting the headers of {} into {} ahead of its library", target.name,
                     workspace.sysroot_directory().string());
    sysroot_manager.install(file, location);
    if (stamp) {
        before.ahead.emplace(file, checksum);
    } else {
        ahead_file_remove(file);  // installed once, never again
    }
    return before;
}

void project_manager::session::sysroot_restore(const node& n, node_build& b) {
    if (!b.headers_ahead) return;
    const std::lock_guard hold(building_);
    const sysroot_before before = std::move(*b.headers_ahead);
    b.headers_ahead.reset();
    const std::string& name = n.descriptor.targets.front().name;
    const install_location location{workspace.sysroot_directory(), sysroot_prefix};
    journal::emit_if(journal_level::debug, "Putting back what {} held of {}", workspace.sysroot_directory().string(),
                     name);
    if (before.ahead) ahead_file_remove(before.ahead->first);
    if (before.package) {
        sysroot_manager.install(*before.package, location);
    } else if (sysroot_manager.query(name, location)) {
        sysroot_manager.uninstall(name, location);
    }
}

package_metadata project_manager::session::metadata(const node& n, const std::string& prefix, bool for_pack) const {
    const target_descriptor& target = n.descriptor.targets.front();
    package_metadata out;
    out.name = target.name;
    out.version = target.version.empty() ? "0.0.0" : target.version;
    out.description = target.description;
    out.url = target.url;
    out.architecture = native_package_support::machine_name();
    out.prefix = prefix;
    for (const auto& dependency : target.dependencies) {
        if (for_pack && target.type == "executable") {
            // Static and header-only libraries are compiled into the executable: nothing to install.
            if (const node* provider = node_building(graph, dependency.name)) {
                const std::string& type = provider->descriptor.targets.front().type;
                if (type == "header-library" || type == "static-library") continue;
            }
        }
        out.dependencies.push_back(dependency.specification());
        if (node_building(graph, dependency.name) != nullptr) out.built_dependencies.insert(dependency.name);
    }
    if (for_pack) {
        for (const auto& dependency : target.runtime_dependencies) {
            std::string text = dependency.specification();
            if (std::find(out.dependencies.begin(), out.dependencies.end(), text) == out.dependencies.end()) {
                out.dependencies.push_back(std::move(text));
            }
            if (node_building(graph, dependency.name) != nullptr) out.built_dependencies.insert(dependency.name);
        }
    }
    return out;
}

std::vector<std::vector<std::size_t>> project_manager::session::build_prerequisites(const project_graph& graph) {
    const std::size_t count = graph.nodes.size();
    std::vector<std::vector<std::size_t>> prerequisites(count);
    // Whether j waits, through what it waits for, for i.
    const auto waits_for = [&prerequisites](std::size_t j, std::size_t i) {
        std::vector<char> seen(prerequisites.size(), 0);
        std::vector<std::size_t> due{j};
        while (!due.empty()) {
            const std::size_t k = due.back();
            due.pop_back();
            if (k == i) return true;
            if (seen[k]) continue;
            seen[k] = 1;
            due.insert(due.end(), prerequisites[k].begin(), prerequisites[k].end());
        }
        return false;
    };
    const auto add = [&](std::size_t i, const std::string& name) {
        const node* provider = node_building(graph, name);
        if (provider == nullptr) return;
        const auto p = static_cast<std::size_t>(provider - graph.nodes.data());
        if (p == i || std::find(prerequisites[i].begin(), prerequisites[i].end(), p) != prerequisites[i].end()) return;
        // A wait that closes a circle would leave both waiting for ever.
        if (waits_for(p, i)) return;
        prerequisites[i].push_back(p);
    };
    for (std::size_t i = 0; i < count; ++i) {
        for (const std::string& name : graph.nodes[i].dependency_names) add(i, name);
    }
    // A dependency the graph left to the system can still be a library this build makes:
    // the project then links against it from the sysroot, so it waits for that library as
    // for one the graph resolved.
    for (std::size_t i = 0; i < count; ++i) {
        if (graph.nodes[i].descriptor.targets.empty()) continue;
        for (const dependency_descriptor& dependency : graph.nodes[i].descriptor.targets.front().dependencies) {
            add(i, dependency.name);
        }
    }
    return prerequisites;
}

status project_manager::session::build_all() { return build_all(graph.nodes.size()); }

status project_manager::session::build_all(std::size_t contained_from) { return schedule(contained_from, false); }

status project_manager::session::configure_all() { return schedule(graph.nodes.size(), true); }

status project_manager::session::schedule(std::size_t contained_from, bool dependencies_only) {
    // Each project builds in three steps: configure and compile, link, install. A
    // project's compiles start once the libraries it uses have their headers and .pc
    // files in the sysroot (put there ahead of the libraries themselves), other
    // prerequisites once they are built; its link waits until everything it uses is
    // built and installed, but a static library's archive, made of its own objects
    // alone, only for its compiles. A library new to the sysroot installs as soon as it
    // is linked, others once what they use is built; either counts as built only then.
    // Steps of projects that don't wait for each other run side by side, their
    // processes drawn from one count of jobs, installs and links first. After a failure
    // no project starts (past contained_from, none that uses the failed one): those that
    // did link once what they use is built, those waiting for the failed one never link
    // (an archive made ahead of it is removed), and whatever went into the sysroot ahead
    // of a library that never got built is taken back out. With dependencies_only, a
    // project nothing depends on is only configured, once its prerequisites are as far
    // as its compiles would need (their .pc files are in the sysroot with their headers),
    // and counts as built then.
    const std::size_t count = graph.nodes.size();
    std::vector<char> configured_only(count, 0);
    for (std::size_t i = 0; i < count; ++i) configured_only[i] = dependencies_only && !graph.nodes[i].is_dependency;
    const std::vector<std::vector<std::size_t>> prerequisites = build_prerequisites(graph);
    const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    core::threading::job_slots slots(jobs);
    process_slots_ = &slots;
    // The sandboxes of the build's confined tools, ended with it.
    command_sandboxes sandboxes;
    sandboxes_ = &sandboxes;

    enum class state { waiting, compiling, compiled, linking, linked, installing, installed, built, failed };
    std::vector<state> states(count, state::waiting);
    std::vector<char> headers_in(count, 0);
    std::vector<node_build> builds(count);
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    bool contained_failure = false;
    std::size_t running = 0;
    std::exception_ptr failure;
    const auto ready = [&](std::size_t i, bool headers_will_do) {
        return std::all_of(prerequisites[i].begin(), prerequisites[i].end(), [&](std::size_t p) {
            return states[p] == state::built || (headers_will_do && headers_in[p] && states[p] != state::failed);
        });
    };
    const auto archived_ahead = [&](std::size_t i) {
        return graph.nodes[i].descriptor.targets.front().type == "static-library" && ready(i, true);
    };
    // A library the sysroot held nothing of before its headers went in: taking it back
    // out, should what it uses fail, removes all there is of it.
    const auto installed_ahead = [&](std::size_t i) {
        return builds[i].headers_ahead && !builds[i].headers_ahead->package && ready(i, true);
    };
    const auto next = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < count; ++i) {
            if (states[i] == state::linked && (ready(i, false) || installed_ahead(i))) return i;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (states[i] == state::compiled && (ready(i, false) || archived_ahead(i))) return i;
        }
        for (std::size_t i = 0; i < count && !stopped; ++i) {
            if (states[i] == state::waiting && ready(i, true)) return i;
        }
        return std::nullopt;
    };
    // The first step begins at once on this thread. Another runner starts, up to one per
    // job, when a step is ready that nobody is free to take while some step waits on
    // processes: steps that only find their outputs up to date take a few milliseconds
    // each, less than a thread costs, so a build with nothing to do stays on one thread.
    const std::size_t width = std::min<std::size_t>(jobs, count);
    std::vector<std::jthread> runners;
    std::size_t idle = 0;
    std::vector<char> on_processes(count, 0);
    std::size_t waiting_on_processes = 0;
    std::function<void()> runner;
    const auto more_hands = [&] {  // with mutex held
        if (idle != 0 || waiting_on_processes == 0 || runners.size() + 1 >= width || !next()) return;
        try {
            runners.emplace_back(runner);
        } catch (...) {
            // Fewer threads: the work still gets done by those there are.
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        builds[i].processes_starting = [&, i] {
            const std::lock_guard hold(mutex);
            if (!on_processes[i]) {
                on_processes[i] = 1;
                ++waiting_on_processes;
            }
            more_hands();
        };
    }
    runner = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            std::optional<std::size_t> chosen;
            ++idle;
            changed.wait(lock, [&] { return (chosen = next()) || running == 0; });
            --idle;
            if (!chosen) return;
            const std::size_t i = *chosen;
            const state from = states[i];
            states[i] = from == state::linked ? state::installing : from == state::compiled ? state::linking : state::compiling;
            ++running;
            more_hands();
            lock.unlock();
            status result = 1;
            bool threw = false;
            try {
                if (configured_only[i]) {
                    const std::lock_guard hold(building_);
                    journal_context::project_set(graph.nodes[i].descriptor.targets.front().name);
                    configure(graph.nodes[i]);
                    result = 0;
                } else if (from == state::linked) {
                    result = build_install(graph.nodes[i], builds[i]);
                } else if (from == state::compiled) {
                    result = build_link(graph.nodes[i], builds[i]);
                } else {
                    // With one job nothing could use the headers early.
                    const auto headers_in_place = [&, i] {
                        const std::lock_guard hold(mutex);
                        headers_in[i] = 1;
                        changed.notify_all();
                        more_hands();
                    };
                    result = jobs > 1 ? build_begin(graph.nodes[i], builds[i], headers_in_place)
                                      : build_begin(graph.nodes[i], builds[i]);
                }
            } catch (...) {
                threw = true;
                const std::lock_guard hold(mutex);
                if (!failure) failure = std::current_exception();
            }
            lock.lock();
            --running;
            if (on_processes[i]) {
                on_processes[i] = 0;
                --waiting_on_processes;
            }
            states[i] = result != 0                  ? state::failed
                        : configured_only[i]      ? state::built
                        : from == state::linked   ? state::installed
                        : from == state::compiled ? state::linked
                                                  : state::compiled;
            // Installed, and what it uses built: built too, and perhaps so are others then.
            for (bool more = true; more;) {
                more = false;
                for (std::size_t j = 0; j < count; ++j) {
                    if (states[j] == state::installed && ready(j, false)) {
                        states[j] = state::built;
                        more = true;
                    }
                }
            }
            if (result != 0) (threw || i < contained_from ? stopped : contained_failure) = true;
            changed.notify_all();
        }
    };
    runner();
    {
        // Once this runner is done, no step is running or ready, so none starts another.
        std::vector<std::jthread> started;
        {
            const std::lock_guard hold(mutex);
            started = std::move(runners);
        }
    }
    process_slots_ = nullptr;
    sandboxes_ = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            const node& n = graph.nodes[i];
            if (states[i] == state::built && !configured_only[i]) build_done(n, builds[i]);
            // Linked, never built: something it uses failed. What was made ahead of that
            // goes, as it would never have been made after the failure: the archive, and
            // the package of an install, which sysroot_restore takes back out.
            if (states[i] == state::linked || states[i] == state::installed) {
                const fs::path artifact = builds[i].driver.artifact_path(n.descriptor.targets.front());
                std::error_code ignored;
                if (builds[i].linked_anew) {
                    fs::remove(artifact, ignored);
                    toolchain_driver::command_record_remove(artifact);
                }
                if (states[i] == state::installed && n.is_dependency) {
                    fs::remove(workspace.packages_directory() / "sysroot" /
                                   sysroot_manager.file_name(metadata(n, sysroot_prefix, false)),
                               ignored);
                }
            }
            sysroot_restore(n, builds[i]);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (dependencies_only) {
        // Configuring writes no compilation database and keeps what the sysroot holds.
        if (failure) std::rethrow_exception(failure);
        return stopped ? 1 : 0;
    }
    // The records in project order, whichever finished first.
    std::map<std::string, std::size_t> order;
    for (std::size_t i = 0; i < count; ++i) order.emplace(graph.nodes[i].directory.string(), i);
    const auto earlier = [&order](const compile_command_descriptor& a, const compile_command_descriptor& b) {
        const auto rank = [&order](const compile_command_descriptor& r) {
            const auto found = order.find(r.directory);
            return found == order.end() ? order.size() : found->second;
        };
        return rank(a) < rank(b);
    };
    // A build on one thread leaves them in order already, and sorting needs a copy.
    if (!std::is_sorted(compile_commands.begin(), compile_commands.end(), earlier)) {
        std::stable_sort(compile_commands.begin(), compile_commands.end(), earlier);
    }
    // The manifests' records go after the build's for the write only, not copied with them.
    const auto built_records = static_cast<std::ptrdiff_t>(compile_commands.size());
    std::vector<compile_command_descriptor> manifests = manifest_compile_commands();
    compile_commands.insert(compile_commands.end(), std::make_move_iterator(manifests.begin()),
                            std::make_move_iterator(manifests.end()));
    compile_commands_write(directory, compile_commands);
    compile_commands.erase(compile_commands.begin() + built_records, compile_commands.end());
    if (failure) std::rethrow_exception(failure);
    if (stopped) return 1;
    if (!contained_failure) sysroot_prune();
    return 0;
}

void project_manager::session::sysroot_prune() {
    const install_location location{workspace.sysroot_directory(), sysroot_prefix};
    // The rest of the workspace is looked at only for a package this graph does not need.
    bool looked = false;
    std::optional<std::set<std::string>> needed;  // empty when the workspace's needs are unknown
    for (const auto& package : sysroot_manager.list(location)) {
        const node* provider = node_building(graph, package.name);
        if (provider != nullptr && provider->is_dependency) continue;
        if (!looked) {
            needed = workspace_dependencies(*this);
            looked = true;
        }
        if (!needed || needed->contains(package.name)) continue;
        journal::emit_if(journal_level::info, "Removing {} from {}: nothing depends on it any more", package.name,
                         workspace.sysroot_directory().string());
        sysroot_manager.uninstall(package.name, location);
    }
}

std::vector<compile_command_descriptor> project_manager::session::manifest_compile_commands() const {
    std::vector<compile_command_descriptor> records;
    std::vector<fs::path> directories{workspace.root(), directory};
    for (const auto& each : graph.nodes) {
        if (!each.is_fetched) directories.push_back(each.directory);
    }
    std::set<std::string> seen;
    for (const auto& project_directory : directories) {
        auto record = manifest_loader::compile_command(project_directory, workspace.descriptor_directory());
        if (!record || !seen.insert(record->file).second) continue;
        records.push_back(std::move(*record));
    }
    return records;
}

void project_manager::compile_commands_write(const fs::path& directory,
                                             const std::vector<compile_command_descriptor>& records) {
    // Written as text straight away, laid out as ordered_json writes it with an indent of
    // two: a workspace holds thousands of records, each with its argument list, and a
    // document of them would be built only to be printed.
    const auto member = [](std::string& out, std::string_view key, std::string_view value) {
        out += "    \"";
        out += key;
        out += "\": ";
        ordered_json::escape(out, value);
        out += ",\n";
    };
    std::size_t size = 4;
    for (const auto& record : records) {
        size += record.directory.size() + record.file.size() + record.output.size() + 100;
        for (const auto& argument : record.arguments) size += argument.size() + 10;
    }
    std::string text = "[";
    text.reserve(size);  // one allocation: the text of a large workspace runs to megabytes
    bool first = true;
    for (const auto& record : records) {
        if (record.file.empty()) continue;
        text += first ? "\n  {\n" : ",\n  {\n";
        first = false;
        member(text, "directory", record.directory);
        member(text, "file", record.file);
        member(text, "output", record.output);
        text += "    \"arguments\": [";
        for (std::size_t i = 0; i < record.arguments.size(); ++i) {
            text += i == 0 ? "\n      " : ",\n      ";
            ordered_json::escape(text, record.arguments[i]);
        }
        text += record.arguments.empty() ? "]\n  }" : "\n    ]\n  }";
    }
    text += first ? "]\n" : "\n]\n";
    core::filesystem::replace_if_changed(workspace::at(directory).root() / "compile_commands.json", text);
}

status project_manager::configure(session& s) {
    return s.staged("configure", [&s]() -> status {
        {
            journal_context::stage_scope fetch_step("fetch");
            const bool hooks = s.options.hooks && installation::environment("PELK_NO_HOOKS", "") != "1";
            const session::hook_list hooked = hooks ? s.hooked() : session::hook_list{};
            for (const auto& [project_directory, descriptor] : hooked) {
                s.hook_run(project_directory, descriptor, "pre_", "fetch");
            }
            s.graph.insert(s.directory);
            for (auto it = hooked.rbegin(); it != hooked.rend(); ++it) s.hook_run(it->first, it->second, "post_", "fetch");
        }
        if (s.configure_all() != 0) return 1;
        s.lock_save(false);
        return 0;
    });
}

status project_manager::build_project(session& s) {
    return s.staged("build", [&s]() -> status {
        s.graph.insert(s.directory);
        const status result = s.build_all();
        s.lock_save(false);
        return result;
    });
}

}  // namespace ze::pm
