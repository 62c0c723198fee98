#pragma once
// The projects of a workspace in build order: local projects indexed by the name of the
// target they build, and each project's dependencies visited depth first (local
// projects, git sources and index packages that the fetcher checks out), with cycles
// reported by their path.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ze/pm/project_descriptor.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace ze::pm {

class fetcher;

class project_graph {
public:
    using reader_type = std::function<project_descriptor(const std::filesystem::path&)>;
    // The descriptor when it is at hand without evaluating the manifest (a cache), else nothing.
    using cached_reader_type = std::function<std::optional<project_descriptor>(const std::filesystem::path&)>;

    // The index of a project that builds no target and so has no node.
    static constexpr std::size_t no_node = std::numeric_limits<std::size_t>::max();

    struct node {
        std::filesystem::path directory;
        project_descriptor descriptor;
        std::vector<std::string> dependency_names;  // dependencies resolved to nodes, in manifest order
        bool is_dependency = false;                 // reached as a dependency of another project
        bool is_fetched = false;                    // lies in the workspace's sources directory
    };

    // Without a fetcher, dependencies are taken from the checkouts already in the
    // workspace, and a missing git checkout asks for `pelk fetch`.
    project_graph(ze::pm::workspace workspace, reader_type reader, ze::pm::fetcher* fetcher);

    // Absolute, lexically normal, without a trailing separator.
    static std::filesystem::path normal(const std::filesystem::path& path);
    // The top of the fetched checkout the directory (a normal path) lies in; empty for a
    // local project.
    std::filesystem::path checkout_of(const std::filesystem::path& directory) const;

    // The highest ancestor reached through an unbroken chain of directories each listed
    // as a member or test by its parent's manifest, never above a directory with ".git".
    static std::filesystem::path workspace_root(const std::filesystem::path& start, const reader_type& reader);

    project_descriptor& project(const std::filesystem::path& directory);
    // Reads the manifests of those directories not read yet side by side, up to jobs at a
    // time: on a cold start each is a compile. A failure is kept for project() to throw
    // when that directory's turn comes, so errors surface in the order they did before.
    void read_ahead(const std::vector<std::filesystem::path>& directories);
    // Indexes the local projects from the directory down, into member_index.
    void index_members(const std::filesystem::path& directory);
    // For a fetched repository or package source that is a workspace and builds another
    // name itself (or nothing), the member of it that builds the name; otherwise the
    // directory itself.
    std::filesystem::path member_of(const std::filesystem::path& directory, const std::string& name);
    std::size_t visit(const std::filesystem::path& directory, std::vector<std::filesystem::path>& stack,
                      bool as_dependency);
    void insert(const std::filesystem::path& directory);

    ze::pm::workspace workspace;
    reader_type reader;
    ze::pm::fetcher* fetcher;
    std::size_t jobs = 1;  // manifests read at once by read_ahead; the reader must then be thread-safe
    // Asked first by read_ahead, on its own thread: threads start only for manifests to evaluate.
    cached_reader_type cached_reader;
    std::vector<node> nodes;
    std::map<std::filesystem::path, std::size_t> visited;
    std::map<std::filesystem::path, project_descriptor> descriptors;
    std::map<std::string, std::filesystem::path> member_index;  // the local projects

private:
    // Projects by the name they build, from one workspace root down.
    struct name_index {
        std::map<std::string, std::filesystem::path> names;
        std::set<std::filesystem::path> entered;  // directories indexed already
    };

    std::set<std::filesystem::path> indexed_;  // directories index_members has entered
    // The projects of each fetched checkout, kept apart from the local ones: within a
    // fetched workspace a name means that workspace's own project, and a fetched
    // workspace never supplies names to the local projects.
    std::map<std::filesystem::path, name_index> checkout_members_;
    // The first node built for each target name.
    std::map<std::string, std::size_t> first_builders_;
    // Where each dependency's name was first taken from (a project's directory, or empty
    // for the system's package that pkg-config finds), and the project that asked.
    struct name_source {
        std::filesystem::path directory;
        std::string requester;
    };
    std::map<std::string, name_source> name_sources_;
    std::map<std::filesystem::path, std::exception_ptr> failures_;  // read ahead, not asked for yet
    std::set<std::filesystem::path> members_entered_;  // projects whose members visit has entered

    // Throws naming each member or tests project of the directory that failed, one line each.
    [[noreturn]] void members_failed(const std::filesystem::path& directory,
                                     const std::vector<std::pair<std::filesystem::path, std::exception_ptr>>& failed);
    // Visits the members of a project visited for itself (index: its node, or no_node), once.
    void members_visit(const std::filesystem::path& directory, std::size_t index,
                       std::vector<std::filesystem::path>& stack);

    // The descriptor read from the directory, once its paths have passed the checks of a
    // fetched package's when it lies in the sources directory.
    project_descriptor checked(const std::filesystem::path& directory, project_descriptor descriptor) const;
    // The projects of the fetched checkout, indexed on first use.
    const std::map<std::string, std::filesystem::path>& checkout_index(const std::filesystem::path& checkout);
    void index_into(const std::filesystem::path& directory, std::map<std::string, std::filesystem::path>& names,
                    std::set<std::filesystem::path>& entered);
    std::string project_name(const std::filesystem::path& directory);
    // Throws when the name was taken from another source before: the source (a project's
    // directory, empty for the system), and the project that asks for it now.
    void one_source_check(const std::string& name, const std::filesystem::path& source, const std::string& requester);
    std::filesystem::path dependency_directory(const std::filesystem::path& directory,
                                               const std::string& requester, const dependency_descriptor& dependency,
                                               bool& skipped);
};

}  // namespace ze::pm
