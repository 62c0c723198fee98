/*
 * Publishes one target of a project to a package index: it sends the package files already packed
 * for it, then the record of the version that lists them. publish drives the rest: locate picks
 * the target, packs finds its files, and describe checks the names and fills the record, with
 * source adding the git repository and commit. The uploads have to come before the record, because
 * its file entries are the index's answers to them. Failures travel as runtime_exception, and
 * describe catches one just where package files can stand in for a repository.
 */
#include "ze/pm/index/publisher.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/log/journal.hpp"
#include "ze/pm/index/client.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/prebuilt_file.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/manifest/project_graph.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/sha256.hpp"
#include "core/text/printable.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/web/repository_address.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace ze::pm {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;

namespace {

// Scope alice and name zlib give @alice/zlib; without a scope the name stands alone.
std::string indexed_name(const target_descriptor& target) {
    return target.scope.empty() ? target.name : "@" + target.scope + "/" + target.name;
}

// Reads in binary mode because the digest and the upload need the exact bytes. An empty file gives
// an empty string and no error, since the iterators read the stream's buffer directly and don't
// set its end or fail flags.
std::string file_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!in || in.bad()) throw runtime_exception("Couldn't read {}", path.string());
    return bytes;
}

// Compares the directories themselves and not their spelling, so one reached through a symbolic
// link equals the path that git reports. If either can't be examined, they count as different.
bool same_directory(const fs::path& a, const fs::path& b) {
    std::error_code error;
    const bool same = fs::equivalent(a, b, error);
    return !error && same;
}

}  // namespace

// The address and token are settled first, so a missing login is reported before the project is
// read.
void publisher::publish(const fs::path& directory, const options& given) {
    const std::string address = index::client::configured_url(given.index);
    if (address.empty()) throw runtime_exception("No index to publish to: pass --index");
    const index::client index(address);
    const std::string shown = index.shown_address();
    const std::string token = index.token();
    if (token.empty()) throw runtime_exception("Not logged in to {}: run `pelk login` or set PELK_TOKEN", shown);

    const located found = locate(directory, given.package);
    const std::vector<fs::path> files = packs(found);
    // All checks on names, version and repository happen here, ahead of the first upload, so a
    // version that fails them has sent nothing.
    index::index_version version = describe(directory, given, !files.empty());
    for (const auto& path : files) {
        std::string bytes = file_read(path);
        // Has to be taken before the upload, which moves the bytes away.
        const std::string digest = sha256::of(bytes);
        const index::index_file answer =
            index.upload(version.package, version.version, path.filename().string(), std::move(bytes), token);
        // Compares what the index says it received with what was read from disk. A difference ends
        // the publishing before the record is sent, though files from earlier rounds of the loop
        // have been uploaded by then.
        if (answer.sha256 != digest) {
            throw runtime_exception("{} read {} as SHA-256 {}, not {}: it did not get the file as it is", shown,
                                    core::text::printable(answer.file), core::text::printable(answer.sha256), digest);
        }
        journal::emit_if(journal_level::info, "Sent {} ({} bytes, SHA-256 {})", core::text::printable(answer.file),
                         answer.size, core::text::printable(answer.sha256));
        // The record carries the index's own description of the file, not one worked out here.
        version.files.push_back(answer);
    }
    index.publish(version, found.target.description, token, readme(found.directory, directory), given.is_private);
    // An empty repository means that describe let the version go with its package files alone, so
    // there is no commit to show.
    if (!version.repository.empty()) {
        journal::emit_if(journal_level::info, "Published {} {} ({} at {}) with {} prebuilt package(s) to {}",
                         version.package, version.version, version.repository, version.commit.substr(0, 12),
                         version.files.size(), shown);
    } else {
        journal::emit_if(journal_level::info, "Published {} {} with {} prebuilt package(s) to {}", version.package,
                         version.version, version.files.size(), shown);
    }
}

// Finds the target to publish and, beside it, the names of the targets found in the directory and
// its members, which describe uses to tell local dependencies from indexed ones. Without a package
// name, the directory's own first target is taken.
publisher::located publisher::locate(const fs::path& directory, const std::string& package) {
    std::vector<located> found;
    collect(fs::absolute(directory).lexically_normal(), found);
    std::vector<std::string> names;
    for (const auto& entry : found) names.push_back(entry.target.name);
    const project_descriptor project = manifest_loader::load(directory, {});
    if (!package.empty()) {
        for (auto& entry : found) {
            // Accepts both zlib and @alice/zlib. With a bare name that two scopes share, the first
            // one met in the walk wins.
            if (entry.target.name == package || indexed_name(entry.target) == package) {
                entry.names = names;
                return entry;
            }
        }
        throw runtime_exception("{} has no project that builds {}", directory.string(), package);
    }
    // A manifest can list members without building anything itself; the error then names what
    // could be chosen.
    if (project.targets.empty()) {
        std::string listed;
        for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + name;
        if (listed.empty()) listed = "it lists none";
        throw runtime_exception(
            "{} has no target to publish: it groups other projects. Name one of them with --package ({})",
            directory.string(), listed);
    }
    return {project.targets.front(), directory, names};
}

// Walks the members depth first, a project before its members, and keeps the first target of each.
// A directory without a manifest is passed over without an error.
void publisher::collect(const fs::path& directory, std::vector<located>& found) {
    if (manifest_loader::manifest_path(directory).empty()) return;
    const project_descriptor project = manifest_loader::read(directory, {});
    if (!project.targets.empty()) found.push_back({project.targets.front(), directory, {}});
    for (const auto& member : project.members) collect((directory / member).lexically_normal(), found);
}

// Lists the files in the workspace's packages directory that are named for this target and its
// version. For zlib 1.0.0, zlib_1.0.0_amd64.deb is taken and zlib_1.0_amd64.deb is left. The name
// is compared without the scope, as packing leaves it out.
std::vector<fs::path> publisher::packs(const located& target) {
    const fs::path root = project_graph::workspace_root(
        target.directory, [](const fs::path& directory) { return manifest_loader::read(directory, {}); });
    const fs::path packages = workspace::at(root).packages_directory();
    std::vector<fs::path> files;
    std::error_code error;
    // No such directory means that nothing was packed, which is a normal case: the version is then
    // published from its repository.
    if (!fs::is_directory(packages, error)) return files;
    for (const auto& entry : fs::directory_iterator(packages, error)) {
        if (!entry.is_regular_file(error)) continue;
        if (index::prebuilt_file::named(entry.path().filename().string(), target.target.name, target.target.version)) {
            files.push_back(entry.path());
        }
    }
    // A directory is listed in no particular order, so sorting gives the uploads and the record's
    // file list the same order on each run.
    std::sort(files.begin(), files.end());
    return files;
}

// Builds the record without its files. has_package_files decides whether a failure to find the git
// source is fatal.
index::index_version publisher::describe(const fs::path& directory, const options& given, bool has_package_files) {
    const located found = locate(directory, given.package);
    const target_descriptor& target = found.target;
    using index::package_index;
    if (!package_name::plain_valid(target.name)) {
        throw runtime_exception(
            "'{}' can't be a package name: the index takes lower-case letters, digits and + . _ -, starting with a "
            "letter or a digit",
            target.name);
    }
    if (!target.scope.empty() && !package_name::plain_valid(target.scope)) {
        throw runtime_exception(
            "'{}' can't be a scope: the index takes lower-case letters, digits and + . _ -, starting with a letter or "
            "a digit, without the @",
            target.scope);
    }
    if (!package_index::version_valid(target.version)) {
        throw runtime_exception("'{}' is not a version the index takes", target.version);
    }
    index::index_version version;
    version.package = indexed_name(target);
    version.version = target.version;
    // The source is optional when there are files to install and the user named neither a
    // repository nor a revision. An explicit option is a request, so in that case the error is
    // passed on.
    if (has_package_files && given.repository.empty() && given.revision.empty()) {
        try {
            source(directory, given, version);
        } catch (const runtime_exception& e) {
            // source may have filled in the repository before it failed, for example on a commit
            // that wasn't pushed. Clearing all three fields keeps a half-described source out of
            // the record.
            version.repository.clear();
            version.revision.clear();
            version.commit.clear();
            journal::emit_if(journal_level::info, "{} {} goes without its repository: {}", version.package,
                             version.version, std::string(e.what()));
        }
    } else {
        source(directory, given, version);
    }
    for (const auto& dependency : target.dependencies) {
        // A dependency built by the same tree is left out of the record. The comparison uses the
        // bare name, so a scope does not set two equal names apart.
        if (std::find(found.names.begin(), found.names.end(), dependency.name) != found.names.end()) continue;
        version.dependencies.emplace_back(dependency.indexed_name(), dependency.constraint, "", "");
    }
    return version;
}

// Fills in the revision, repository and commit, and throws at the first condition that others
// would need in order to clone and build this version.
void publisher::source(const fs::path& directory, const options& given, index::index_version& version) {
    const std::optional<std::string> top = git({"rev-parse", "--show-toplevel"}, directory);
    if (!top) {
        throw runtime_exception(
            "{} is not in a git repository: a package is published as a commit of one, or with the packages `pelk "
            "pack --package-manager deb|rpm|pacman` makes",
            directory.string());
    }
    if (!same_directory(*top, directory)) {
        throw runtime_exception(
            "{} is not the top of its repository ({}): `pelk fetch` builds the manifest at the top of what it clones",
            directory.string(), *top);
    }
    version.revision = given.revision;
    version.repository = given.repository;
    if (version.repository.empty()) {
        // A missing origin becomes an empty string and passes through absolute_origin unchanged,
        // so the test below reports it.
        version.repository = absolute_origin(git({"config", "--get", "remote.origin.url"}, directory).value_or(""),
                                             directory);
    }
    if (version.repository.empty()) {
        throw runtime_exception(
            "The repository has no `origin` remote: pass --repository with the address others clone it from");
    }
    // An address that pelk refuses to fetch from: everyone who reads it would fail to
    // fetch it, or show another host than the one it names.
    web::repository_address::check(version.repository);
    // A clone address can contain the credentials of whoever set it up. The record is read by
    // others, so they are cut off, with a warning and not an error.
    if (std::string bare = web::repository_address::without_credentials(version.repository);
        bare != version.repository) {
        journal::emit_if(journal_level::warn,
                         "The repository address carries a user name or password; publishing it as {} instead", bare);
        version.repository = std::move(bare);
    }
    const std::string revision = given.revision.empty() ? "HEAD" : given.revision;
    // The ^{commit} suffix turns an annotated tag into the commit it points at, and a revision
    // that isn't a commit fails. The record thus holds a full commit id even when a branch or tag
    // was given.
    const std::string commit = git({"rev-parse", "--verify", "--quiet", revision + "^{commit}"}, directory).value_or("");
    if (commit.empty()) throw runtime_exception("The repository has no revision '{}'", revision);
    version.commit = commit;
    // Remote-tracking branches describe the configured remotes and say nothing about an address
    // passed by hand, so the check is left out for that one.
    if (given.repository.empty()) {
        const std::optional<std::string> branches = git({"branch", "--remotes", "--contains", commit}, directory);
        // git succeeds with empty output when no remote branch contains the commit, so the status
        // alone isn't enough. The answer comes from the local remote-tracking branches, without
        // contacting the remote.
        if (!branches || branches->empty()) {
            throw runtime_exception("Commit {} is not on {}: push it first, so that others can fetch it", commit,
                                    version.repository);
        }
    }
}

// Returns the output of one git command, or nullopt if it exits with a status other than 0. An
// empty string is a success that printed nothing, and source treats the two differently where that
// matters.
std::optional<std::string> publisher::git(const std::vector<std::string>& arguments, const fs::path& directory) {
    std::vector<std::string> words{"git"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    process_options options;
    options.working_directory = directory;
    process_result result = process_runner::run(words, options);
    if (result.status != 0) return std::nullopt;
    // git ends its output with a newline, which would otherwise become part of the paths,
    // addresses and commit ids.
    while (!result.out.empty() && (result.out.back() == ' ' || result.out.back() == '\t' ||
                                   result.out.back() == '\r' || result.out.back() == '\n')) {
        result.out.pop_back();
    }
    return std::move(result.out);
}

// Looks in the target's own directory and then in the one given to publish, so a member without a
// readme gets that of the project around it.
std::string publisher::readme(const fs::path& first, const fs::path& second) {
    constexpr std::uintmax_t largest = 262144;
    for (const fs::path& directory : {first, second}) {
        for (const char* name : {"README.md", "readme.md", "Readme.md"}) {
            const fs::path path = directory / name;
            std::error_code error;
            if (!fs::is_regular_file(path, error)) continue;
            const std::uintmax_t size = fs::file_size(path, error);
            // A file over 256 KiB is passed over and the search goes on; one of exactly 262144
            // bytes is taken. Without a match the result is empty, and the version is published
            // all the same.
            if (error || size > largest) continue;
            return file_read(path);
        }
    }
    return {};
}

std::string publisher::absolute_origin(const std::string& address, const fs::path& directory) {
    // git reads a local origin such as "../zlib.git" against the repository; whoever fetches
    // the published address would read it against a directory of their own.
    if (address.empty() || address.find("://") != std::string::npos) return address;
    const auto colon = address.find(':');
    // A colon ahead of the first slash marks the short ssh form. Without a slash, find gives npos,
    // which is larger than any position, so host:zlib.git counts too, while ./a:b is a path.
    if (colon != std::string::npos && colon < address.find('/')) return address;  // host:path
    const fs::path path(address);
    if (path.is_absolute()) return address;
    // With the repository in /work/app, ../zlib.git becomes /work/zlib.git. The path is worked out
    // as text, so it need not exist.
    return (fs::absolute(directory) / path).lexically_normal().string();
}

}  // namespace ze::pm
