/*
 * Adds, removes and compares the dependencies of a project's manifest, which is either C++ text or
 * JSON. add and remove first read the current list of the first target, then hand edit a change
 * object, which knows how to apply itself to both manifest forms, and a test that the resulting
 * list must meet. parse turns the words of the command line into a dependency, and add calls it
 * only after a repository address has been checked and stripped of credentials. outdated changes
 * nothing: it sets the manifest's dependencies against the workspace's lock and the index.
 */
#include "ze/pm/authoring/dependency_editor.hpp"

#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/text/printable.hpp"
#include "networking/protocol/http/url_parts.hpp"
#include "ze/pm/fetcher.hpp"
#include "ze/pm/git/git_remote.hpp"
#include "ze/pm/web/repository_address.hpp"
#include "ze/pm/index/client.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/manifest/project_graph.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/package_name.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/version_constraint.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace ze::pm {

using core::serialization::ordered_json;

namespace detail {

std::filesystem::path manifest_of(const std::filesystem::path& directory) {
    return manifest_loader::manifest_path(directory);
}

std::string manifest_text(const std::filesystem::path& manifest) {
    // Binary mode keeps the line ends exactly as they are in the file, so an edit doesn't alter
    // lines it has no business with.
    std::ifstream in(manifest, std::ios::binary);
    if (!in) throw runtime_exception("Couldn't open {}", manifest.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The new text goes to a temporary file beside the manifest, with the manifest's mode,
// and is renamed over it: a reader never sees half a manifest, and a full disk fails
// the edit instead of truncating the file.
void manifest_replace(const std::filesystem::path& manifest, std::string_view text) {
    std::error_code error;
    std::filesystem::path target = manifest;
    if (std::filesystem::is_symlink(manifest, error)) {
        // Replace what the link points to, as writing through it would.
        target = std::filesystem::canonical(manifest, error);
        if (error) throw runtime_exception("Couldn't write {}: {}", manifest.string(), error.message());
    }
    struct stat old {};
    const bool known = ::stat(target.c_str(), &old) == 0;
    // The mask keeps the permission, set-id and sticky bits and drops the file type. The mode is
    // applied later with fchmod, which ignores the umask, so a new file gets exactly 0644.
    const mode_t mode = known ? (old.st_mode & 07777) : 0644;

    // It must lie in the target's own directory, because rename can't move a file across file
    // systems. The process id keeps two processes from writing to the same temporary file.
    const std::string temporary = target.string() + ".tmp." + std::to_string(::getpid());
    // Created afresh, never opened through whatever already stands at that name (a
    // planted link would otherwise redirect the write); a leftover of a process that
    // died with our id is removed first.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0) {
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) throw runtime_exception("Couldn't write {}: {}", manifest.string(), std::generic_category().message(errno));
    if (known && ::geteuid() == 0) {
        // Keep the owner too when we are able to; a failure here changes nothing that
        // matters. Before the mode, since a change of owner clears set-id bits.
        (void)!::fchown(fd, old.st_uid, old.st_gid);
    }
    // The errno of the first step that failed, 0 while all went well.
    int failure = ::fchmod(fd, mode) == 0 ? 0 : errno;
    // write may take fewer bytes than asked, so the loop goes on from what has been written. An
    // interrupted call is simply repeated.
    std::size_t written = 0;
    while (failure == 0 && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            failure = n < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the manifest's
    // name on an empty or partial file.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // The descriptor is closed even after a failure, but an earlier error is kept as the one to
    // report.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        throw runtime_exception("Couldn't write {}: {}", manifest.string(), std::generic_category().message(failure));
    }
}

std::string dependency_insertion::cpp(std::string_view text) const {
    // The old entry is taken out first and the new one goes into the text that remains, so the
    // name isn't left there twice.
    if (replace) return dependency_editor::cpp_add(dependency_editor::cpp_remove(text, dependency.name), dependency);
    return dependency_editor::cpp_add(text, dependency);
}

// Entries with the same name are dropped whether or not replace is set, and the new one goes to
// the end, so a replaced dependency loses its old place in the list.
void dependency_insertion::json(std::vector<dependency_descriptor>& dependencies) const {
    std::erase_if(dependencies, [&](const dependency_descriptor& d) { return d.name == dependency.name; });
    dependencies.push_back(dependency);
}

// A user may give either form of the name. remove uses this same test before and after the edit,
// so both agree on what counts as a match.
bool dependency_removal::matches(const dependency_descriptor& dependency) const {
    return dependency.name == name || dependency.indexed_name() == name;
}

std::string dependency_removal::cpp(std::string_view text) const { return dependency_editor::cpp_remove(text, name); }

void dependency_removal::json(std::vector<dependency_descriptor>& dependencies) const {
    std::erase_if(dependencies, [&](const dependency_descriptor& d) { return matches(d); });
}

}  // namespace detail

namespace {

// Constraints are compared as text, so two spellings of the same bound count as different
// dependencies.
bool same(const dependency_descriptor& a, const dependency_descriptor& b) {
    return a.name == b.name && a.scope == b.scope && a.constraint == b.constraint && a.repository == b.repository &&
           a.revision == b.revision;
}

// Judges by spelling alone and looks at no disk or network: "zlib" is a package name, "./zlib" a
// repository. add and parse both ask it, so they read the same words the same way.
bool names_repository(std::string_view text) {
    // "::" names no package: it is git's "transport::address", judged (and refused) as one.
    return text.find("://") != std::string_view::npos || text.find("::") != std::string_view::npos ||
           text.starts_with("git@") || text.starts_with("/") || text.starts_with("./") || text.starts_with("../") ||
           text.ends_with(".git");
}

// The address part of what `dependency add` takes for a repository: before its "#revision".
std::string_view repository_part(std::string_view text) { return text.substr(0, text.rfind('#')); }

// What without_credentials leaves out of an address: its user name, its password, or both.
std::string credentials_left_out(const std::string& address) {
    // An address that comes back unchanged carried nothing to leave out, which the empty result
    // says.
    if (web::repository_address::without_credentials(address) == address) return {};
    if (!web::git_remote::speaks(address)) return "password";
    const auto userinfo = networking::protocol::http::detail::find_userinfo(address);
    if (!userinfo) return "user name";
    const std::string_view written = std::string_view(address).substr(userinfo->begin, userinfo->end - userinfo->begin);
    // The user information splits at its first colon: "ann" is a user name, "ann:pw" a user name
    // and a password, and ":pw" a password alone.
    const std::size_t colon = written.find(':');
    if (colon == std::string_view::npos) return "user name";
    return colon == 0 ? "password" : "user name and password";
}

// The name a repository address suggests: its last path segment without ".git", in lower case.
std::string repository_name(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    if (address.size() > 3 && address.ends_with(".git")) address.remove_suffix(4);
    // The colon counts as a separator too, since in "git@host:Zlib.git" no slash stands before the
    // name. That address gives "zlib".
    const std::size_t cut = address.find_last_of(":/");
    if (cut != std::string_view::npos) address.remove_prefix(cut + 1);
    std::string name(address);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

}  // namespace

// Reads either a repository address with an optional "#revision", or a package as name or
// name@constraint. It touches no file and no index; the checks at the end apply to both shapes.
dependency_descriptor dependency_editor::parse(std::string_view text, const dependency_edit_options& options) {
    dependency_descriptor dependency;
    if (names_repository(text)) {
        std::string_view address = text;
        std::string revision = options.revision;
        // A revision in the options wins over the one in the text, but the "#" part is cut off
        // either way. "./zlib#v1" gives the address "./zlib", the name "zlib" and, without an
        // option, the revision "v1".
        if (const std::size_t hash = address.rfind('#'); hash != std::string_view::npos) {
            if (revision.empty()) revision = std::string(address.substr(hash + 1));
            address = address.substr(0, hash);
        }
        dependency.repository = std::string(address);
        dependency.revision = revision;
        dependency.name = options.name.empty() ? repository_name(address) : options.name;
    } else {
        // The search skips the first character, so a leading "@" stays part of the name: "@a/b@>=
        // 1" splits into "@a/b" and ">= 1".
        const std::size_t at = text.size() > 1 ? text.find('@', 1) : std::string_view::npos;
        if (at == std::string_view::npos) {
            dependency = dependency_descriptor(std::string(text));
        } else {
            dependency = dependency_descriptor(text.substr(0, at), text.substr(at + 1), "", "");
        }
    }

    // The name is empty when an address has no last segment, as with "/", unless the options give
    // one. A quote or backslash would also change the meaning of a quoted string it was put into.
    if (dependency.name.empty() || dependency.name.find_first_of("\\\t \"") != std::string::npos) {
        throw runtime_exception(
            "'{}' names no dependency: give a name, name@constraint or the address of a repository (with --name when "
            "its last part is not the name)",
            text);
    }
    if (!dependency.constraint.empty()) {
        const std::size_t blank = dependency.constraint.find(' ');
        const std::string_view op = std::string_view(dependency.constraint).substr(0, blank);
        // An operator and a blank are not enough: in ">= " the blank is at 2 and the size is 3, so
        // 3 < 3 fails and the constraint is refused.
        const bool version_given = blank != std::string::npos && blank + 1 < dependency.constraint.size();
        if (!version_constraint::known_operator(op) || !version_given) {
            throw runtime_exception("'{}' is not a constraint: use =, !=, <, <=, > or >= and a version",
                                    dependency.constraint);
        }
        // The test above looks only at the first operator, so ">= 1 < 2" would get past it; a
        // second bound has to be caught here.
        if (!version_constraint::one_bound(dependency.constraint)) {
            throw runtime_exception(
                "Dependency '{}' has the constraint '{}': one dependency takes one operator and one version",
                dependency.indexed_name(), dependency.constraint);
        }
    }
    return dependency;
}

// The manifest is written only by the call to edit near the end, so a refused address, revision,
// name or constraint leaves it as it was.
dependency_added dependency_editor::add(const std::filesystem::path& directory, std::string_view text,
                                        const dependency_edit_options& options) {
    dependency_added added;
    std::string written(text);
    if (names_repository(text)) {
        // The address and the revision as typed are the ones judged, each on its own and
        // before anything is written: cut or trimmed, one the parser refuses could read as
        // an address of another host, or carry its user information along.
        const std::string address(repository_part(text));
        web::repository_address::check(address);
        // Both revisions are judged, the one after "#" and the one from the options, although
        // parse will use just one. Without a "#" the address is as long as the text and the first
        // is empty.
        for (const std::string_view revision :
             {text.size() > address.size() ? text.substr(address.size() + 1) : std::string_view(),
              std::string_view(options.revision)}) {
            if (const std::string why = web::repository_address::revision_refusal(revision); !why.empty()) {
                throw runtime_exception("The revision '{}' can't be used: {}", core::text::printable(revision), why);
            }
        }
        // A manifest is committed and shared: an address goes into it without the
        // credentials it may carry (for a repository fetched over HTTP, no user information
        // at all, as a user name there is often a token), and so into every message made
        // from it.
        written = web::repository_address::without_credentials(address) + std::string(text.substr(address.size()));
        // This needs the address as typed, since written no longer holds what was left out.
        added.left_out = credentials_left_out(address);
    }
    added.dependency = parse(written, options);
    added.manifest = manifest_loader::manifest_path(directory);
    dependency_descriptor& dependency = added.dependency;

    if (dependency.repository.empty()) {
        // With no index configured, the dependency goes into the manifest as given, with no
        // version looked up.
        added.index = index::client::configured_url(options.index);
        const std::string package_name = dependency.indexed_name();
        if (!added.index.empty() && ze::pm::package_name::valid(package_name)) {
            const std::optional<index::index_package> package = index::client(added.index).package(package_name);
            // A package the index doesn't know is no error here: the dependency is added as
            // written. Only a known package with no fitting version stops the command.
            if (package) {
                added.version = newest(package->versions, dependency);
                if (added.version.empty()) {
                    throw runtime_exception("{} publishes no version of {} that is {}: it has {}",
                                            fetcher::shown_address(added.index),
                                            package_name, dependency.constraint,
                                            package->versions.empty() ? std::string("none") : listed(package->versions));
                }
                // This has to come before the comparison with the existing entries. If 1.4.0 is
                // the newest, a bare name is recorded as ">= 1.4.0"; once 1.5.0 is published, the
                // same command gives ">= 1.5.0" and so replaces the entry.
                if (dependency.constraint.empty()) dependency.constraint = ">= " + added.version;
            }
        }
    }

    const std::vector<dependency_descriptor> before = target_of(directory).dependencies;
    // The same dependency is already there, so edit isn't called and the manifest stays untouched.
    if (std::any_of(before.begin(), before.end(), [&](const auto& d) { return same(d, dependency); })) {
        added.changed = false;
        return added;
    }
    // Same name but some other difference, such as the constraint or the revision: the entry is
    // replaced rather than added beside the old one.
    const bool same_name =
        std::any_of(before.begin(), before.end(), [&](const auto& d) { return d.name == dependency.name; });

    const detail::dependency_insertion change{dependency, same_name};
    edit(directory, "add " + dependency.specification(), change, [&](const std::vector<dependency_descriptor>& after) {
        // The new dependency must appear exactly once and no other entry may come or go: from
        // three dependencies the list grows to four for a new name and stays at three for a
        // replaced one.
        const auto equal = std::count_if(after.begin(), after.end(), [&](const auto& d) { return same(d, dependency); });
        return equal == 1 && after.size() == before.size() + (same_name ? 0 : 1);
    });
    return added;
}

// Returns false, with nothing written, when no dependency goes by this name.
bool dependency_editor::remove(const std::filesystem::path& directory, std::string_view name) {
    const detail::dependency_removal change{std::string(name)};
    const std::vector<dependency_descriptor> before = target_of(directory).dependencies;
    if (std::none_of(before.begin(), before.end(), [&](const auto& d) { return change.matches(d); })) return false;
    edit(directory, "remove " + std::string(name), change, [&](const std::vector<dependency_descriptor>& after) {
        // Exactly one entry must be gone and none may still match, so a name that fits two entries
        // can't pass this test.
        return after.size() + 1 == before.size() &&
               std::none_of(after.begin(), after.end(), [&](const auto& d) { return change.matches(d); });
    });
    return true;
}

// The first target is the only one these commands read or change. A manifest without targets is
// refused here, before front() is called on an empty list.
target_descriptor dependency_editor::target_of(const std::filesystem::path& directory) {
    project_descriptor project = manifest_loader::read(directory, std::filesystem::path());
    if (project.targets.empty()) {
        throw runtime_exception(
            "{} has no target to depend on anything: it groups other projects. Run the command in the directory of "
            "one of them",
            directory.string());
    }
    return project.targets.front();
}

// The versions may come in any order, as all of them are compared; between equals the earlier one
// stays. An empty result means that none satisfies the dependency.
std::string dependency_editor::newest(const std::vector<index::index_version>& versions,
                                      const dependency_descriptor& dependency) {
    const index::index_version* best = nullptr;
    for (const auto& v : versions) {
        if (!version_constraint::satisfies(v.version, dependency)) continue;
        if (best == nullptr || version_constraint::compare(v.version, best->version) > 0) best = &v;
    }
    return best == nullptr ? std::string() : best->version;
}

std::string dependency_editor::listed(const std::vector<index::index_version>& versions) {
    std::string out;
    for (const auto& v : versions) {
        if (!out.empty()) out += ", ";
        out += v.version;
    }
    return out;
}

// Gives one row for each index dependency that isn't current. Dependencies from a repository, or
// with a name that isn't a valid package name, are passed over, as the index can say nothing about
// them.
std::vector<dependency_outdated> dependency_editor::outdated(const std::filesystem::path& directory,
                                                             std::string_view index_text) {
    const std::string address = index::client::configured_url(index_text);
    if (address.empty()) throw runtime_exception("No index to compare with: pass --index");
    // A lock records its index without user information.
    const std::string locked_address = fetcher::shown_address(address);

    const std::filesystem::path start = std::filesystem::absolute(directory).lexically_normal();
    // The lock is read from the workspace's root, which need not be the directory the command was
    // given.
    const std::filesystem::path root = project_graph::workspace_root(start, [](const std::filesystem::path& d) {
        return manifest_loader::read(d, std::filesystem::path());
    });
    const std::vector<fetcher::locked> locks = fetcher::lock_read(workspace::at(root).lock_file());
    const index::client client(address);

    std::vector<dependency_outdated> rows;
    for (const auto& dependency : target_of(directory).dependencies) {
        const std::string package_name = dependency.indexed_name();
        if (!dependency.repository.empty() || !ze::pm::package_name::valid(package_name)) continue;
        const std::optional<index::index_package> package = client.package(package_name);
        // The lock is searched by the dependency's own name, while the index is asked by its
        // indexed name.
        const auto lock = std::find_if(locks.begin(), locks.end(), [&](const auto& l) { return l.name == dependency.name; });
        const bool has_lock = lock != locks.end();

        dependency_outdated row;
        row.package = package_name;
        row.constraint = dependency.constraint;
        if (!package) {
            // A package unknown to this index counts as gone only if the lock took it from this
            // same index. Locked from elsewhere, or not locked at all, it gets no row.
            if (has_lock && fetcher::shown_address(lock->index) == locked_address) {
                row.locked = lock->version;
                row.gone = true;
                rows.push_back(std::move(row));
            }
            continue;
        }
        // has_version compares against row.locked through a reference, so this must be set before
        // its first call.
        row.locked = has_lock ? lock->version : std::string();
        auto has_version = [&](const std::vector<index::index_version>& list) {
            return std::any_of(list.begin(), list.end(), [&](const auto& v) { return v.version == row.locked; });
        };
        row.yanked = has_version(package->yanked);
        // Having no locked version counts as found, so a dependency that was never locked isn't
        // reported as gone.
        const bool found = row.locked.empty() || row.yanked || has_version(package->versions);
        row.deprecated = package->deprecated;
        // A notice on the whole package comes first; only without one does the notice on the
        // locked version count.
        if (row.deprecated.empty()) {
            const auto published = std::find_if(package->versions.begin(), package->versions.end(),
                                                [&](const auto& v) { return v.version == row.locked; });
            if (published != package->versions.end()) row.deprecated = published->deprecated;
        }
        row.gone = !found && has_lock && fetcher::shown_address(lock->index) == locked_address;
        row.wanted = newest(package->versions, dependency);
        // A copy without the constraint makes newest consider all published versions. With "=
        // 1.2.0" and versions 1.2.0 and 2.0.0, wanted is 1.2.0 and latest is 2.0.0.
        dependency_descriptor unconstrained = dependency;
        unconstrained.constraint.clear();
        row.latest = newest(package->versions, unconstrained);
        // The locked version has to equal both wanted and latest, so a dependency held back by its
        // own constraint still gets a row, and so does one without a lock.
        const bool current = !row.locked.empty() && !row.yanked && !row.gone && row.deprecated.empty() &&
                             row.locked == row.wanted && row.locked == row.latest;
        if (!current) rows.push_back(std::move(row));
    }
    return rows;
}

// Applies a change to the dependencies of a JSON manifest and returns the new text. The text is
// parsed once, but used in two forms: the descriptor supplies the typed list, the document
// receives the result.
std::string dependency_editor::json_edit_with(
    std::string_view text, const std::function<void(std::vector<dependency_descriptor>&)>& change) {
    ordered_json document = parse_json(text);
    project_descriptor project = project_descriptor_from_json(document);
    if (project.targets.empty()) {
        throw runtime_exception(
            "{} has no target to depend on anything: it groups other projects. Run the command in the directory of "
            "one of them",
            "package.json");
    }
    std::vector<dependency_descriptor> dependencies = project.targets.front().dependencies;
    change(dependencies);

    // The reader takes "target" first, else the first of "targets". Only that target's
    // "dependencies" member is rewritten: every other member, known to the reader or
    // not, stays as it was read.
    ordered_json* target = nullptr;
    for (auto& [key, value] : document.as_object()) {
        if (key == "target") {
            target = &value;
            break;
        }
    }
    // The check for empty targets above guarantees an element here: without a "target" member, the
    // project's first target can only have come from "targets".
    if (target == nullptr) target = &document["targets"].as_array().front();
    // Starts as an explicit array, so that removing the last dependency writes an empty list and
    // not null.
    ordered_json list{ordered_json::array_t{}};
    for (const auto& dependency : dependencies) list.push_back(to_json(dependency));
    (*target)["dependencies"] = std::move(list);
    // The whole document is laid out anew with an indent of two and a final line feed, so the
    // spacing of the old text isn't kept.
    return document.dump(2) + "\n";
}

}  // namespace ze::pm
