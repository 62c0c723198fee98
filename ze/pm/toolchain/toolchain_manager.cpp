/*
 * Finds toolchain manifests below a list of directories, turns them into descriptors and keeps the
 * usable ones in one process-wide registry. autoscan drives the work: discover lists the
 * manifests, evaluate loads a JSON file or builds and reads a toolchain.cpp, then find and valid
 * decide whether the result joins the registry. Registry order is priority, set by the order of
 * the directories and then by sorted path. required and select read that registry, so a scan has
 * to come first; with an empty registry both throw.
 */
#include "ze/pm/toolchain_manager.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "ze/pm/descriptor_plugin.hpp"
#include "ze/pm/descriptor_sandbox.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
// Links are followed, so a link to a directory counts.
bool directory_exists(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error) && !error;
}

// Whether the manifest at that entry is one to read: a regular file (or a link to one)
// named toolchain.cpp, or toolchain.json without a toolchain.cpp of any kind beside it.
bool is_manifest(const fs::directory_entry& entry) {
    const fs::path name = entry.path().filename();
    if (name != "toolchain.cpp" && name != "toolchain.json") return false;
    std::error_code error;
    if (!entry.is_regular_file(error) || error) return false;
    if (name == "toolchain.cpp") return true;
    // symlink_status doesn't follow links, so even a dangling link or a directory named
    // toolchain.cpp hides the JSON beside it.
    const fs::file_status beside = fs::symlink_status(entry.path().parent_path() / "toolchain.cpp", error);
    return !fs::exists(beside);
}

// Whether the path names anything; absence is an answer, other failures are errors.
bool present(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // status reports an error for a missing path too, so the two codes for absence are let
    // through. A path below a regular file, such as file/sub, gives not_a_directory and so counts
    // as absent.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        throw fs::filesystem_error("cannot inspect the toolchain's directory", fs::path(path), error);
    }
    return fs::exists(status);
}

toolchain_descriptor evaluate(const fs::path& manifest, const fs::path& descriptor_directory) {
    if (manifest.filename() != "toolchain.cpp") return toolchain_manager::load_toolchain_json(manifest);
    // The lambda gets the path of the built plug-in and turns what the sandbox extracts from it
    // into a descriptor, so both kinds of manifest end in toolchain_descriptor_from_json.
    return descriptor_sandbox::from_source(
        descriptor_plugin::kind::toolchain, manifest, descriptor_directory, workspace::plugin_stem("toolchain", manifest),
        [](const fs::path& plugin) { return toolchain_descriptor_from_json(descriptor_sandbox::extract("toolchain", plugin)); });
}

}  // namespace

// Built on first use and shared by all callers. Adding to it can invalidate iterators that find
// returned earlier.
toolchain_manager::registry& toolchain_manager::toolchains() {
    static registry toolchains;
    return toolchains;
}

std::vector<fs::path> toolchain_manager::discover(const std::vector<fs::path>& directories) {
    std::vector<fs::path> manifests;
    for (const auto& directory : directories) {
        if (!directory_exists(directory)) continue;
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(directory, fs::directory_options::skip_permission_denied)) {
            if (is_manifest(entry)) found.push_back(entry.path());
        }
        // Directory iteration has no specified order; sorting makes it repeatable which of two
        // manifests with the same name wins. Sorting inside the loop keeps an earlier directory's
        // manifests ahead of a later one's.
        std::sort(found.begin(), found.end());
        manifests.insert(manifests.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return manifests;
}

toolchain_descriptor toolchain_manager::load_toolchain_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw runtime_exception("Couldn't open toolchain {}", path.string());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return toolchain_descriptor_from_json(parse_json(text));
}

void toolchain_manager::autoscan(const fs::path& descriptor_directory, const std::vector<fs::path>& directories) {
    // This runs outside the try below, so a failure while walking a directory ends the scan,
    // whereas a bad manifest costs only itself.
    const std::vector<fs::path> manifests = discover(directories);
    for (const auto& manifest : manifests) {
        try {
            toolchain_descriptor toolchain = evaluate(manifest, descriptor_directory);
            // A taken name is dropped without a message and before the usability check. An
            // unusable toolchain isn't registered, so its name stays free for a later manifest.
            if (find(toolchain.name) != toolchains().end()) continue;
            if (valid(toolchain)) {
                toolchains().push_back(std::move(toolchain));
            } else {
                journal::emit_if(journal_level::debug, "Skipping toolchain {} from {}: not usable here", toolchain.name,
                                 manifest.string());
            }
        } catch (const std::exception& error) {
            journal::emit_if(journal_level::warn, "Skipping toolchain {}: {}", manifest.string(),
                             std::string(error.what()));
        }
    }
}

// An empty linker is accepted, an empty compiler isn't, and the archiver isn't looked at. present
// may throw, which autoscan turns into a warning.
bool toolchain_manager::valid(const toolchain_descriptor& toolchain) {
    if (toolchain.name.empty()) return false;
    if (toolchain.compiler_executable.empty() || !core::process::which(toolchain.compiler_executable)) return false;
    if (!toolchain.linker_executable.empty() && !core::process::which(toolchain.linker_executable)) return false;
    for (const auto& directory : toolchain.link_directories) {
        if (!present(directory)) return false;
    }
    for (const auto& directory : toolchain.include_directories) {
        if (!present(directory)) return false;
    }
    return true;
}

toolchain_manager::registry::iterator toolchain_manager::find(const std::string& name) {
    registry& all = toolchains();
    return std::find_if(all.begin(), all.end(), [&](const toolchain_descriptor& each) { return each.name == name; });
}

toolchain_descriptor toolchain_manager::required(const std::string& name) {
    if (auto found = find(name); found != toolchains().end()) return *found;
    std::string names;
    for (const auto& each : toolchains()) {
        if (!names.empty()) names += ", ";
        names += each.name;
    }
    if (names.empty()) names = "none";
    throw runtime_exception("Toolchain '{}' is not available here. Usable toolchains: {}", name, names);
}

// A registered name wins without a look at its language. Otherwise the first toolchain of the
// target's language is taken, and the debug message is written only if a name was asked for and a
// substitute exists.
toolchain_descriptor toolchain_manager::select(const target_descriptor& target) {
    if (!target.toolchain.empty()) {
        if (auto found = find(target.toolchain); found != toolchains().end()) return *found;
    }
    const registry& all = toolchains();
    auto chosen = std::find_if(all.begin(), all.end(),
                               [&](const toolchain_descriptor& each) { return each.language == target.language; });
    if (chosen == all.end()) {
        throw runtime_exception("Couldn't find a compatible toolchain to target {} with language {}", target.name,
                                target.language);
    }
    if (!target.toolchain.empty()) {
        journal::emit_if(journal_level::debug, "Toolchain {} is not available, building {} with {}", target.toolchain,
                         target.name, chosen->name);
    }
    return *chosen;
}

}  // namespace ze::pm
