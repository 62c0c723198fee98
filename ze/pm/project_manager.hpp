#pragma once
// The project manager: a session is one command's work on one workspace. It finds the
// workspace root, reads the lock file, builds the project graph, and keeps for the
// length of the command what the configure, build, test and pack steps share. Every
// stage runs through `session::staged`, which names it in the journal and runs the
// projects' pre_ and post_ hook tasks around it.
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log/journal.hpp"
#include "ze/pm/build_options.hpp"
#include "ze/pm/compile_command_descriptor.hpp"
#include "ze/pm/dependency_descriptor.hpp"
#include "ze/pm/fetcher.hpp"
#include "ze/pm/manifest/project_graph.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/package_descriptor.hpp"
#include "ze/pm/package_manager.hpp"
#include "ze/pm/packages/archive_package_manager.hpp"
#include "ze/pm/packages/package_config_manager.hpp"
#include "ze/pm/packages/staging.hpp"
#include "ze/pm/project_descriptor.hpp"
#include "ze/pm/session/workspace_lock.hpp"
#include "ze/pm/status.hpp"
#include "ze/pm/target_descriptor.hpp"
#include "ze/pm/toolchain_descriptor.hpp"
#include "ze/pm/toolchain_driver.hpp"
#include "ze/pm/workspace/task_runner.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace ze::core::threading {
class job_slots;
}

namespace ze::pm {

class command_sandboxes;
class configuration;
struct confinement;

class project_manager {
public:
    class session;

    // One packed project.
    struct packed {
        std::string name;                // the project's target
        std::filesystem::path file;      // the package file written
        std::string package_manager;     // "archive", "deb", "rpm" or "pacman"
        std::string prefix;              // the install prefix the package was made for
        toolchain_descriptor toolchain;  // its sysroot is where install_packed installs by default
    };

    struct pack_result {
        ze::pm::status status = 0;
        std::vector<packed> packages;  // in pack order
    };

    // One line of the report of `dependency update`; a label is the pinned version, else
    // the first 12 characters of the commit.
    struct moved {
        std::string name;
        std::string from;  // empty when the dependency was not pinned before
        std::string to;
    };

    struct update_result {
        ze::pm::status status = 0;
        std::vector<project_manager::moved> moved;  // in the order of the new lock file
    };

    // Lists the tasks of the project (an empty task name) or runs one with the arguments,
    // and returns its exit status unchanged; 1 after logging any failure. Only the
    // `prefix` of the options is read. Throws nothing derived from std::exception.
    static int run(const std::filesystem::path& directory, const std::string& task,
                   const std::vector<std::string>& arguments, const build_options& options);

    // The environment of a task of the project: its directory, the workspace sysroot, its
    // first target's name and version, and the stage "run".
    static task_runner::context task_context(const project_descriptor& descriptor,
                                             const std::filesystem::path& directory);

    // Runs the action; a standard exception becomes one journal error and the status 1.
    // The status is 0 whenever the action returns, whatever it returned.
    template <class Action>
    static status guarded(Action&& action) {
        try {
            std::forward<Action>(action)();
            return 0;
        } catch (const std::exception& e) {
            failure_log(e);
            return 1;
        }
    }

    // The fetch stage on a session of its own, guarded.
    static status fetch(const std::filesystem::path& directory, const build_options& options,
                        const std::set<std::string>& unpinned = {});
    // The body of the fetch stage: rounds of fresh sessions that visit the whole graph,
    // resolving packages of the index and fetching what it names, until one completes;
    // that one saves the lock file. The pins of the unpinned names are left out of every
    // round (not out of the file), so they are chosen afresh.
    static void fetch_rounds(const std::filesystem::path& directory, const build_options& options,
                             const std::set<std::string>& unpinned = {});
    // Re-resolves the named dependency (every pinned one when the name is empty) and
    // reports what moved. The lock file is written only by a fetch that completes.
    static update_result update(const std::filesystem::path& directory, const std::string& name,
                                const build_options& options);

    // Opens a session on the directory and runs the pack stage on it.
    static pack_result pack(const std::filesystem::path& directory, const build_options& options);
    // The body of the pack stage on an open session: the nested build, then packing.
    static status session_pack(session& s, std::vector<packed>& packages);
    // Packs the projects of the workspace (its own, or fetched) that the packed ones
    // depend on, through their recorded dependencies, and that are not among them:
    // installed first, so what is installed finds what it runs with. Graph order.
    static std::vector<packed> dependencies_pack(session& s, const std::vector<packed>& packages);
    // Says that a session on a tests project packs nothing; nothing for other sessions.
    static void tests_project_note(session& s);
    // The package manager's name: the option, else the toolchain's, else "archive".
    static std::string package_manager_name(const build_options& options, const toolchain_descriptor& toolchain);
    // The root to install into: the option, else the toolchain's sysroot, else "/";
    // absolute and lexically normal, as every package tool wants it.
    static std::filesystem::path install_root(const build_options& options, const toolchain_descriptor& toolchain);
    // Installs each packed project with its package manager into the root option, else
    // its toolchain's sysroot, else "/"; throws at the first failure.
    static void install_packed(const std::vector<packed>& packages, const build_options& options);
    // The install stage on a session of its own: pack, then install what was packed.
    static status install(const std::filesystem::path& directory, const build_options& options);
    // Removes each product of the project with the package manager, root and prefix that
    // installed it; stops at the first failure. Runs no stage and no hooks.
    static status uninstall(const std::filesystem::path& directory, const build_options& options);
    // Installs the best version of an index package that the constraint allows, from its
    // prebuilt package for this machine, once its SHA-256 matches the index's.
    static status install_published(const dependency_descriptor& package, const build_options& options);
    // Removes a package installed from the index with the native package manager.
    static status uninstall_published(const dependency_descriptor& package, const build_options& options);

    // The option (absolute, normal), else the target's, else the toolchain's prefix, else
    // "/usr/local"; without trailing "/" unless it is "/".
    static std::string install_prefix(const target_descriptor& target, const toolchain_descriptor& toolchain,
                                      const std::string& option);

    // Rewrites compile_commands.json in the directory.
    static void compile_commands_write(const std::filesystem::path& directory,
                                       const std::vector<compile_command_descriptor>& records);

    // The body of the test stage: the nested build, then every tests project's executable.
    static status session_test(session& s);

    // The configure stage on the session: grows the graph inside a nested fetch step,
    // builds and installs the dependencies built from source, configures the others.
    static status configure(session& s);
    // The build stage on the session: grows the graph, builds every node, saves the lock.
    static status build_project(session& s);
};

class project_manager::session {
public:
    using node = project_graph::node;
    using hook_list = std::vector<std::pair<std::filesystem::path, project_descriptor>>;

    // Opens the session: finds the workspace root of the directory, reads its lock file
    // and loads every local project of the workspace once.
    session(const std::filesystem::path& directory, const build_options& options);
    ~session();

    session(const session&) = delete;
    session& operator=(const session&) = delete;
    session(session&&) = delete;
    session& operator=(session&&) = delete;

    // The validated descriptor of the project in the directory, from the configuration
    // cache when its manifest digest still matches, else read from the manifest and cached.
    project_descriptor load(const std::filesystem::path& directory);
    // The same when the cache answers, validated; nothing when the manifest must be read.
    std::optional<project_descriptor> load_cached(const std::filesystem::path& directory);

    // SHA-256 (lower-case hex) of "format 1 schema 6\n", the manifest's path and a line
    // feed, and the manifest's bytes.
    static std::string manifest_digest(const std::filesystem::path& directory);
    // The digest of everything the project's descriptor comes from: the manifest_digest,
    // and for a package.cpp what the files its last recorded compile read (headers beside
    // it, the API's and the system's) hold now, so a header that changes reads the manifest
    // again. The plug-ins' records are those of the descriptor directory.
    static std::string manifest_inputs_digest(const std::filesystem::path& directory,
                                              const std::filesystem::path& descriptor_directory);
    // The same for this session's workspace: the files a compile read are looked at once a
    // session per project (again when the session reads the manifest), the manifest each time.
    std::string manifest_inputs_digest(const std::filesystem::path& directory);

    // A project's configuration cache, read from its file at the first use in a session and
    // kept; this holds it for one thread at a time, for as long as it lives.
    class configuration_use {
    public:
        configuration_use(std::mutex& mutex, configuration& cache) : hold_(mutex), cache_(&cache) {}
        configuration& operator*() const { return *cache_; }
        configuration* operator->() const { return cache_; }

    private:
        std::unique_lock<std::mutex> hold_;
        configuration* cache_;
    };
    configuration_use configuration_of(const std::filesystem::path& directory);

    // Stages and hooks.

    // Runs the body as the named stage, with the pre_ hooks before it and, when it
    // succeeded, the post_ hooks after it. A body returning nothing counts as success.
    template <class Body>
    status staged(std::string_view stage, Body&& body) {
        std::function<status()> erased;
        if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
            erased = [&body]() -> status {
                body();
                return 0;
            };
        } else {
            erased = [&body]() -> status { return body(); };
        }
        return stage_run(stage, erased);
    }

    // The session's project and its members, transitively, breadth first, each once.
    hook_list hooked();
    // Runs the task prefix+stage of the project when it declares one; throws
    // runtime_exception when it fails.
    void hook_run(const std::filesystem::path& directory, const project_descriptor& descriptor,
                  std::string_view prefix, std::string_view stage);

    // Toolchains and configuration.
    toolchain_descriptor toolchain(const node& n);
    const std::string& toolchain_sources_digest();
    static bool host_sysroot(const toolchain_descriptor& toolchain);
    package_config_manager::environment pkg_config_environment(const toolchain_descriptor& toolchain) const;
    // The same without the workspace sysroot: where a name the workspace doesn't build is
    // looked up, so what another project fetched under it is no answer.
    package_config_manager::environment system_pkg_config_environment(const toolchain_descriptor& toolchain) const;
    package_descriptor in_sysroot(package_descriptor package, const toolchain_descriptor& toolchain) const;
    // The configured target and the toolchain of the node.
    std::pair<target_descriptor, toolchain_descriptor> configure(const node& n);
    // One line for each package that hands the target's compile include or link
    // directories that exist but that the compile's confinement doesn't see (relative
    // ones taken from base), naming them and PELK_CONFINEMENT_READABLE, and a header of
    // theirs that the system include directories hold too, which the compile then takes.
    static std::vector<std::string> unseen_directory_notes(
        const std::string& target_name, const std::vector<package_descriptor>& packages,
        const ze::pm::confinement& compile, const std::filesystem::path& base,
        const std::vector<std::filesystem::path>& system_includes = {"/usr/local/include", "/usr/include"});

    // Building.

    // What the sysroot held of a library before its headers went in ahead of it: the
    // package file to install again, or none when the library is to be removed, and the
    // checksum of the package installed then, if one was.
    struct sysroot_before {
        std::optional<std::filesystem::path> package;
        std::optional<std::string> checksum;
        // The package that went in ahead, when it holds the library as last built: should
        // the library build the same, it is the package file of the install.
        std::optional<std::pair<std::filesystem::path, std::string>> ahead;  // file, checksum
    };

    // One node's build between its two steps.
    struct node_build {
        bool built_before = false;  // built earlier in this session: at most its install is due
        target_descriptor target;   // as configured
        toolchain_driver driver;
        toolchain_driver::compiled_objects objects;  // from the compile, for the link
        // The library file as it was (size, time, inode) when the installed package was
        // found made from the files as they are: while it stays so, nothing is to install.
        std::optional<std::string> package_current_at;
        // Set while the sysroot holds the library's headers without the library.
        std::optional<sysroot_before> headers_ahead;
        // The link's record, listed once the node is built, and whether the link made the
        // artifact anew (rather than finding it up to date).
        std::optional<compile_command_descriptor> link_record;
        bool linked_anew = false;
        std::function<void()> processes_starting;  // given to the driver
    };

    // build_begin, then build_finish; a failure puts back what the sysroot held.
    status build(const node& n);
    // Configures the node and compiles its sources. Given somebody to tell, a library
    // that others use first has its headers, data and .pc file installed into the
    // sysroot (unless the installed package already has them) and says so, so that its
    // dependents compile while it does.
    status build_begin(const node& n, node_build& b, const std::function<void()>& headers_in_place = {});
    // Warns, once a session, that the hooks a fetched project declares don't run. Called
    // with building_ held.
    void fetched_hooks_note(const node& n);
    // Links the node, and installs it into the sysroot when others depend on it:
    // build_link, build_install, build_done.
    status build_finish(const node& n, node_build& b);
    // Links the node, or archives it: an archive reads only the node's own objects, so
    // it needs nothing that the node uses to be built yet.
    status build_link(const node& n, node_build& b);
    // Installs the linked node into the sysroot when others depend on it. While what it
    // uses is not all built, the install holds only until build_done: until then
    // sysroot_restore takes it back out as it does headers put in ahead.
    status build_install(const node& n, node_build& b);
    // Counts the installed node built, once what it uses is built.
    void build_done(const node& n, node_build& b);
    status build_all();
    // For each node of the graph, the nodes whose builds it waits for: those building the
    // names its target depends on, whether the graph resolved the name to that node or
    // left it to the system, but never a wait that would close a circle.
    static std::vector<std::vector<std::size_t>> build_prerequisites(const project_graph& graph);
    // The same, but a node at or past `contained_from` that fails stops only what depends
    // on it, and makes no failure of the whole: the result says whether one before it
    // failed. A node built is in `built`; the sysroot is pruned only when every one was.
    status build_all(std::size_t contained_from);
    // The configure stage's work after the graph is grown: builds and installs the nodes
    // that others depend on and only configures the rest, scheduled as build_all builds
    // (side by side, one count of jobs); writes no compile_commands.json and prunes nothing.
    status configure_all();
    toolchain_driver driver_for(const node& n, const toolchain_descriptor& toolchain) const;
    // For a fetched package's driver, the only directories its installs copy files from
    // (staging::request::confined_to): its checkout and its build directory. Empty for
    // projects of the user's own.
    static std::vector<std::filesystem::path> fetched_confinement(const ze::pm::workspace& workspace,
                                                                  const target_descriptor& target,
                                                                  const toolchain_driver& driver);
    // Stages, packs and installs the node's package into the sysroot unless the installed
    // one is current. Called without building_, which it takes only to change something.
    // `ahead` is what the sysroot held before the package went in ahead of the library:
    // the install is announced when the package differs from that.
    void sysroot_install(const node& n, const toolchain_driver& driver, const sysroot_before* ahead = nullptr);
    // Whether the node's configuration cache says these staging inputs made the package
    // of that checksum.
    bool made_from(const node& n, const std::string& inputs, const std::string& checksum);
    // The library's package installed ahead of its build, with the library as it was last
    // built (none when it never was); nothing when the package installed already holds
    // those files as they are now (b.package_current_at then says so, when there is a
    // library). Locks as sysroot_install.
    std::optional<sysroot_before> sysroot_install_headers(const node& n, node_build& b);
    // Puts back what the sysroot held before the node's headers went in ahead of it.
    void sysroot_restore(const node& n, node_build& b);
    void sysroot_prune();
    // The records of the package.cpp manifests of the workspace root, the session's
    // directory and the local projects, each file once.
    std::vector<compile_command_descriptor> manifest_compile_commands() const;
    // The package metadata of the node's target; `for_pack` asks for the executable's view of
    // its dependencies (runtime dependencies listed, linked-in libraries left out).
    package_metadata metadata(const node& n, const std::string& prefix, bool for_pack) const;

    // Refuses, naming the system's file, a library that the fetched node would install
    // (its artifact, built or not yet) whose name, SONAME or link name is one that the
    // link editor of one of the toolchains, or the loader of "/", of the root or of a
    // toolchain's sysroot, finds of its own accord: programs and libraries that use the
    // system's would take the package's in its place. A copy that pelk's install database
    // records as the same package's doesn't count. `into` is where it would go, for the
    // message. Nothing for projects of the user's own, nor for programs and header
    // libraries.
    void fetched_library_check(const node& n, const std::filesystem::path& artifact,
                               const std::vector<toolchain_descriptor>& toolchains, const std::filesystem::path& root,
                               const std::filesystem::path& into);
    // The toolchains of the graph's projects that are not fetched, each once: whose
    // link editors the workspace's own links use.
    std::vector<toolchain_descriptor> user_toolchains();

    // Tests: 0 when the tests project's executable passed, 1 when it failed.
    status run_test(const std::filesystem::path& directory);

    // Packing. A fetched node is packed for the product that needs it: under that one's
    // prefix, with its package manager and for its root (see dependencies_pack).
    packed pack(const node& n, const packed* needed_by = nullptr);
    // Warns that the fetched node's install runs none of its package_ tasks, naming them,
    // and goes into the prefix with the format given rather than any its manifest asks for.
    void fetched_install_note(const node& n, const toolchain_descriptor& own, const std::string& prefix,
                              const std::string& format);
    // Warns, once a session for each target, of what the staged request leaves out of
    // the install (staging::left_out), given what staging laid out. Called with the
    // staging done, under building_ while a build runs.
    void left_out_note(const staging::request& request, const std::vector<staging::placement>& planned);
    std::map<std::string, std::vector<std::string>> loaded_libraries(
        const target_descriptor& target, const package_metadata& metadata,
        const package_config_manager::environment& environment);

    // Queries and lock saving.

    // The projects a user works on, in build order: nodes at or under the directory that
    // are neither fetched sources nor tests projects.
    std::vector<std::reference_wrapper<const node>> products();
    // The tests project directories of the session's project and its products, each once.
    std::vector<std::filesystem::path> tests();
    // When the session's directory is itself a tests project, the nearest project above
    // it, within the workspace, that lists it in its tests.
    std::optional<std::filesystem::path> tests_lister();
    // Writes the lock file; with prune, only the entries of dependencies checked out in
    // this session.
    void lock_save(bool prune);

    build_options options;
    std::filesystem::path directory;
    ze::pm::workspace workspace;
    ze::pm::fetcher fetcher;
    project_graph graph;
    archive_package_manager sysroot_manager;
    bool toolchains_scanned = false;
    std::string sources_digest;
    std::map<std::string, toolchain_descriptor> toolchains;
    std::set<std::string> built;
    std::set<std::string> installed;
    std::set<std::string> configured;
    // Notes given once a session, each under its kind and target ("confinement app").
    std::set<std::string> noted;
    std::vector<compile_command_descriptor> compile_commands;

private:
    status stage_run(std::string_view stage, const std::function<status()>& body);
    // build_all and configure_all: with dependencies_only, a node nothing depends on is
    // configured and not built.
    status schedule(std::size_t contained_from, bool dependencies_only);

    // build() runs on several threads during build_all: this guards the session's state,
    // and is let go only while a project compiles and links.
    std::mutex building_;
    core::threading::job_slots* process_slots_ = nullptr;  // build_all's, while it runs
    command_sandboxes* sandboxes_ = nullptr;               // build_all's, while it runs

    workspace_lock busy_;  // held from before the lock file is read until the session ends

    // What the link editors and loaders of the system search, as fetched_library_check
    // found it: by the command that asked a compiler, and by root.
    std::map<std::string, std::vector<std::filesystem::path>> compiler_directories_;
    std::map<std::filesystem::path, std::vector<std::filesystem::path>> loader_directories_;

    struct cached_configuration;
    std::mutex caches_mutex_;  // guards the maps below, not the configurations they hold
    std::map<std::filesystem::path, std::unique_ptr<cached_configuration>> configurations_;
    // What load() gave for each project, with the digest of the manifest it came from.
    std::map<std::filesystem::path, std::pair<std::string, project_descriptor>> loaded_;
    // What the files each package.cpp's compile read hold, as manifest_inputs_digest found it.
    std::map<std::filesystem::path, std::string> inputs_digests_;
    std::optional<project_descriptor> load_known(const std::filesystem::path& directory, const std::string& digest);
    void loaded_remember(const std::filesystem::path& directory, const std::string& digest,
                         const project_descriptor& descriptor);
};

}  // namespace ze::pm
