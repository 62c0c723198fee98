// Git dependencies: one checkout per name in the workspace's sources directory, cloned,
// updated while not pinned, and checked out at the commit the lock pins or the revision
// resolves to.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <span>
#include <system_error>

#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "core/text/printable.hpp"
#include "networking/protocol/http/url_parts.hpp"
#include "ze/pm/fetch/checkout_files.hpp"
#include "ze/pm/fetcher.hpp"
#include "ze/pm/git/git_remote.hpp"
#include "ze/pm/web/repository_address.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm {

namespace {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;

// What `git rev-parse --local-env-vars` lists: inherited from a hook that runs pelk, they
// would point git at another repository than the checkout.
constexpr const char* repository_variables[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX", "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE", "GIT_COMMON_DIR"};

// git confined to the checkout: none of the variables above, and no search for a
// repository above the sources directory (a checkout without its own .git would
// otherwise be the workspace's repository). git is started directly, with the
// environment built here, so each command costs one program start.
process_result run_git(const std::vector<std::string>& arguments, const fs::path& directory,
                       const std::vector<std::pair<std::string, std::string>>& extra,
                       const core::process::input_source& input = {}) {
    const auto program = core::process::which("git");
    if (!program) return {127, "", "pelk: 'git' was not found"};

    std::vector<std::pair<std::string, std::string>> added = extra;
    if (!directory.empty()) {
        added.emplace_back("GIT_CEILING_DIRECTORIES",
                           fs::absolute(directory).lexically_normal().parent_path().string());
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool dropped =
            std::any_of(std::begin(repository_variables), std::end(repository_variables),
                        [&](const char* variable) { return name == variable; }) ||
            std::any_of(added.begin(), added.end(), [&](const auto& pair) { return name == pair.first; });
        if (!dropped) environment.emplace_back(text);
    }
    for (const auto& [name, value] : added) environment.push_back(name + "=" + value);

    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    core::process::options how;
    how.environment = std::move(environment);
    // ssh may ask for a passphrase or to confirm a host's key.
    how.terminal = true;
    how.input_from_null = true;  // what git reads is what we give it, never our standard input
    // Prepared before the fork: the child only changes directory, or reports why not.
    const std::string where = directory.string();
    const std::string refusal = "pelk: cannot enter " + where + "\n";
    if (!where.empty()) {
        how.child_setup = [&] {
            if (::chdir(where.c_str()) != 0) {
                [[maybe_unused]] const auto written = ::write(2, refusal.data(), refusal.size());
                ::_exit(126);
            }
        };
    }
    process_result result;
    const auto append = [](std::string& to) {
        return [&to](std::span<const std::byte> bytes) {
            to.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        };
    };
    result.status = core::process::run_io(program->string(), std::move(argv), input, append(result.out),
                                          append(result.err), how);
    return result;
}

// An exclusive lock on "<checkout>.lock" for the whole fetch of one checkout: two pelk
// processes would otherwise share the bundle file and remove each other's half-made clone.
class checkout_lock {
public:
    explicit checkout_lock(const fs::path& directory) {
        const fs::path path = directory.string() + ".lock";
        fs::create_directories(path.parent_path());
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                ::close(fd_);
                throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
            }
        }
    }
    ~checkout_lock() { ::close(fd_); }
    checkout_lock(const checkout_lock&) = delete;
    checkout_lock& operator=(const checkout_lock&) = delete;

private:
    int fd_ = -1;
};

// A fresh checkout's objects, straight from the bundle's pack: git indexes it and checks
// that it holds every object its commits and trees name (so the refs can't point at
// missing history), then the refs are set in one transaction. This spares `git fetch`'s
// second walk over all the objects, the larger part of a first fetch's local work.
void store_fresh(const fs::path& bundle, const std::vector<web::git_ref>& wanted, const fs::path& directory,
                 const std::string& description) {
    std::ifstream in(bundle, std::ios::binary);
    for (std::string line; std::getline(in, line) && !line.empty();) {
    }
    if (!in) throw runtime_exception("Couldn't {}: {} ends in its header", description, bundle.string());
    const auto pack = [&](std::span<std::byte> buffer) -> std::size_t {
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        return static_cast<std::size_t>(in.gcount());
    };
    const auto failed = [&](const process_result& result) {
        if (result.status != 0) {
            throw runtime_exception("Couldn't {}: {}", description, web::git_remote::trimmed(result.err));
        }
    };
    failed(run_git({"index-pack", "--stdin", "--check-self-contained-and-connected"}, directory, {}, pack));

    std::string updates;
    for (const auto& ref : wanted) {
        if (ref.name.starts_with("refs/heads/")) {
            updates += "update refs/remotes/origin/" + ref.name.substr(11) + " " + ref.oid + "\n";
        } else if (ref.name.starts_with("refs/tags/")) {
            updates += "update " + ref.name + " " + ref.oid + "\n";
        }
    }
    std::size_t sent = 0;
    const auto lines = [&](std::span<std::byte> buffer) {
        const std::size_t count = std::min(buffer.size(), updates.size() - sent);
        std::memcpy(buffer.data(), updates.data() + sent, count);
        sent += count;
        return count;
    };
    failed(run_git({"update-ref", "--stdin"}, directory, {}, lines));
}

// The checkout's origin for an address: without credentials, its scheme as git takes it.
std::string origin_of(const std::string& address) {
    return web::repository_address::for_git(web::repository_address::without_credentials(address));
}

}  // namespace

std::string fetcher::shown_address(const std::string& address) {
    // An address with a scheme: the reading that the web client connects by.
    if (address.find("://") != std::string::npos) return networking::protocol::http::detail::without_userinfo(address);
    // git takes "[user@]host:path" where a ':' comes before any '/', and ssh takes the host
    // after the last '@' of "user@host"; any other text is a path, "@" and all.
    const std::size_t colon = address.find(':');
    if (colon == std::string::npos || address.find('/') < colon) return address;
    // "alice:pw@host:r" reads as the host "alice": what was typed as a password is not
    // shown as a path.
    if (address.find('@', colon) != std::string::npos) return networking::protocol::http::detail::hidden_address(address);
    const std::size_t at = address.rfind('@', colon);
    return at == std::string::npos ? address : address.substr(at + 1);
}

std::string fetcher::at(const std::string& revision) { return revision.empty() ? std::string() : " at " + revision; }

void fetcher::git(const std::vector<std::string>& arguments, const fs::path& directory, const std::string& description,
                  const std::vector<std::pair<std::string, std::string>>& environment) {
    auto variables = environment;
    variables.emplace_back("GIT_TERMINAL_PROMPT", "0");
    const auto result = run_git(arguments, directory, variables);
    if (result.status == 0) return;
    const std::string said = web::git_remote::trimmed(result.err);
    if (!said.empty()) throw runtime_exception("Couldn't {}: {}", description, said);
    throw runtime_exception("Couldn't {}: git {} ended with exit status {} and said nothing", description,
                            arguments.empty() ? std::string() : arguments.front(), result.status);
}

std::optional<std::string> fetcher::quiet(const std::vector<std::string>& arguments, const fs::path& directory) {
    const auto result = run_git(arguments, directory, {});
    if (result.status != 0) return std::nullopt;
    return web::git_remote::trimmed(result.out);
}

std::optional<std::string> fetcher::resolve(const fs::path& directory, const std::string& revision) {
    std::vector<std::string> candidates;
    if (revision.empty()) {
        candidates = {"origin/HEAD", "HEAD"};
    } else if (web::git_remote::is_object_id(revision)) {
        // Only as a commit: a branch named like a commit id must not stand in for it.
        candidates = {revision};
    } else {
        candidates = {"origin/" + revision, revision};
    }
    for (const auto& candidate : candidates) {
        const auto commit = quiet({"rev-parse", "--verify", "--quiet", candidate + "^{commit}"}, directory);
        if (commit && !commit->empty()) return commit;
    }
    return std::nullopt;
}

void fetcher::download(const std::string& repository, const fs::path& directory, const std::string& description) {
    const fs::path bundle = fs::absolute(directory) / ".git" / "pelk-fetch.bundle";
    {
        // What a fetch that was killed left: never read again, whatever this one needs.
        std::error_code ignored;
        fs::remove(bundle, ignored);
    }
    std::map<std::string, std::string> local;
    const std::string listed =
        quiet({"for-each-ref", "--format=%(objectname) %(refname)", "refs/remotes/origin", "refs/tags"}, directory)
            .value_or("");
    for (std::size_t start = 0; start < listed.size();) {
        const auto end = std::min(listed.find('\n', start), listed.size());
        const std::string line = listed.substr(start, end - start);
        if (const auto space = line.find(' '); space != std::string::npos) {
            local[line.substr(space + 1)] = line.substr(0, space);
        }
        start = end + 1;
    }

    web::git_remote remote;
    remote.url = repository;
    const std::string address = remote.without_userinfo(repository);
    remote.base = address;
    while (!remote.base.empty() && remote.base.back() == '/') remote.base.pop_back();
    remote.service_url = remote.base;

    std::vector<web::git_ref> refs;
    try {
        refs = remote.refs();
    } catch (const std::exception& e) {
        const failure_message message = failure_message_of(e);
        throw runtime_exception("Couldn't {}: {}", description, message.marked());
    }
    std::string head_target;
    std::vector<web::git_ref> wanted;
    for (const auto& ref : refs) {
        if (ref.name == "HEAD") {
            head_target = ref.target;
            continue;
        }
        const std::string local_name =
            ref.name.starts_with("refs/heads/") ? "refs/remotes/origin/" + ref.name.substr(11) : ref.name;
        const auto found = local.find(local_name);
        if (found == local.end() || found->second != ref.oid) wanted.push_back(ref);
    }
    if (!wanted.empty()) {
        std::set<std::string> haves;
        for (const auto& [name, id] : local) {
            if (name.starts_with("refs/remotes/origin/") && name != "refs/remotes/origin/HEAD") haves.insert(id);
        }
        struct remove_bundle {
            fs::path path;
            ~remove_bundle() {
                std::error_code ignored;
                fs::remove(path, ignored);
            }
        } removed{bundle};
        try {
            remote.bundle(bundle, wanted, std::vector<std::string>(haves.begin(), haves.end()));
        } catch (const std::exception& e) {
            const failure_message message = failure_message_of(e);
            throw runtime_exception("Couldn't {}: {}", description, message.marked());
        }
        if (haves.empty()) {
            store_fresh(bundle, wanted, directory, description);
        } else {
            git({"fetch", "--quiet", bundle.string(), "+refs/heads/*:refs/remotes/origin/*",
                 "+refs/tags/*:refs/tags/*"},
                directory, description, {{"GIT_ALLOW_PROTOCOL", "file"}});
        }
    }
    if (head_target.starts_with("refs/heads/")) {
        git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/" + head_target.substr(11)}, directory,
            description);
    }
}

void fetcher::clone(const std::string& repository, const fs::path& directory, const std::string& name) {
    const std::string description = "fetch " + name;
    // Made beside its final name and moved there once complete: a clone cut short, even by
    // SIGKILL, never passes for a checkout. One left by such a run is begun again.
    const fs::path partial = directory.string() + ".partial";
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    try {
        // git is given every address with its scheme in lower case: it names the program it
        // runs for a scheme after the scheme as written.
        const std::string origin = origin_of(repository);
        if (!web::git_remote::speaks(repository)) {
            const std::string address = web::repository_address::for_git(repository);
            // "--": an address beginning with "-" is an address, not an option.
            git({"clone", "--quiet", "--", address, partial.string()}, {}, description);
            if (origin != address) git({"config", "remote.origin.url", origin}, partial, description);
        } else {
            git({"init", "--quiet", partial.string()}, {}, description);
            // The origin (with the usual fetch refspec) holds no user information, which may
            // be a token: .git/config is readable by others.
            git({"remote", "add", "--", "origin", origin}, partial, description);
            download(repository, partial, description);
        }
        fs::rename(partial, directory);
    } catch (...) {
        fs::remove_all(partial, ignored);
        throw;
    }
}

void fetcher::update(const std::string& repository, const fs::path& directory, const std::string& name) {
    const std::string description = "update " + name;
    if (web::git_remote::speaks(repository)) {
        download(repository, directory, description);
    } else {
        // Every branch and tag where upstream has it now, as the bundle road takes them: a
        // tag moved upstream (retagged, pushed with force) is taken like a moved branch, since
        // what was pinned is the lock's to keep, not the checkout's tags. Not --quiet, which
        // would keep back git's reason for a ref it can't update.
        git({"fetch", "origin", "+refs/heads/*:refs/remotes/origin/*", "+refs/tags/*:refs/tags/*"}, directory,
            description);
    }
}

fs::path fetcher::fetch(const dependency_descriptor& dependency, const std::string& requester) {
    const std::string& name = dependency.name;
    if (const std::string why = web::repository_address::refusal(dependency.repository); !why.empty()) {
        throw runtime_exception("Couldn't fetch {}: the repository address {} can't be used: {}", name,
                                networking::protocol::http::detail::hidden_address(dependency.repository), why);
    }
    if (const std::string why = web::repository_address::revision_refusal(dependency.revision); !why.empty()) {
        throw runtime_exception("Couldn't fetch {}: the revision '{}' can't be used: {}", name,
                                core::text::printable(dependency.revision), why);
    }
    if (const auto known = checkouts.find(name); known != checkouts.end()) {
        const auto& [first, first_requester] = known->second;
        if (first.repository == dependency.repository && first.revision == dependency.revision) {
            return workspace_.source_directory(name);
        }
        throw runtime_exception(
            "{} asks for {} from {}{}, but {} asks for it from {}{}. A workspace builds one copy of each dependency: "
            "make them agree",
            requester, name, shown_address(dependency.repository), at(dependency.revision), first_requester,
            shown_address(first.repository), at(first.revision));
    }
    checkouts.emplace(name, std::pair{dependency, requester});

    const fs::path directory = workspace_.source_directory(name);
    const std::string shown = shown_address(dependency.repository);
    // What clone gave the checkout's origin: never a password, nor a user name pelk sends.
    const std::string origin_address = origin_of(dependency.repository);
    checkout_lock held(directory);

    const locked* pin = nullptr;
    for (const auto& entry : locks.entries) {
        if (entry.name == name) {
            pin = &entry;
            break;
        }
    }
    // The lock holds the address without user information (a lock written before may
    // still have some): the manifest, or git's credential helpers, give it when needed.
    const bool pinned = pin && shown_address(pin->repository) == shown && pin->revision == dependency.revision &&
                        !pin->commit.empty();

    const auto record = [&](const std::string& commit) {
        checked_out.insert(name);
        locks.insert_or_assign({name, shown, dependency.revision, commit, "", ""});
        return directory;
    };
    // Pinned and already there, as the checkout's own files say: no git to start at all.
    if (pinned) {
        const auto files = checkout_files::read(directory);
        if (files && web::repository_address::for_git(files->origin) == origin_address && files->head == pin->commit) {
            return record(files->head);
        }
    }

    std::error_code error;
    std::string head;  // HEAD's commit in an existing checkout; empty when unknown
    if (fs::exists(directory, error)) {
        // Only a repository of its own is pelk's to replace; anything else may hold the
        // user's work. One git answers for the working tree's top and HEAD; a second one
        // only when that fails (no repository, or no commit checked out yet).
        std::optional<std::string> top;
        if (const auto answer = quiet({"rev-parse", "--show-toplevel", "HEAD"}, directory)) {
            if (const auto newline = answer->find('\n'); newline != std::string::npos) {
                top = answer->substr(0, newline);
                head = answer->substr(newline + 1);
            }
        } else {
            top = quiet({"rev-parse", "--show-toplevel"}, directory);
        }
        if (!top) {
            if (!core::process::which("git")) throw runtime_exception("Couldn't fetch {}: pelk: 'git' was not found", name);
            throw runtime_exception("{} is not a checkout pelk can update: move it away", directory.string());
        }
        if (fs::weakly_canonical(*top, error) != fs::weakly_canonical(directory, error)) {
            throw runtime_exception("{} is not a checkout pelk can update: move it away", directory.string());
        }
        const std::string origin = quiet({"config", "--get", "remote.origin.url"}, directory).value_or("");
        // An origin an earlier pelk wrote with the scheme as typed is the same origin.
        if (web::repository_address::for_git(origin) != origin_address) {
            journal::emit_if(journal_level::info, "{} moved to {}; fetching it again", name, shown);
            fs::remove_all(directory);
            head.clear();
        }
    }

    // Updates the checkout; a tag of the revision's name that upstream moved since the
    // checkout last saw it is said to have moved (tags are meant to stay put).
    const auto updated = [&] {
        const auto tagged = [&] {
            if (dependency.revision.empty()) return std::string();
            return quiet({"rev-parse", "--verify", "--quiet", "refs/tags/" + dependency.revision + "^{commit}"},
                         directory)
                .value_or("");
        };
        const std::string before = tagged();
        journal::emit_if(journal_level::info, "Updating {}", name);
        update(dependency.repository, directory, name);
        const std::string after = tagged();
        if (!before.empty() && !after.empty() && before != after) {
            journal::emit_if(journal_level::warn,
                             "The tag {} of {} moved upstream (from {} to {}): the commit it names now is taken",
                             dependency.revision, name, before.substr(0, 12), after.substr(0, 12));
        }
    };
    std::optional<std::string> commit;
    const bool cloned = !fs::exists(directory, error);
    if (!cloned) {
        if (pinned && head == pin->commit) {
            // Already there: nothing to resolve, fetch or check out.
            commit = head;
        } else if (pinned) {
            commit = resolve(directory, pin->commit);
        } else {
            updated();
            commit = resolve(directory, dependency.revision);
        }
    } else {
        journal::emit_if(journal_level::info, "Fetching {} from {}", name, shown);
        fs::create_directories(directory.parent_path());
        clone(dependency.repository, directory, name);
        commit = resolve(directory, pinned ? pin->commit : dependency.revision);
    }
    const std::string& target = pinned ? pin->commit : dependency.revision;
    if (!commit) {
        updated();
        commit = resolve(directory, target);
        if (!commit && pinned) {
            // The revision moved upstream, and nothing there holds the pinned commit now.
            throw runtime_exception(
                "{} no longer has the commit {} that the lock pins for {}{}: its revision moved upstream. `pelk "
                "dependency update {}` pins the commit it names now",
                shown, target, name, at(dependency.revision), name);
        }
        if (!commit) throw runtime_exception("{} has no revision '{}' (asked for by {})", shown, target, requester);
    }
    // A clone by git has checked out the default branch; one through a bundle has no HEAD yet.
    if (head.empty() && !(cloned && web::git_remote::speaks(dependency.repository))) {
        head = quiet({"rev-parse", "--verify", "--quiet", "HEAD"}, directory).value_or("");
    }
    if (head != *commit) {
        git({"checkout", "--quiet", "--detach", *commit}, directory, "check out " + name);
        if (quiet({"rev-parse", "HEAD"}, directory).value_or("") != *commit) {
            throw runtime_exception("Couldn't check out {}: HEAD is not at {}", name, *commit);
        }
    }
    return record(*commit);
}

}  // namespace ze::pm
