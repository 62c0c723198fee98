#include "ze/pm/manifest/project_graph.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "ze/pm/fetcher.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {

namespace {

bool begins_below(const std::filesystem::path& path, const std::filesystem::path& directory) {
    const std::string prefix = directory.string() + "/";
    return path.string().compare(0, prefix.size(), prefix) == 0;
}

bool within(const std::filesystem::path& path, const std::filesystem::path& directory) {
    return path == directory || begins_below(path, directory);
}

// The path with every link on the way that exists followed.
std::filesystem::path real(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path followed = std::filesystem::weakly_canonical(path, error);
    return error ? path : followed;
}

// A fetched package's manifest came with it: every path it gives (members, sources,
// include and link directories, data and templates) must lie inside its own checkout,
// not through a link that leaves it. Elsewhere, in the build directories its own steps
// write above all, it would make pelk take a planted manifest for a member of the
// user's workspace, or compile and install files it did not bring.
void fetched_paths_check(const project_descriptor& descriptor, const std::filesystem::path& directory,
                         const std::filesystem::path& checkout) {
    const std::filesystem::path real_checkout = real(checkout);
    const std::string package =
        descriptor.targets.empty() ? checkout.filename().string() : descriptor.targets.front().name;
    const auto check = [&](const std::string& field, const std::string& entry) {
        // A pattern is checked up to its first wildcard: what it matches lies below that.
        std::string fixed = entry.substr(0, entry.find_first_of("*?["));
        const std::filesystem::path given(fixed);
        const std::filesystem::path path =
            (given.has_root_directory() ? given : directory / given).lexically_normal();
        std::filesystem::path trimmed = path;
        if (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
        if (within(trimmed, checkout) && within(real(trimmed), real_checkout)) return;
        throw runtime_exception(
            "The fetched package {} lists '{}' in {}, which lies outside its checkout ({}): a package's paths stay "
            "inside the package",
            package, entry, field, checkout.string());
    };
    for (const std::string& member : descriptor.members) check("members", member);
    for (const std::string& test : descriptor.tests) check("tests", test);
    for (const target_descriptor& target : descriptor.targets) {
        for (const std::string& source : target.sources) check("sources", source);
        for (const std::string& include : target.include_directories) check("include_directories", include);
        for (const std::string& link : target.link_directories) check("link_directories", link);
        for (const data_descriptor& data : target.data) check("data", data.source);
        for (const data_descriptor& data : target.templates) check("templates", data.source);
    }
}

// Manifests of parent directories are code that runs when read. Like git with the
// repositories it finds above the working directory, only files of the current user or
// of root are trusted, so a package.cpp planted in a shared directory such as /tmp is
// never compiled or run.
bool trusted(const std::filesystem::path& manifest) {
    struct stat status {};
    if (::stat(manifest.c_str(), &status) != 0) return false;
    return status.st_uid == ::geteuid() || status.st_uid == 0;
}

}  // namespace

project_graph::project_graph(ze::pm::workspace workspace, reader_type reader, ze::pm::fetcher* fetcher)
    : workspace(std::move(workspace)), reader(std::move(reader)), fetcher(fetcher) {}

project_descriptor project_graph::checked(const std::filesystem::path& directory, project_descriptor descriptor) const {
    const std::filesystem::path checkout = checkout_of(directory);
    if (!checkout.empty()) fetched_paths_check(descriptor, directory, checkout);
    // A tests project is built for the project that lists it and packed by none: as a
    // member too, it would be both.
    for (const std::string& member : descriptor.members) {
        for (const std::string& test : descriptor.tests) {
            if (normal(directory / member) != normal(directory / test)) continue;
            throw runtime_exception(
                "{} lists {} both as a member and as a tests project: list it under tests only, and `pelk test` "
                "builds and runs it",
                directory.string(), test);
        }
    }
    return descriptor;
}

std::filesystem::path project_graph::checkout_of(const std::filesystem::path& directory) const {
    const std::filesystem::path sources = normal(workspace.sources_directory());
    if (!begins_below(directory, sources)) return {};
    return sources / *directory.lexically_relative(sources).begin();
}

std::filesystem::path project_graph::normal(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path result = std::filesystem::absolute(path, error);
    if (error) result = path;
    result = result.lexically_normal();
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

std::filesystem::path project_graph::workspace_root(const std::filesystem::path& start, const reader_type& reader) {
    const std::filesystem::path origin = normal(start);
    std::filesystem::path current = origin;
    for (;;) {
        std::error_code error;
        if (std::filesystem::exists(current / ".git", error)) return origin;
        if (!current.has_parent_path() || current.parent_path() == current) return origin;
        const std::filesystem::path parent = current.parent_path();
        const std::filesystem::path manifest = manifest_loader::manifest_path(parent);
        if (!manifest.empty() && trusted(manifest)) {
            std::optional<project_descriptor> descriptor;
            try {
                descriptor = reader(parent);
            } catch (const std::exception&) {
                // A manifest that can't be read lists nothing; the walk goes on above it.
            }
            if (descriptor) {
                const std::string relative = origin.lexically_relative(parent).generic_string();
                for (const std::vector<std::string>* list : {&descriptor->members, &descriptor->tests}) {
                    for (const std::string& entry : *list) {
                        if (std::filesystem::path(entry).lexically_normal().generic_string() == relative) {
                            return workspace_root(parent, reader);
                        }
                    }
                }
            }
        }
        current = parent;
    }
}

project_descriptor& project_graph::project(const std::filesystem::path& directory) {
    const std::filesystem::path key = normal(directory);
    auto found = descriptors.find(key);
    if (found != descriptors.end()) return found->second;
    if (auto failed = failures_.find(key); failed != failures_.end()) {
        const std::exception_ptr failure = failed->second;
        failures_.erase(failed);  // asked again, it is read again
        std::rethrow_exception(failure);
    }
    project_descriptor read = checked(key, reader(key));
    // A nested call may have stored this project meanwhile; that one wins.
    return descriptors.emplace(key, std::move(read)).first->second;
}

void project_graph::read_ahead(const std::vector<std::filesystem::path>& directories) {
    std::vector<std::filesystem::path> due;
    for (const std::filesystem::path& directory : directories) {
        const std::filesystem::path key = normal(directory);
        if (descriptors.contains(key) || failures_.contains(key) || !manifest_loader::has_manifest(key)) continue;
        if (std::find(due.begin(), due.end(), key) != due.end()) continue;
        if (cached_reader) {
            try {
                if (std::optional<project_descriptor> cached = cached_reader(key)) {
                    descriptors.emplace(key, checked(key, std::move(*cached)));
                    continue;
                }
            } catch (...) {
                failures_.emplace(key, std::current_exception());
                continue;
            }
        }
        due.push_back(key);
    }
    const std::size_t workers = std::min(jobs, due.size());
    if (workers < 2) return;  // read when asked, as before

    std::vector<std::optional<project_descriptor>> read(due.size());
    std::vector<std::exception_ptr> failed(due.size());
    std::atomic<std::size_t> next{0};
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([&] {
                for (std::size_t i = next.fetch_add(1); i < due.size(); i = next.fetch_add(1)) {
                    try {
                        read[i] = checked(due[i], reader(due[i]));
                    } catch (...) {
                        failed[i] = std::current_exception();
                    }
                }
            });
        }
    }
    for (std::size_t i = 0; i < due.size(); ++i) {
        if (read[i]) {
            descriptors.emplace(due[i], std::move(*read[i]));
        } else {
            failures_.emplace(due[i], failed[i]);
        }
    }
}

void project_graph::index_members(const std::filesystem::path& directory) {
    index_into(directory, member_index, indexed_);
}

void project_graph::index_into(const std::filesystem::path& directory,
                               std::map<std::string, std::filesystem::path>& names,
                               std::set<std::filesystem::path>& entered) {
    const std::filesystem::path here = normal(directory);
    if (!manifest_loader::has_manifest(here)) return;
    // Two manifests that list each other as members would otherwise recurse for ever.
    if (!entered.insert(here).second) return;
    const project_descriptor& descriptor = project(here);
    if (!descriptor.targets.empty()) names.emplace(descriptor.targets.front().name, here);
    std::vector<std::string> entries = descriptor.members;
    entries.insert(entries.end(), descriptor.tests.begin(), descriptor.tests.end());
    std::vector<std::filesystem::path> children;
    for (const std::string& entry : entries) children.push_back(normal(here / entry));
    read_ahead(children);
    // Each one's own manifest first: every one that fails is told, naming it, before any is
    // entered (16 members past the time limit are 16 lines, not the first one alone).
    std::vector<std::pair<std::filesystem::path, std::exception_ptr>> failed;
    for (const std::filesystem::path& child : children) {
        if (entered.contains(child) || !manifest_loader::has_manifest(child)) continue;
        if (std::any_of(failed.begin(), failed.end(), [&](const auto& f) { return f.first == child; })) continue;
        try {
            project(child);
        } catch (const std::exception&) {
            failed.emplace_back(child, std::current_exception());
        }
    }
    if (!failed.empty()) members_failed(here, failed);
    for (const std::filesystem::path& child : children) index_into(child, names, entered);
}

void project_graph::members_failed(const std::filesystem::path& directory,
                                   const std::vector<std::pair<std::filesystem::path, std::exception_ptr>>& failed) {
    const project_descriptor& descriptor = project(directory);
    const auto lists = [&](const std::vector<std::string>& entries, const std::filesystem::path& child) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const std::string& entry) { return normal(directory / entry) == child; });
    };
    std::optional<runtime_exception> lines;
    for (const auto& [child, failure] : failed) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            const failure_message message = failure_message_of(error);
            const char* kind = lists(descriptor.members, child) ? "member" : "tests project";
            const std::string entry = child.lexically_relative(directory).generic_string();
            if (failed.size() == 1) {
                throw runtime_exception("The {} {} of {} failed: {}", kind, entry, directory.string(), message.marked());
            }
            const runtime_exception line("{} {}: {}", kind, entry, message.marked());
            if (lines) {
                lines = runtime_exception("{}\n{}", failure_message_of(*lines).marked(), failure_message_of(line).marked());
            } else {
                lines = line;
            }
        }
    }
    throw runtime_exception("{} projects listed by {} failed:\n{}", std::to_string(failed.size()), directory.string(),
                            failure_message_of(*lines).marked());
}

const std::map<std::string, std::filesystem::path>& project_graph::checkout_index(
    const std::filesystem::path& checkout) {
    name_index& index = checkout_members_[checkout];
    index_into(checkout, index.names, index.entered);
    return index.names;
}

std::filesystem::path project_graph::member_of(const std::filesystem::path& directory, const std::string& name) {
    const project_descriptor& descriptor = project(directory);
    if (descriptor.members.empty()) return directory;
    if (!descriptor.targets.empty() && descriptor.targets.front().name == name) return directory;
    // A fetched directory is looked up among its own checkout's projects alone.
    const std::filesystem::path checkout = checkout_of(directory);
    const std::map<std::string, std::filesystem::path>* names = nullptr;
    if (!checkout.empty()) {
        names = &checkout_index(checkout);
    } else {
        index_members(directory);
        names = &member_index;
    }
    auto found = names->find(name);
    if (found != names->end() && begins_below(found->second, directory)) return found->second;
    return directory;
}

std::string project_graph::project_name(const std::filesystem::path& directory) {
    const project_descriptor& descriptor = project(directory);
    return descriptor.targets.empty() ? directory.string() : descriptor.targets.front().name;
}

std::filesystem::path project_graph::dependency_directory(const std::filesystem::path& directory,
                                                          const std::string& requester,
                                                          const dependency_descriptor& dependency, bool& skipped) {
    skipped = false;
    if (!dependency.repository.empty()) {
        std::filesystem::path checkout;
        if (fetcher != nullptr) {
            checkout = normal(fetcher->fetch(dependency, requester));
        } else {
            checkout = normal(workspace.source_directory(dependency.name));
            if (!manifest_loader::has_manifest(checkout)) {
                throw runtime_exception("{} depends on {}, which is fetched: run `pelk fetch` first", requester,
                                        dependency.name);
            }
        }
        if (!manifest_loader::has_manifest(checkout)) {
            throw runtime_exception("{} (fetched from {} for {}) has no package.cpp or package.json", dependency.name,
                                    fetcher::shown_address(dependency.repository), requester);
        }
        return member_of(checkout, dependency.name);
    }

    // The workspace builds one project of each name (one build directory, one sysroot
    // package): a local project serves every requester, fetched ones included.
    auto local = member_index.find(dependency.name);
    if (local != member_index.end() && local->second != directory) return local->second;
    // In a fetched workspace a name is then the workspace's own project, as in a local
    // one: what the repository provides is never taken from the index instead.
    if (const std::filesystem::path checkout = checkout_of(directory); !checkout.empty()) {
        const std::map<std::string, std::filesystem::path>& own = checkout_index(checkout);
        auto found = own.find(dependency.name);
        if (found != own.end() && found->second != directory) return found->second;
    }

    std::optional<std::filesystem::path> source;
    if (fetcher != nullptr) {
        source = fetcher->fetch_indexed(dependency, requester);
    } else {
        // Without a fetcher only a checkout already in the workspace can serve it.
        std::filesystem::path checkout = workspace.source_directory(dependency.name);
        if (manifest_loader::has_manifest(checkout)) source = checkout;
    }
    if (!source) {
        skipped = true;  // left to the system
        return {};
    }
    const std::filesystem::path checkout = normal(*source);
    if (!manifest_loader::has_manifest(checkout)) {
        throw runtime_exception("{} (the package {} needs) has no package.cpp or package.json", dependency.name,
                                requester);
    }
    return member_of(checkout, dependency.name);
}

void project_graph::one_source_check(const std::string& name, const std::filesystem::path& source,
                                     const std::string& requester) {
    const auto [first, inserted] = name_sources_.emplace(name, name_source{source, requester});
    if (inserted || first->second.directory == source) return;
    // The sysroot and pkg-config's search know one package of each name: a project that
    // takes the name from the system would otherwise build against what another fetched.
    const auto shown = [](const std::filesystem::path& directory) {
        return directory.empty() ? std::string("the system's package (found by pkg-config)") : directory.string();
    };
    throw runtime_exception(
        "{} comes from two sources: {} for {}, and {} for {}. A workspace takes each name from one source: make "
        "them agree",
        name, shown(first->second.directory), first->second.requester, shown(source), requester);
}

std::size_t project_graph::visit(const std::filesystem::path& directory, std::vector<std::filesystem::path>& stack,
                                 bool as_dependency) {
    auto on_stack = std::find(stack.begin(), stack.end(), directory);
    if (on_stack != stack.end()) {
        std::string path;
        for (auto it = on_stack; it != stack.end(); ++it) path += project_name(*it) + " -> ";
        throw runtime_exception("The dependencies form a cycle: {}{}. A project can't be built before itself", path,
                                project_name(directory));
    }

    auto seen = visited.find(directory);
    if (seen != visited.end()) {
        if (as_dependency && seen->second != no_node) nodes[seen->second].is_dependency = true;
        // Reached as a dependency first, it is now built for itself: with its members.
        if (!as_dependency) members_visit(directory, seen->second, stack);
        return seen->second;
    }

    const project_descriptor descriptor = project(directory);
    stack.push_back(directory);
    node current;
    current.directory = directory;
    current.descriptor = descriptor;
    current.is_dependency = as_dependency;
    const bool fetched = begins_below(directory, workspace.sources_directory());
    current.is_fetched = fetched;

    std::size_t index = no_node;
    if (descriptor.targets.empty()) {
        stack.pop_back();
    } else {
        const target_descriptor& target = descriptor.targets.front();
        for (const dependency_descriptor& dependency : target.dependencies) {
            bool skipped = false;
            const std::filesystem::path found = dependency_directory(directory, target.name, dependency, skipped);
            if (skipped) {
                one_source_check(dependency.name, {}, target.name);
                continue;
            }
            const std::size_t reached = visit(found, stack, true);
            if (reached == no_node || nodes[reached].descriptor.targets.front().name != dependency.name) {
                const std::string builds =
                    reached == no_node ? std::string("no target") : nodes[reached].descriptor.targets.front().name;
                throw runtime_exception("{} depends on {}, but the project in {} builds {}", target.name,
                                        dependency.name, found.string(), builds);
            }
            // Two projects of one name would share a build directory and a sysroot package.
            // Among local projects the first indexed serves the name; a fetched one that
            // meets another is a conflict of sources.
            const auto builder = first_builders_.find(dependency.name);
            const std::size_t first = builder != first_builders_.end() ? builder->second : reached;
            if (first != reached && (nodes[first].is_fetched || nodes[reached].is_fetched)) {
                throw runtime_exception(
                    "{} depends on {} from {}, but {} builds {} too. A workspace builds one copy of each dependency: "
                    "make them agree",
                    target.name, dependency.name, nodes[reached].directory.string(), nodes[first].directory.string(),
                    dependency.name);
            }
            one_source_check(dependency.name, nodes[reached].directory, target.name);
            current.dependency_names.push_back(dependency.name);
        }
        stack.pop_back();
        nodes.push_back(std::move(current));
        index = nodes.size() - 1;
        first_builders_.emplace(target.name, index);
    }
    visited[directory] = index;
    if (!as_dependency) members_visit(directory, index, stack);
    return index;
}

void project_graph::members_visit(const std::filesystem::path& directory, std::size_t index,
                                  std::vector<std::filesystem::path>& stack) {
    // A project brings its members when it is built for itself. Reached as a dependency it
    // brings only itself: a member that uses its workspace root's library builds that
    // library, not the whole workspace and itself again through it. A fetched project's
    // members are built only as far as something needs them.
    if (begins_below(directory, workspace.sources_directory()) || !members_entered_.insert(directory).second) return;
    // Copied: visiting grows nodes and descriptors under a reference.
    const std::vector<std::string> members =
        index != no_node ? nodes[index].descriptor.members : project(directory).members;
    for (const std::string& member : members) visit(normal(directory / member), stack, false);
}

void project_graph::insert(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> stack;
    visit(normal(directory), stack, false);
}

}  // namespace ze::pm
