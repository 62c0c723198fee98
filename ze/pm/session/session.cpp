// Opening a session on a workspace, and the first-level cache of manifest evaluation.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/filesystem/file_read.hpp"
#include "core/log/journal.hpp"
#include "core/text/format.hpp"
#include "ze/pm/descriptor_plugin.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/project_manager.hpp"
#include "ze/pm/web/repository_address.hpp"
#include "ze/pm/workspace/configuration.hpp"

namespace ze::pm {

namespace fs = std::filesystem;

namespace {

// An ancestor's descriptor for the workspace-root walk, without validation. A directory
// that is the root of a workspace keeps its descriptor in its own configuration cache,
// keyed by the manifest's digest; answering from there spares a plug-in compile check
// and a sandbox run at every command started in a member directory.
project_descriptor ancestor_descriptor(const fs::path& d) {
    const workspace at = workspace::at(d);
    configuration cache(at.configuration_file(d));
    bool damaged = false;
    const std::string digest = project_manager::session::manifest_inputs_digest(d, at.descriptor_directory());
    // Not there, or not a descriptor as pelk writes it: the manifest itself is read.
    if (auto descriptor = read_as_written(cache.sealed_section("project", digest), project_descriptor_from_json,
                                          damaged)) {
        return std::move(*descriptor);
    }
    return manifest_loader::read(d, fs::path());
}

// Whether a dependency's address holds credentials (a password, or a user name that may
// be a token). Such a descriptor is not cached: the cache is readable by others, and a
// copy without them could not stand in for the manifest when they are needed.
bool holds_password(const project_descriptor& descriptor) {
    for (const target_descriptor& target : descriptor.targets) {
        for (const auto* list : {&target.dependencies, &target.runtime_dependencies}) {
            for (const dependency_descriptor& dependency : *list) {
                const std::string& address = dependency.repository;
                if (web::repository_address::without_credentials(address) != address) return true;
            }
        }
    }
    return false;
}

// The workspace root above a directory, read from the manifests without validation,
// since the workspace (and so which cache is authoritative) is not known yet.
fs::path workspace_root_of(const fs::path& directory) {
    return project_graph::workspace_root(directory, ancestor_descriptor);
}

}  // namespace

project_manager::session::session(const fs::path& given, const build_options& opened_with)
    : options(opened_with),
      directory(fs::absolute(given).lexically_normal()),
      workspace(ze::pm::workspace::at(workspace_root_of(directory))),
      fetcher(workspace),
      graph(workspace, [this](const fs::path& d) { return load(d); }, &fetcher),
      busy_(workspace) {
    fetcher.locks = ze::pm::fetcher::lock_read(workspace.lock_file());
    // Manifests not read yet are evaluated side by side, as many at once as the jobs:
    // their compiles all load the same precompiled API, and where the page faults on that
    // shared mapping are dear (a virtual machine's TLB flushes) more at once cost each of
    // them more than the cores they would keep busy.
    const std::size_t jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    graph.jobs = jobs;
    graph.cached_reader = [this](const fs::path& d) { return load_cached(d); };
    graph.index_members(workspace.root());
    // A path given with a trailing separator normalises to one with an empty last element.
    if (directory.has_parent_path() && directory.filename().empty()) directory = directory.parent_path();
}

struct project_manager::session::cached_configuration {
    explicit cached_configuration(const fs::path& file) : cache(file) {}
    std::mutex mutex;
    configuration cache;
};

project_manager::session::~session() = default;

project_manager::session::configuration_use project_manager::session::configuration_of(
    const fs::path& project_directory) {
    const fs::path file = workspace.configuration_file(project_directory);
    cached_configuration* entry = nullptr;
    {
        const std::lock_guard hold(caches_mutex_);
        std::unique_ptr<cached_configuration>& slot = configurations_[file];
        if (!slot) slot = std::make_unique<cached_configuration>(file);
        entry = slot.get();
    }
    return {entry->mutex, entry->cache};
}

namespace {

// A fetched package's manifest is looked at before anything reads it: see
// manifest_loader::fetched_manifest_check.
void fetched_manifest_check(const workspace& workspace, const fs::path& project_directory) {
    const fs::path sources = project_graph::normal(workspace.sources_directory());
    const fs::path relative = project_graph::normal(project_directory).lexically_relative(sources);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return;
    manifest_loader::fetched_manifest_check(project_directory, sources / *relative.begin());
}

}  // namespace

std::optional<project_descriptor> project_manager::session::load_cached(const fs::path& project_directory) {
    fetched_manifest_check(workspace, project_directory);
    return load_known(project_directory, manifest_inputs_digest(project_directory));
}

std::optional<project_descriptor> project_manager::session::load_known(const fs::path& project_directory,
                                                                       const std::string& digest) {
    {
        // A session asks for a project more than once (the graph, the hooks of each
        // stage): a manifest unchanged since is not converted and validated again.
        const std::lock_guard hold(caches_mutex_);
        if (const auto found = loaded_.find(project_directory);
            found != loaded_.end() && found->second.first == digest) {
            return found->second.second;
        }
    }
    // Forced or reconfigured, every manifest is compiled and evaluated again, once a
    // session; `configure` alone keeps those whose key is unchanged.
    if ((options.reconfigure && !options.manifests_kept) || options.force) return std::nullopt;
    std::optional<project_descriptor> cached;
    {
        const configuration_use cache = configuration_of(project_directory);
        bool damaged = false;
        cached = read_as_written(cache->sealed_section("project", digest), project_descriptor_from_json, damaged);
        // A value that doesn't read back as written (damaged, hand-edited) is evaluated again.
        if (damaged) cache->section_damaged_warn("project");
    }
    if (!cached) return std::nullopt;
    // The root as the session found its own: from the configuration caches where they hold it.
    manifest_loader::validate(*cached, project_directory, workspace_root_of);
    loaded_remember(project_directory, digest, *cached);
    return cached;
}

void project_manager::session::loaded_remember(const fs::path& project_directory, const std::string& digest,
                                               const project_descriptor& descriptor) {
    const std::lock_guard hold(caches_mutex_);
    loaded_.insert_or_assign(project_directory, std::make_pair(digest, descriptor));
}

namespace {

// What the files a package.cpp's last recorded compile read hold now; empty for a package.json.
std::string reads_part(const fs::path& project_directory, const fs::path& descriptor_directory) {
    const fs::path manifest = manifest_loader::manifest_path(project_directory);
    if (manifest.extension() != ".cpp") return {};
    const std::optional<std::string> reads =
        descriptor_plugin::reads_digest(descriptor_directory, workspace::plugin_stem("project", manifest));
    return reads ? *reads : std::string("unrecorded");
}

// The same once the manifest has been evaluated: what those files held when they were read,
// while they hold it still; nothing when one of them changed since (`changed` then says so)
// or nothing was recorded.
std::optional<std::string> reads_part_as_read(const fs::path& project_directory, const fs::path& descriptor_directory,
                                              bool& changed) {
    changed = false;
    const fs::path manifest = manifest_loader::manifest_path(project_directory);
    if (manifest.extension() != ".cpp") return std::string();
    return descriptor_plugin::reads_digest_as_read(descriptor_directory, workspace::plugin_stem("project", manifest),
                                                   &changed);
}

// The key of a meaning: the digest of the manifest's text (manifest_digest) and of what the
// files its evaluation read hold.
std::string inputs_key(const std::string& text, const std::string& reads) {
    return sha256().update(text).update("\n").update(reads).hex();
}

std::string inputs_digest_of(const fs::path& project_directory, const std::string& reads) {
    return inputs_key(project_manager::session::manifest_digest(project_directory), reads);
}

// How many times a manifest whose files keep changing while it is evaluated is evaluated
// in one run: the last meaning then serves this run alone.
constexpr int evaluation_rounds = 3;

}  // namespace

project_descriptor project_manager::session::load(const fs::path& project_directory) {
    fetched_manifest_check(workspace, project_directory);
    std::string digest = manifest_inputs_digest(project_directory);
    if (std::optional<project_descriptor> known = load_known(project_directory, digest)) return std::move(*known);

    // A meaning is kept only under the key of what its evaluation read: the manifest's text
    // and the files its compile (or reading) read, as they were read. One of them changed
    // while it was evaluated (an editor's save, a checkout) leaves a meaning of files that
    // are no longer there: it is evaluated again, for what they hold now.
    project_descriptor descriptor;
    std::optional<std::string> reads;
    std::string text;
    for (int round = 1;; ++round) {
        text = manifest_digest(project_directory);
        descriptor = manifest_loader::read(project_directory, workspace.descriptor_directory(),
                                           options.force && round == 1);
        bool changed = false;
        reads = reads_part_as_read(project_directory, workspace.descriptor_directory(), changed);
        if (manifest_digest(project_directory) != text) {
            reads.reset();
            changed = true;
        }
        if (reads || !changed || round == evaluation_rounds) break;
        core::log::journal::emit_if(core::log::journal_level::debug,
                                    "{} or a file it reads changed while it was evaluated; evaluating it again",
                                    manifest_loader::manifest_path(project_directory).string());
    }
    const std::string reads_key = reads ? *reads : std::string("unrecorded");
    digest = inputs_key(text, reads_key);
    {
        const std::lock_guard hold(caches_mutex_);
        inputs_digests_.insert_or_assign(project_directory, reads_key);
    }
    // Cached before validation: a descriptor that fails validation fails the same way
    // next time without evaluating the manifest again. Only under the key of what it came
    // from: a manifest or header edited while it was evaluated is evaluated again next time.
    if (reads) {
        const configuration_use cache = configuration_of(project_directory);
        if (holds_password(descriptor)) {
            cache->section_remove("project");
        } else {
            cache->sealed_section_set("project", digest, to_json(descriptor));
        }
        cache->save();
    }
    manifest_loader::validate(descriptor, project_directory, workspace_root_of);
    loaded_remember(project_directory, digest, descriptor);
    return descriptor;
}

std::string project_manager::session::manifest_inputs_digest(const fs::path& project_directory,
                                                             const fs::path& descriptor_directory) {
    return inputs_digest_of(project_directory, reads_part(project_directory, descriptor_directory));
}

std::string project_manager::session::manifest_inputs_digest(const fs::path& project_directory) {
    // The manifest's text is read at every call, as a manifest edited during the session
    // is read again; the files its compile read are looked at once a session.
    std::optional<std::string> reads;
    {
        const std::lock_guard hold(caches_mutex_);
        if (const auto found = inputs_digests_.find(project_directory); found != inputs_digests_.end()) {
            reads = found->second;
        }
    }
    if (!reads) {
        reads = reads_part(project_directory, workspace.descriptor_directory());
        const std::lock_guard hold(caches_mutex_);
        inputs_digests_.try_emplace(project_directory, *reads);
    }
    return inputs_digest_of(project_directory, *reads);
}

std::string project_manager::session::manifest_digest(const fs::path& project_directory) {
    sha256 digest;
    digest.update(core::text::format("format {} schema {}\n", 1, 6));
    const fs::path manifest = manifest_loader::manifest_path(project_directory);
    digest.update(manifest.native());
    digest.update("\n");
    if (!manifest.empty()) {
        if (const std::optional<std::string> text = core::filesystem::file_read_bounded(manifest, manifest_loader::file_limit)) {
            digest.update(*text);
        }
    }
    return digest.hex();
}

}  // namespace ze::pm
