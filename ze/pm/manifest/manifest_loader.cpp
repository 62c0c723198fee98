/*
 * Turns a project directory into a checked project descriptor. The read step finds the manifest
 * and takes one of three roads: literal builder chains are interpreted directly, other C++ is
 * compiled and evaluated through the descriptor sandbox, and JSON is parsed. The validate step
 * then works on that descriptor in place, refusing what a project may not declare, expanding
 * source patterns and loading task files. Paths are compared as normalised text first, and links
 * are followed only for task files and fetched manifests. Calling load does both steps; read alone
 * checks nothing about the declared content.
 */
#include "ze/pm/manifest/manifest_loader.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/filesystem/file_read.hpp"
#include "core/log/journal.hpp"
#include "core/text/format.hpp"
#include "ze/pm/descriptor_plugin.hpp"
#include "ze/pm/descriptor_sandbox.hpp"
#include "ze/pm/manifest/literal_manifest.hpp"
#include "ze/pm/manifest/manifest_confinement.hpp"
#include "ze/pm/manifest/project_graph.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/package_name.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/version_constraint.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/workspace/installation.hpp"
#include "ze/pm/workspace/source_patterns.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace ze::pm {

namespace {

// The order is the precedence: when a directory holds both, package.cpp is the one read.
constexpr std::array<std::string_view, 2> manifest_names{"package.cpp", "package.json"};

// Include, library and link flags are what dependencies provide; writing them by hand
// would reach outside the project.
constexpr std::array<std::string_view, 6> forbidden_option_prefixes{"-I", "-L", "-l", "-isystem", "-idirafter",
                                                                     "-iquote"};

// Makes the path absolute and removes "." and ".." by text, without following links. If the
// current directory can't be determined, the path is kept as given and only normalised.
std::filesystem::path absolute_normal(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path result = std::filesystem::absolute(path, error);
    if (error) result = path;
    return result.lexically_normal();
}

// The entry as a normal path (joined to the directory unless it has a root) and its
// relative path from the directory, both computed without touching the disk.
std::filesystem::path resolved(const std::filesystem::path& directory, const std::string& entry) {
    // In /w/app the entry ../lib/a.cpp becomes /w/lib/a.cpp, and an entry that starts at the root
    // ignores the directory. Links are not followed, so callers that care about them must resolve
    // the result themselves.
    const std::filesystem::path path(entry);
    return (path.has_root_directory() ? path : directory / path).lexically_normal();
}

// Compares whole path components, so /w/app2/a.cpp is not inside /w/app: its relative path is
// ../app2/a.cpp. The directory itself gives "." and counts as inside. An empty result means that
// no relative path exists, as between an absolute and a relative path, and counts as outside. Both
// arguments must already be normal.
bool inside(const std::filesystem::path& directory, const std::filesystem::path& normal) {
    const std::filesystem::path relative = normal.lexically_relative(directory);
    return !relative.empty() && *relative.begin() != "..";
}

// The build compiles confined, seeing the workspace, the system directories and those of
// PELK_CONFINEMENT_READABLE: a source elsewhere would be reported missing although it is there.
void sources_check(const target_descriptor& target, const std::filesystem::path& directory,
                   const manifest_loader::root_finder& workspace_root) {
    std::optional<std::filesystem::path> root;  // looked for only when a source leaves the project
    for (const std::string& source : target.sources) {
        // A quick way out for the common case: a relative entry without ".." can't leave the
        // project by its text. A harmless name such as a..b.cpp contains ".." too and merely goes
        // on to the full check, which accepts it.
        if (!source.starts_with('/') && source.find("..") == std::string::npos) continue;
        const std::filesystem::path path = resolved(directory, source);
        if (inside(directory, path)) continue;
        // The caller's finder is optional. Without one, or when it finds nothing, the project
        // graph looks for the root, reading manifests through this loader. The answer is kept for
        // the remaining sources of the target.
        if (!root && workspace_root) root = workspace_root(directory);
        if (!root) {
            root = project_graph::workspace_root(directory, [](const std::filesystem::path& d) {
                return manifest_loader::read(d, std::filesystem::path());
            });
        }
        // Asks the same confinement type that the build uses, so check and build agree on what is
        // visible. With the workspace /w and the project /w/app, the source ../common/a.cpp
        // becomes /w/common/a.cpp and is accepted although it lies outside the project.
        confinement build;
        build.writable = {*root};
        if (build.sees(path)) continue;
        throw runtime_exception(
            "Target '{}' lists the source '{}', which lies outside its workspace ({}): sources must lie inside the "
            "workspace, or in a directory named in PELK_CONFINEMENT_READABLE",
            target.name, source, root->string());
    }
}

// The text of a manifest or task file; nothing when it can't be opened. One larger than any
// real one, or no regular file, is refused naming it.
std::optional<std::string> bounded_text(const std::filesystem::path& path) {
    try {
        return core::filesystem::file_read_bounded(path, manifest_loader::file_limit);
    } catch (const core::filesystem::file_read_refused& refused) {
        // Turned into the exception type that the rest of the loader throws. The message is passed
        // as an argument and not as the format, so braces in a file name are not taken for
        // placeholders.
        throw runtime_exception("{}", std::string(refused.what()));
    }
}

std::filesystem::path settled_descriptor_directory(const std::filesystem::path& directory,
                                                   std::filesystem::path descriptor_directory) {
    // An empty directory means that the caller has no preference, and the plug-ins then go where
    // the workspace at the project's directory keeps them.
    if (descriptor_directory.empty()) descriptor_directory = workspace::at(directory).descriptor_directory();
    return descriptor_directory;
}

}  // namespace

// Returns the first manifest name that exists, or an empty path when there is none. Callers test
// for the empty path; nothing is thrown here.
std::filesystem::path manifest_loader::manifest_path(const std::filesystem::path& directory) {
    for (std::string_view name : manifest_names) {
        std::filesystem::path candidate = directory / name;
        std::error_code error;
        // Any kind of file counts; a dangling link or a failure to look counts as missing.
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    return {};
}

bool manifest_loader::has_manifest(const std::filesystem::path& directory) {
    return !manifest_path(directory).empty();
}

namespace {

// The path with its links followed, when every one of them resolves.
std::optional<std::filesystem::path> resolved_now(const std::filesystem::path& path) {
    // A missing component or a loop of links makes canonical fail, and that becomes an empty
    // optional instead of an exception.
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return real;
}

}  // namespace

// Looks at both manifest names, not just the one that would be read, and refuses the package if
// either is a link out of the checkout, a dangling link or something other than a regular file. A
// link that stays within the checkout is accepted. Having no manifest at all is not an error here.
void manifest_loader::fetched_manifest_check(const std::filesystem::path& directory,
                                             const std::filesystem::path& checkout) {
    // The checkout is resolved as well, since it may itself be reached through a link. A resolved
    // manifest compared with an unresolved checkout would seem to lie outside it.
    const std::optional<std::filesystem::path> real_checkout = resolved_now(checkout);
    for (std::string_view name : manifest_names) {
        const std::filesystem::path manifest = directory / name;
        std::error_code error;
        // Looks at the entry itself without following it. A dangling link therefore counts as
        // present and is refused below, where manifest_path would pass over it as missing.
        const std::filesystem::file_status own = std::filesystem::symlink_status(manifest, error);
        if (own.type() == std::filesystem::file_type::not_found) continue;
        const std::optional<std::filesystem::path> real = resolved_now(manifest);
        std::string found;
        if (!real || !real_checkout) {
            found = "a link that leads nowhere";
        } else if (!inside(*real_checkout, *real)) {
            found = "a link that leads outside the package's checkout (" + checkout.string() + ")";
        } else if (!std::filesystem::is_regular_file(*real, error)) {
            found = "not a regular file";
        }
        if (found.empty()) continue;
        throw runtime_exception("The fetched package's manifest {} is {}: a package's manifest is a file of its own",
                                manifest.string(), found);
    }
}

// The extension decides the road. The force flag goes to the compiling road alone; a literal or
// JSON manifest is read from its text each time anyway. The result is as declared: patterns, names
// and paths are checked later by validate.
project_descriptor manifest_loader::read(const std::filesystem::path& directory,
                                         std::filesystem::path descriptor_directory, bool force) {
    const std::filesystem::path manifest = manifest_path(directory);
    if (manifest.empty()) throw runtime_exception("Couldn't find package.cpp or package.json in {}", directory.string());

    if (manifest.extension() == ".cpp") {
        // Builder chains of literal values mean what pelk's own builders make of them:
        // read so, without a compile or a sandbox run, where the API headers a compile would
        // use are pelk's own. Any other text is compiled.
        const std::timespec started = descriptor_plugin::read_start();
        // A file that can't be opened gives no text and goes on to the compiling road, which has
        // to deal with it. The start time above is taken before this read, so an edit made while
        // reading falls after it.
        if (const std::optional<std::string> text = bounded_text(manifest);
            text && literal_manifest::own_headers(installation::header_directories())) {
            // An empty result means that the text is more than literal builder chains. It is not
            // an error, and control goes on to the compile below.
            if (std::optional<project_descriptor> read = literal_manifest::read(*text)) {
                core::log::journal::emit_if(core::log::journal_level::info, "Evaluating {}", manifest.string());
                // Where a compiled one shows its compile command: which road it took.
                core::log::journal::emit_if(core::log::journal_level::debug, "Read {} without compiling it",
                                            manifest.string());
                // Kept like a compiled one's: what its meaning depends on besides its text.
                descriptor_plugin::literal_record(settled_descriptor_directory(directory, std::move(descriptor_directory)),
                                                  workspace::plugin_stem("project", manifest), started, manifest,
                                                  *text);
                return std::move(*read);
            }
        }
        // The directory is still the caller's here: the move further up happens only on the road
        // that has already returned.
        descriptor_directory = settled_descriptor_directory(directory, std::move(descriptor_directory));
        const std::string stem = workspace::plugin_stem("project", manifest);
        // The callback turns a plug-in into a descriptor by extracting its JSON, so compiled and
        // JSON manifests end in the same conversion. The stem comes from the manifest's path, as
        // it does for a literal record.
        return descriptor_sandbox::from_source(descriptor_plugin::kind::project, manifest, descriptor_directory, stem,
                                               [](const std::filesystem::path& plugin) {
                                                   return project_descriptor_from_json(
                                                       descriptor_sandbox::extract("project", plugin));
                                               },
                                               force);
    }

    const std::optional<std::string> text = bounded_text(manifest);
    // Unlike a C++ manifest, a JSON one has no other road to try, so text that can't be opened
    // ends the read.
    if (!text) throw runtime_exception("Couldn't open {}", manifest.string());
    try {
        return project_descriptor_from_json(parse_json(*text));
    } catch (const std::exception& failure) {
        // A parse or conversion error needn't say which file it came from, so the manifest's path
        // is put in front.
        throw runtime_exception("{}: {}", manifest.string(), std::string(failure.what()));
    }
}

project_descriptor manifest_loader::load(const std::filesystem::path& directory,
                                         const std::filesystem::path& descriptor_directory) {
    // Normalised once at the start, because the checks below compare paths as text and would
    // misjudge a directory such as ./app/../app.
    const std::filesystem::path normal = absolute_normal(directory);
    project_descriptor project = read(normal, descriptor_directory);
    validate(project, normal);
    return project;
}

// Changes the project as it checks it: the target gets its directory and its expanded sources, and
// tasks get their text. Exactly one target is allowed, or none if the project lists members; a
// project with one target may list members too.
void manifest_loader::validate(project_descriptor& project, const std::filesystem::path& directory,
                               const root_finder& workspace_root) {
    if (project.targets.size() > 1) {
        std::string names;
        for (const target_descriptor& target : project.targets) {
            if (!names.empty()) names += ", ";
            names += target.name;
        }
        throw runtime_exception(
            "The manifest in {} declares {} targets ({}): a project has exactly one target. Move '{}' into a project "
            "of its own and declare it as a dependency of '{}' (a workspace lists its projects in `members`)",
            directory.string(), std::to_string(project.targets.size()), names, project.targets[1].name,
            project.targets[0].name);
    }
    // The case of several targets has already thrown, so what remains is one or none.
    if (project.targets.size() == 1) {
        target_validate(project.targets.front(), directory, workspace_root);
    } else if (project.members.empty()) {
        throw runtime_exception(
            "The manifest in {} declares no target and no members: a project has one target, a workspace lists its "
            "projects in `members`",
            directory.string());
    }
    tasks_read(project, directory);
}

// Works in a fixed order: the name first, as later messages quote it, then the sources, which are
// expanded before they are checked, and then directories, options and dependencies. The first
// violation throws, and the target may by then be partly filled in.
void manifest_loader::target_validate(target_descriptor& target, const std::filesystem::path& directory,
                                      const root_finder& workspace_root) {
    if (target.name.empty()) throw runtime_exception("The target declared in {} has no name", directory.string());
    // These would break or escape a path built from the name, and get a message that says so. The
    // package name rule below is narrower, refusing capitals for example.
    if (target.name.find('/') != std::string::npos || target.name == "." || target.name == "..") {
        throw runtime_exception("Target name '{}' in {} cannot be used as a file name", target.name,
                                directory.string());
    }
    // The name becomes a package of the workspace sysroot, a file name and an index
    // entry: refused here rather than after the compiler and archiver ran.
    if (!package_name::plain_valid(target.name)) {
        throw runtime_exception(
            "Target name '{}' in {} is not a valid package name: use 1 to 64 lower-case letters, digits, '+', '.', "
            "'_' or '-', beginning with a letter or a digit",
            target.name, manifest_path(directory).string());
    }
    target.directory = directory.string();
    // Patterns become the list of files first, so that the check after it judges the actual
    // entries and not the pattern.
    target.sources = source_patterns::expand(directory, target.sources, target.name);
    sources_check(target, directory, workspace_root);
    // Stricter than for sources: these directories must lie in the project itself, and being
    // elsewhere in the workspace is not enough.
    for (const std::string& entry : target.include_directories) {
        inside_check(directory, entry, target.name, "include_directories");
    }
    for (const std::string& entry : target.link_directories) {
        inside_check(directory, entry, target.name, "link_directories");
    }
    for (const std::string& option : target.options) {
        for (std::string_view prefix : forbidden_option_prefixes) {
            // Compares only the beginning, so both "-I" alone and "-Iinclude" are caught, and
            // "-lz" by "-l", while "-O2" passes. An option shorter than the prefix yields a
            // shorter piece and doesn't match.
            if (std::string_view(option).substr(0, prefix.size()) == prefix) {
                throw runtime_exception(
                    "Target '{}' passes '{}' in options: include paths, library paths and libraries are not written "
                    "by hand. Declare the package that provides them in dependencies instead",
                    target.name, option);
            }
        }
    }
    for (const dependency_descriptor& dependency : target.dependencies) {
        if (dependency.name.empty()) {
            throw runtime_exception("Target '{}' declares a dependency with no name", target.name);
        }
        if (dependency.name == target.name) throw runtime_exception("Target '{}' depends on itself", target.name);
    }
    // The constraint rule holds for runtime dependencies too. The loop runs over pointers so that
    // neither list is copied.
    for (const auto* list : {&target.dependencies, &target.runtime_dependencies}) {
        for (const dependency_descriptor& dependency : *list) {
            if (version_constraint::one_bound(dependency.constraint)) continue;
            throw runtime_exception(
                "Dependency '{}' of target '{}' has the constraint '{}': one dependency takes one operator and one "
                "version",
                dependency.indexed_name(), target.name, dependency.constraint);
        }
    }
}

// Judges the text of the path alone, so the directory need not exist yet. The field name serves
// only the message.
void manifest_loader::inside_check(const std::filesystem::path& directory, const std::string& entry,
                                   const std::string& target_name, const std::string& field) {
    if (inside(directory, resolved(directory, entry))) return;
    throw runtime_exception(
        "Target '{}' lists '{}' in {}, which is outside its project ({}). What another package provides is reached "
        "by declaring that package in dependencies",
        target_name, entry, field, directory.string());
}

// Replaces each task's file with the file's content. Once the text is in, the file name is
// cleared, so a second call leaves the task as it is. A task that names no file is not touched.
void manifest_loader::tasks_read(project_descriptor& project, const std::filesystem::path& directory) {
    for (task_descriptor& task : project.tasks) {
        if (task.file.empty()) continue;
        const std::filesystem::path path = resolved(directory, task.file);
        // Refused by its text before the disk is touched, so a path that plainly leaves the
        // project is reported as such whether or not it exists.
        if (!inside(directory, path)) {
            throw runtime_exception("The task '{}' in {} reads '{}', which is outside its project", task.name,
                                    directory.string(), task.file);
        }
        // After links too: a link that leaves the project, or leads nowhere now and could
        // be made to lead anywhere later, is no task file of the project.
        const std::optional<std::filesystem::path> real = resolved_now(path);
        // The project may itself be reached through a link. Both sides have to be resolved, or a
        // task file well within the project would seem to lie outside it.
        const std::optional<std::filesystem::path> real_directory = resolved_now(directory);
        if (!real) {
            throw runtime_exception("The task '{}' in {} reads {}, which does not exist", task.name,
                                    directory.string(), path.string());
        }
        if (!real_directory || !inside(*real_directory, *real)) {
            throw runtime_exception("The task '{}' in {} reads '{}', which is a link to {}, outside its project",
                                    task.name, directory.string(), task.file, real->string());
        }
        // Opens the resolved path that was just compared, not the entry from the manifest, so that
        // the links are not followed a second time.
        std::optional<std::string> text = bounded_text(*real);
        if (!text) {
            throw runtime_exception("The task '{}' in {} reads {}, which can't be read", task.name, directory.string(),
                                    path.string());
        }
        task.text = std::move(*text);
        task.file.clear();
    }
}

// Nothing is returned for a JSON manifest, nor for a directory without a manifest, whose empty
// path has no extension. Otherwise the directory and stem are chosen just as read chooses them, so
// the command belongs to the plug-in that read would use.
std::optional<compile_command_descriptor> manifest_loader::compile_command(const std::filesystem::path& directory,
                                                                           std::filesystem::path descriptor_directory) {
    const std::filesystem::path manifest = manifest_path(directory);
    if (manifest.extension() != ".cpp") return std::nullopt;
    descriptor_directory = settled_descriptor_directory(directory, std::move(descriptor_directory));
    return descriptor_plugin::compile_command(manifest, descriptor_directory,
                                              workspace::plugin_stem("project", manifest));
}

}  // namespace ze::pm
