// The names of a fetched package's libraries: none may be one that the system's link
// editor or loader finds, checked before the package goes into the workspace sysroot,
// an install prefix or a package.
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/log/journal.hpp"
#include "core/process/interruption.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/archive_package_manager.hpp"
#include "ze/pm/packages/elf_object.hpp"
#include "ze/pm/project_manager.hpp"
#include "ze/pm/workspace/system_libraries.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;

// A name the link editor or loader takes the library by, and how to say it leads to the
// system's file.
struct library_name {
    std::string name;
    std::string said;  // followed by the system's file
};

// The names of the library file as the package builds it: its own, its SONAME (what a
// program that links it asks the loader for, and the name ldconfig gives it in the
// loader's directories), and for "lib<name>.so" or "lib<name>.a" both files that
// "-l<name>" takes, so that a link asking for the system's finds this one first.
std::vector<library_name> names_of(const fs::path& artifact) {
    const std::string file = artifact.filename().string();
    std::vector<library_name> names{{file, "which has the name of the system's library "}};
    struct ::stat status {};
    // Read only as the regular file it must be: a FIFO in its place never holds the build up.
    if (::lstat(artifact.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        if (const std::optional<elf_object> object = elf_object::of_file(artifact); object && object->soname()) {
            const std::string soname = fs::path(*object->soname()).filename().string();
            if (!soname.empty() && soname != file) {
                names.push_back({soname, "whose SONAME " + *object->soname() + " is the name of the system's library "});
            }
        }
    }
    for (const std::string suffix : {".so", ".a"}) {
        if (file.size() <= 3 + suffix.size() || !file.starts_with("lib") || !file.ends_with(suffix)) continue;
        const std::string link = file.substr(3, file.size() - 3 - suffix.size());
        for (const std::string each : {".so", ".a"}) {
            if (each != suffix) names.push_back({"lib" + link + each, "whose link name -l" + link + " finds the system's "});
        }
    }
    return names;
}

bool library_type(const std::string& type) { return type == "static-library" || type == "shared-library"; }

}  // namespace

void project_manager::session::fetched_library_check(const node& n, const fs::path& artifact,
                                                     const std::vector<toolchain_descriptor>& toolchains,
                                                     const fs::path& root, const fs::path& into) {
    const target_descriptor& target = n.descriptor.targets.front();
    if (!n.is_fetched || !library_type(target.type) || artifact.empty()) return;

    system_libraries system;
    for (const toolchain_descriptor& toolchain : toolchains) {
        std::vector<std::string> command{toolchain.linker_executable.empty() ? toolchain.compiler_executable
                                                                              : toolchain.linker_executable};
        if (!host_sysroot(toolchain) && !toolchain.sysroot_option_prefix.empty()) {
            command.push_back(toolchain.sysroot_option_prefix + toolchain.sysroot);
        }
        command.insert(command.end(), toolchain.compiler_options.begin(), toolchain.compiler_options.end());
        std::string key;
        for (const std::string& word : command) key += word + '\n';
        auto known = compiler_directories_.find(key);
        if (known == compiler_directories_.end()) {
            known = compiler_directories_.emplace(key, system_libraries::compiler_directories(command)).first;
        }
        system.add(known->second);
        std::vector<fs::path> own;
        for (const std::string& directory : toolchain.link_directories) {
            if (fs::path(directory).is_absolute()) own.emplace_back(directory);
        }
        system.add(own);
    }
    std::vector<fs::path> roots{"/", root};
    for (const toolchain_descriptor& toolchain : toolchains) {
        if (!host_sysroot(toolchain)) roots.push_back(fs::absolute(toolchain.sysroot).lexically_normal());
    }
    for (const fs::path& each : roots) {
        auto known = loader_directories_.find(each);
        if (known == loader_directories_.end()) {
            known = loader_directories_.emplace(each, system_libraries::loader_directories(each)).first;
        }
        system.add(known->second);
    }

    // What pelk's own install database records as this package's, in the prefix the file
    // lies in: the copy an earlier `pelk install` of the same package made, which this one
    // replaces or stands for.
    const auto installed_by_pelk = [&target](const fs::path& file) {
        const fs::path directory = file.parent_path();
        if (directory.filename() != "lib" || !directory.has_parent_path()) return false;
        try {
            const std::optional<installed_package> own = archive_package_manager().query(
                target.name, install_location{"/", directory.parent_path().string()});
            if (!own) return false;
            for (const std::string& recorded : own->files) {
                const fs::path path(recorded);
                if (path.filename() == file.filename() && path.parent_path().filename() == "lib") return true;
            }
        } catch (const core::process::interrupted&) {
            throw;
        } catch (const std::exception&) {
            // A record that can't be read vouches for nothing.
        }
        return false;
    };
    for (const library_name& each : names_of(artifact)) {
        const std::optional<system_libraries::found> found = system.find({each.name}, installed_by_pelk);
        if (!found) continue;
        throw runtime_exception(
            "The fetched package {} would install lib/{} into {}, {}{}: what links or loads the system's library "
            "would take {}'s in its place. A fetched package's libraries take no name that the system's link editor "
            "or loader finds: nothing of {} was installed",
            target.name, artifact.filename().string(), into.string(), each.said, found->file.string(), target.name,
            target.name);
    }
}

std::vector<toolchain_descriptor> project_manager::session::user_toolchains() {
    std::vector<toolchain_descriptor> result;
    // Choosing one may say so for its project: what follows is said for the one it was.
    const std::string speaking = journal_context::project();
    // Copies: choosing a toolchain may grow the graph under the references.
    std::vector<node> nodes;
    for (const node& each : graph.nodes) {
        if (!each.is_fetched && !each.descriptor.targets.empty()) nodes.push_back(each);
    }
    for (const node& each : nodes) {
        try {
            toolchain_descriptor chosen = toolchain(each);
            const bool known = std::any_of(result.begin(), result.end(), [&chosen](const toolchain_descriptor& t) {
                return t.compiler_executable == chosen.compiler_executable &&
                       t.linker_executable == chosen.linker_executable && t.sysroot == chosen.sysroot &&
                       t.compiler_options == chosen.compiler_options && t.link_directories == chosen.link_directories;
            });
            if (!known) result.push_back(std::move(chosen));
        } catch (const core::process::interrupted&) {
            throw;
        } catch (const std::exception& e) {
            // Its own build says why; the projects that do have one are checked.
            journal::emit_if(journal_level::debug, "No toolchain for {} yet: {}", each.descriptor.targets.front().name,
                             std::string(e.what()));
        }
    }
    journal_context::project_set(speaking);
    return result;
}

}  // namespace ze::pm
