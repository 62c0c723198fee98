// Packages of the index: one version per package and round, chosen greedily with the
// constraints known when the package is first met; a later constraint that excludes the
// choice restarts the round. The chosen version is fetched as the git dependency it was
// published from and pinned with its version and index.
#include <algorithm>
#include <exception>

#include "core/compiler/inlining_warnings.hpp"
#include "core/log/journal.hpp"
#include "core/text/printable.hpp"
#include "ze/pm/fetcher.hpp"
#include "ze/pm/index/client.hpp"
#include "ze/pm/model/package_name.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/version_constraint.hpp"
#include "ze/pm/packages/package_config_manager.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::pm {

namespace {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;
using core::text::printable;

runtime_exception locked_elsewhere(const std::string& requester, const dependency_descriptor& dependency,
                                   const std::string& version) {
    return runtime_exception("{} needs {}, but {} is locked: run `pelk fetch` to resolve the dependencies again",
                             requester, dependency.specification(), version);
}

// A pin must name one commit for good: a branch or a short id would move under the lock.
bool full_commit(const std::string& commit) {
    return (commit.size() == 40 || commit.size() == 64) &&
           std::all_of(commit.begin(), commit.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "" : ", ") + printable(text);
    return out;
}

}  // namespace

std::optional<fs::path> fetcher::fetch_indexed(const dependency_descriptor& dependency, const std::string& requester) {
    const std::string& name = dependency.name;
    std::vector<requirement>& recorded = constraints[name];
    const requirement here{dependency.constraint, requester};
    if (std::find(recorded.begin(), recorded.end(), here) == recorded.end()) recorded.push_back(here);

    if (const auto held = choices.find(name); held != choices.end()) {
        if (!held->second) return std::nullopt;
        if (version_constraint::satisfies(held->second->version, dependency)) return workspace_.source_directory(name);
        if (consult_index && !index_unreachable) throw restart{constraints};
        throw locked_elsewhere(requester, dependency, held->second->version);
    }

    const std::optional<chosen> choice = choose(dependency, requester);
    choices.emplace(name, choice);
    if (!choice) return std::nullopt;

    const fs::path directory =
        fetch(dependency_descriptor(name, dependency.constraint, choice->repository, choice->commit), requester);
    // The pin is the commit the checkout holds, as the git fetch recorded it.
    std::string commit = choice->commit;
    for (const locked& entry : locks.entries) {
        if (entry.name == name) {
            commit = entry.commit;
            break;
        }
    }
    locks.insert_or_assign(
        {name, shown_address(choice->repository), choice->commit, commit, choice->version,
         shown_address(choice->index)});
    return directory;
}

std::optional<fetcher::chosen> fetcher::choose(const dependency_descriptor& dependency, const std::string& requester) {
    const std::string& name = dependency.name;
    // The index as messages and the lock (which is committed) show it: never a password.
    const std::string shown = shown_address(index);
    const locked* pin = nullptr;
    for (const locked& entry : locks.entries) {
        if (entry.name == name) {
            if (!entry.version.empty()) pin = &entry;
            break;
        }
    }
    const auto from_lock = [&]() -> std::optional<chosen> {
        if (pin == nullptr) return std::nullopt;
        if (!accepted(name, pin->version)) throw locked_elsewhere(requester, dependency, pin->version);
        return chosen{pin->version, pin->repository, pin->commit, pin->index};
    };

    const std::string indexed = dependency.indexed_name();
    if (!consult_index || index_unreachable || !package_name::valid(indexed)) return from_lock();

    std::optional<index::index_package> package;
    try {
        package = index::client(index).package(indexed);
    } catch (const std::exception& failure) {
        index_unreachable = true;
        journal::emit_if(journal_level::warn,
                         "{}. Dependencies the lock file does not pin are left to the sysroot (PELK_INDEX=off silences "
                         "this)",
                         std::string(failure.what()));
        return from_lock();
    }

    // Pins recorded by an older pelk may hold user information: compare the addresses
    // without it.
    const bool pinned_here = pin != nullptr && shown_address(pin->index) == shown;
    const bool pin_holds = pinned_here && accepted(name, pin->version);
    const auto gone = [&] {
        return runtime_exception(
            "{} {} is no longer on {}: it was unpublished or removed. Pin another version with `pelk dependency "
            "update {}`, or drop the dependency",
            name, pin->version, shown, name);
    };
    if (!package) {
        if (pin_holds) throw gone();
        absent(name, requester);
        return std::nullopt;
    }

    const auto listed = [&](const std::vector<index::index_version>& versions, const std::string& version) {
        return std::any_of(versions.begin(), versions.end(),
                           [&](const index::index_version& v) { return v.version == version; });
    };
    if (pin_holds && !listed(package->versions, pin->version) && !listed(package->yanked, pin->version)) throw gone();

    // A yanked version stays while the lock keeps it; nothing newer displaces it.
    const index::index_version* candidate = nullptr;
    bool kept_yanked = false;
    if (pin_holds) {
        for (const index::index_version& entry : package->yanked) {
            if (entry.version != pin->version || entry.repository.empty()) continue;
            journal::emit_if(journal_level::warn,
                             "{} {} is yanked on {}: the lock keeps it. `pelk dependency update {}` moves to a version "
                             "that is not",
                             name, printable(entry.version), shown, name);
            candidate = &entry;
            kept_yanked = true;
        }
    }
    std::vector<std::string> native_only;
    for (const index::index_version& entry : package->versions) {
        if (kept_yanked) break;
        if (!accepted(name, entry.version)) continue;
        if (entry.repository.empty()) {
            native_only.push_back(entry.version);
            continue;
        }
        if (pin != nullptr && entry.version == pin->version) {
            candidate = &entry;
            break;
        }
        // Equal versions keep the one the index lists first.
        if (candidate == nullptr || version_constraint::compare(entry.version, candidate->version) == 1) {
            candidate = &entry;
        }
    }

    if (candidate == nullptr) {
        std::vector<std::string> published;
        for (const index::index_version& entry : package->versions) published.push_back(entry.version);
        const std::string published_list = published.empty() ? std::string("none") : joined(published);
        if (native_only.empty()) {
            throw runtime_exception("No version of {} in {} suits everybody:{}\n  published: {}", name, shown,
                                    core::text::verbatim{wanted(name)}, published_list);
        }
        throw runtime_exception(
            "No version of {} in {} suits everybody with a source to build:{}\n  published: {}\n  only as deb, rpm "
            "and pacman packages: {}. Install one with the system's package manager, and {} is found in the sysroot",
            name, shown, core::text::verbatim{wanted(name)}, published_list, joined(native_only), name);
    }
    if (!full_commit(candidate->commit)) {
        throw runtime_exception("{} gives {} {} no full commit", shown, name, printable(candidate->version));
    }
    if (pinned_here && pin->version == candidate->version && pin->commit != candidate->commit) {
        throw runtime_exception(
            "{} {} is locked at commit {}, but {} now says it is {}. A published version never changes: do not trust "
            "this index, or delete the entry from {} if the change is expected",
            name, candidate->version, pin->commit, shown, candidate->commit, workspace_.lock_file().string());
    }

    if (!package->deprecated.empty()) {
        journal::emit_if(journal_level::warn, "{} is deprecated on {}: {}", name, shown, printable(package->deprecated));
    }
    if (!candidate->deprecated.empty()) {
        journal::emit_if(journal_level::warn, "{} {} is deprecated on {}: {}", name, printable(candidate->version), shown,
                         printable(candidate->deprecated));
    }
    journal::emit_if(journal_level::info, "{} {} from {}", name, printable(candidate->version), shown);
    return chosen{candidate->version, candidate->repository, candidate->commit, index};
}

bool fetcher::accepted(const std::string& name, const std::string& version) const {
    const auto found = constraints.find(name);
    if (found == constraints.end()) return true;
    return std::all_of(found->second.begin(), found->second.end(), [&](const requirement& r) {
        return version_constraint::satisfies(version, dependency_descriptor(name, r.constraint, "", ""));
    });
}

std::string fetcher::wanted(const std::string& name) const {
    std::string out;
    for (const requirement& r : constraints.at(name)) {
        // One line each: the names and constraints (from manifests) are shown, never obeyed.
        out += "\n  " + printable(r.requester) + " needs " + printable(name) +
               (r.constraint.empty() ? " (any version)" : " " + printable(r.constraint));
    }
    return out;
}

void fetcher::absent(const std::string& name, const std::string& requester) const {
    try {
        package_config_manager::module_version(name, {});
        return;
    } catch (const std::exception&) {
    }
    const bool anonymous = index::client(index).token_if_readable().empty();
    journal::emit_if(journal_level::warn,
                     "{} needs {}, which {} does not have and pkg-config does not find: it has to be in the sysroot.{}",
                     requester, name, shown_address(index), anonymous ? " If it is a private package, log in first (pelk login)" : "");
}

}  // namespace ze::pm
