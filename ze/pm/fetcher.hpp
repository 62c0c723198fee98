#pragma once
// The dependency fetcher that a project-manager session owns, and the lock file it keeps.
// A dependency that names a git repository becomes a checkout in the workspace's sources
// directory, pinned in the lock file: http(s) addresses through pelk's own smart-HTTP
// client and a bundle, others through `git clone` and `git fetch`. A package of the index
// gets one version per resolution round, chosen greedily against every constraint seen so
// far, and is then fetched as the git dependency its version was published from. The
// operations are virtual so a session (or a test) can put a fetcher of its own behind the
// graph.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ze/pm/dependency_descriptor.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace ze::pm {

class fetcher {
public:
    // One entry of the lock file.
    struct locked {
        std::string name;        // plain name, without scope
        std::string repository;
        std::string revision;
        std::string commit;
        std::string version;     // pinned version of an index package; empty for a git dependency
        std::string index;       // address of the index the version was resolved from

        bool operator==(const locked&) const = default;
    };

    // One recorded requirement on a package of the index.
    struct requirement {
        std::string constraint;  // normalised; empty for any version
        std::string requester;

        bool operator==(const requirement&) const = default;
    };
    // The requirements per package (plain name), in recording order.
    using constraint_map = std::map<std::string, std::vector<requirement>>;

    // The version of a package of the index chosen in a round.
    struct chosen {
        std::string version;
        std::string repository;
        std::string commit;
        std::string index;  // where the version came from; the lock entry's for a choice of the lock alone

        bool operator==(const chosen&) const = default;
    };

    // Thrown while the `fetch` command resolves, when a requirement excludes a version that
    // was already chosen; deliberately not a std::exception, so that handlers of ordinary
    // failures let it through to the resolution loop. It carries every constraint recorded
    // so far, so the next round's first choice already sees them all.
    struct restart {
        constraint_map constraints;
    };

    explicit fetcher(ze::pm::workspace workspace);
    virtual ~fetcher();

    fetcher(const fetcher&) = delete;
    fetcher& operator=(const fetcher&) = delete;

    // The checkout directory of a dependency that names a repository, asked for by the
    // project named requester.
    virtual std::filesystem::path fetch(const dependency_descriptor& dependency, const std::string& requester);

    // The checkout directory of the version chosen for a package of the index, or nothing
    // when the package is left to the system (pkg-config in the sysroot).
    virtual std::optional<std::filesystem::path> fetch_indexed(const dependency_descriptor& dependency,
                                                               const std::string& requester);

    // Resolution against the index. `choose` runs once per package and round: the pin of
    // the lock while every constraint accepts it, else the highest accepted version
    // published with a source; the index is asked only while consult_index holds and it
    // answers.
    std::optional<chosen> choose(const dependency_descriptor& dependency, const std::string& requester);
    // Every constraint recorded for the package accepts the version.
    bool accepted(const std::string& name, const std::string& version) const;
    // The recorded constraints of the package, one "\n  REQUESTER needs NAME ..." each.
    std::string wanted(const std::string& name) const;
    // Warns that neither the index nor pkg-config knows the package.
    void absent(const std::string& name, const std::string& requester) const;

    // The lock entries in insertion order.
    struct lock_file {
        std::vector<locked> entries;

        // Replaces the first entry of the same name, else appends the entry.
        void insert_or_assign(locked entry);

        // Readers that only want the entries (the dependency editor) take the list itself.
        operator std::vector<locked>() const { return entries; }
    };

    // The entries of a lock file in file order, duplicates included; a missing file gives
    // none, one that is not JSON throws runtime_exception "PATH: REASON".
    static lock_file lock_read(const std::filesystem::path& path);
    // Writes {"schema": 2, "dependencies": [...]} with the entries sorted by name and their
    // addresses without passwords, by atomic replacement unless the file already holds
    // exactly that text.
    static void lock_write(const std::filesystem::path& path, lock_file list);

    const ze::pm::workspace& workspace() const { return workspace_; }

    // The git side. Descriptions name the step in failures: "Couldn't {description}: ...".
    // Creates the checkout.
    static void clone(const std::string& repository, const std::filesystem::path& directory, const std::string& name);
    // Brings the remote-tracking branches and tags of a checkout up to date.
    static void update(const std::string& repository, const std::filesystem::path& directory, const std::string& name);
    // The smart-HTTP update: the missing objects through a bundle.
    static void download(const std::string& repository, const std::filesystem::path& directory,
                         const std::string& description);
    // The commit a branch, tag or commit id names in the checkout; an empty revision names
    // the remote's default branch.
    static std::optional<std::string> resolve(const std::filesystem::path& directory, const std::string& revision);
    // Runs git in the checkout (empty: no working directory); throws when it fails.
    static void git(const std::vector<std::string>& arguments, const std::filesystem::path& directory,
                    const std::string& description,
                    const std::vector<std::pair<std::string, std::string>>& environment = {});
    // git's output without trailing blanks, or nothing when it fails.
    static std::optional<std::string> quiet(const std::vector<std::string>& arguments,
                                            const std::filesystem::path& directory);
    // " at REVISION", or nothing for an empty revision.
    static std::string at(const std::string& revision);
    // The address as messages, the journal, the lock file and JSON show it: without any
    // user information (a user name may be a token), naming the host that is connected to.
    // An address with a scheme is read as the web client reads it; "[user@]host:path" as
    // git and ssh read it; a path is shown as it is.
    static std::string shown_address(const std::string& address);

    // The lock entries of the session: read from the lock file when the session opens.
    lock_file locks;
    // Names of the dependencies checked out during the session.
    std::set<std::string> checked_out;
    // Each checkout asked for in the session: the dependency as first asked for, and by whom.
    std::map<std::string, std::pair<dependency_descriptor, std::string>> checkouts;

    // The round's index address; empty outside the resolution rounds of `fetch`.
    std::string index;
    // The index may be asked (only in the resolution rounds, with an address).
    bool consult_index = false;
    // A request to the index failed in this round: from then on the lock alone decides.
    bool index_unreachable = false;
    // Requirements gathered in this round and carried in from the earlier ones.
    constraint_map constraints;
    // The choice of this round per package; an empty one leaves it to the system.
    std::map<std::string, std::optional<chosen>> choices;

private:
    ze::pm::workspace workspace_;
};

}  // namespace ze::pm
