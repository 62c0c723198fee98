// The commands that write or read a manifest: dependency add, remove, list and
// update, project create and generate.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <system_error>

#include "core/log/journal.hpp"
#include "core/text/printable.hpp"
#include "core/text/format.hpp"
#include "ze/pm/app/command_handlers.hpp"
#include "ze/pm/application_view.hpp"
#include "ze/pm/authoring/dependency_editor.hpp"
#include "ze/pm/authoring/manifest_generator.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/fetcher.hpp"
#include "ze/pm/model/package_name.hpp"
#include "ze/pm/project_manager.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/journal/terminal_rows.hpp"

namespace ze::pm {

namespace cli = ze::console::cli;
namespace fs = std::filesystem;
using ze::core::log::journal;
using ze::core::log::journal_level;

namespace {

// Turns the words of a command into calls on dependency_editor, project_manager and
// manifest_generator, and reports what came of them. The handlers share no state in memory; what
// one leaves for the next is the manifest on disk, and dependency_add ends with a fetch in the
// directory it has just edited. Where project_create and generate check their input, they throw
// before the first file is written. The patterns below are source texts that generate fills with a
// name and writes out through write_file.
constexpr std::string_view package_cpp_pattern =
    "#include <ze/pm/target.hpp>\n"
    "#include <ze/pm/project.hpp>\n"
    "\n"
    "using namespace ze::pm;\n"
    "\n"
    "auto example = ze::pm::target()\n"
    "                   .name_set(\"{}\")\n"
    "                   .version_set(\"1.0.0\")\n"
    "                   .type_set(\"executable\")\n"
    "                   .sources_append({{\"src/main.cpp\"}})\n"
    "                   .options_append({{compiler_options::position_independent_executable,\n"
    "                                     compiler_options::stack_protector_all}})\n"
    "                   .link_libraries_append({{\"m\"}})\n"
    "                   .include_directories_append({{\"src\"}})\n"
    "                   .create();\n"
    "\n"
    "auto project = ze::pm::project().target_set(example).create();\n";

// As in the pattern above, the single {} takes the name and a literal brace is written twice,
// because runtime_format reads one brace as the start of a field: {{"rcs"}} comes out as {"rcs"}.
// A brace added here without its double would break the formatting when the command runs, not when
// this is compiled.
constexpr std::string_view toolchain_cpp_pattern =
    "#include <ze/pm/toolchain.hpp>\n"
    "\n"
    "using namespace ze::pm;\n"
    "\n"
    "auto toolchain = ze::pm::toolchain()\n"
    "                     .name_set(\"{}\")\n"
    "                     .version_set(\"generic\")\n"
    "                     .language_set(\"c++\")\n"
    "                     .include_directory_prefix_set(\"-I\")\n"
    "                     .link_directory_prefix_set(\"-L\")\n"
    "                     .link_library_prefix_set(\"-l\")\n"
    "                     .source_specifier_prefix_set(\"-c\")\n"
    "                     .object_specifier_prefix_set(\"-o\")\n"
    "                     .compiler_executable_set(\"/usr/bin/c++\")\n"
    "                     .linker_executable_set(\"/usr/bin/c++\")\n"
    "                     .archiver_executable_set(\"/usr/bin/ar\")\n"
    "                     .archiver_options_set({{\"rcs\"}})\n"
    "                     .compiler_options_set({{\"-pthread\"}})\n"
    "                     .object_build_options_set({{\"-fPIC\"}})\n"
    "                     .linker_options_set({{\"-fPIC\", \"-shared\"}})\n"
    "                     .shared_object_prefix_set(\"lib\")\n"
    "                     .shared_object_suffix_set(\".so\")\n"
    "                     .archive_prefix_set(\"lib\")\n"
    "                     .archive_suffix_set(\".a\")\n"
    "                     .object_suffix_set(\".o\")\n"
    "                     .sysroot_set(\"/\")\n"
    "                     .staging_directory_set(\".pelk/staging\")\n"
    "                     .package_manager_set(\"archive\")\n"
    "                     .option_mappings_set(compiler_options::gnu)\n"
    "                     .create();\n";

// The name ends up inside a string literal of the written program. That works because generate
// uses this pattern only for the package kinds, whose name has been through package_name_of and so
// holds no quote or backslash. The doubled backslash leaves \n as two characters in the written
// source.
constexpr std::string_view main_cpp_pattern =
    "#include <iostream>\n"
    "\n"
    "int main() {{\n"
    "  std::cout << \"Hello from {}\\n\";\n"
    "  return 0;\n"
    "}}\n";

// Writes a whole file; a file that can't be written fails with the path named, so
// nothing reports a file as written that isn't.
void write_file(const fs::path& path, std::string_view content) {
    // Opening the file empties it, so whether an existing one may be replaced has to be settled by
    // the caller beforehand.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw runtime_exception("Couldn't open {} for writing: {}", path, std::generic_category().message(errno));
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The text may still sit in the stream's buffer after write. Closing pushes it out, so an
    // error such as a full disk can show up only now, and the check has to come after this line.
    file.close();
    if (!file) throw runtime_exception("Couldn't write {}: {}", path, std::generic_category().message(errno));
}

std::string file_name_of(const fs::path& path) { return path.filename().string(); }

// The text in lower case with every character a package name can't hold made "-", from
// its first letter or digit on, at most 64 characters; empty when nothing is left.
std::string package_name_of(const std::string& text) {
    std::string name;
    for (const char c : text) {
        // Only A to Z are lowered, by their codes, so the result doesn't depend on the locale.
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const bool letter_or_digit = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
        // Skips whatever comes before the first letter or digit, since a name can't begin with
        // anything else. "_My App!" loses its underscore and becomes "my-app-", the space and the
        // exclamation mark each turned into a dash.
        if (name.empty() && !letter_or_digit) continue;
        const bool allowed = letter_or_digit || lower == '+' || lower == '.' || lower == '_' || lower == '-';
        // This works byte by byte, so a letter that takes two bytes in UTF-8 becomes two dashes.
        name.push_back(allowed ? lower : '-');
        if (name.size() == 64) break;
    }
    return name;
}

}  // namespace

// Edits the manifest first and fetches afterwards, unless --no-sync is given. The result is then
// the status of the fetch, and a fetch that fails doesn't take the edit back: the dependency stays
// in the manifest.
int application_view::dependency_add(const cli::context& ctx) {
    fs::path directory = project_directory(ctx);
    dependency_edit_options options;
    options.index = ctx.get<std::string>("index");
    options.name = ctx.get<std::string>("name");
    options.revision = ctx.get<std::string>("revision");
    const std::string package = ctx.get<std::string>("package");
    dependency_added added = dependency_editor::add(directory, package, options);
    const std::string manifest = file_name_of(added.manifest);
    const std::string specification = added.dependency.specification();
    // The message tells where the dependency will come from: its repository if it has one, else
    // the index if that publishes a version, else neither. The last case is no error, since a
    // project of the workspace or the sysroot may supply the package.
    if (!added.changed) {
        journal::emit_if(journal_level::info, "{} already depends on {}", manifest, specification);
    } else if (!added.dependency.repository.empty()) {
        std::string at = added.dependency.revision.empty() ? std::string() : " at " + added.dependency.revision;
        journal::emit_if(journal_level::info, "Added {} from {}{} to {}", specification,
                         fetcher::shown_address(added.dependency.repository), at,
                         manifest);
    } else if (!added.version.empty()) {
        journal::emit_if(journal_level::info, "Added {} to {} ({} publishes {})", specification, manifest,
                         fetcher::shown_address(added.index),
                         added.version);
    } else {
        // Two situations lead here, and the message keeps them apart: no index to ask, or an index
        // that was asked and doesn't have the package.
        std::string why = added.index.empty() ? std::string("no index is in use") : fetcher::shown_address(added.index) + " has no such package";
        journal::emit_if(journal_level::info,
                         "Added {} to {}: {}, so it has to be a project of this workspace or a package of the sysroot",
                         specification, manifest, why);
    }
    // Stands apart from the branches above, so the warning is given even when the manifest already
    // had the dependency and nothing changed.
    if (!added.left_out.empty()) {
        // left_out is a phrase that goes into the message as it is; an " and " in it means two
        // things were left out, which turns "was" and "it" into "were" and "them".
        const bool both = added.left_out.find(" and ") != std::string::npos;
        journal::emit_if(journal_level::warn,
                         "The {} in the address {} left out of {}, which is shared: git's credential helpers supply "
                         "{} when {} is fetched (store a token with `git credential approve`; an index's token goes "
                         "to `pelk login`)",
                         added.left_out, both ? "were" : "was", manifest, both ? "them" : "it", added.dependency.name);
    }
    if (ctx.get<bool>("no-sync")) return 0;
    ze::pm::build_options fetch_options;
    // The fetch is given the same index as the edit, so that both look for the package in the same
    // place.
    fetch_options.index = options.index;
    return project_manager::fetch(directory, fetch_options);
}

// Unlike dependency_add, this only edits the manifest and starts no fetch. A name the project
// doesn't depend on is an error with status 1, so a script notices a mistyped one.
int application_view::dependency_remove(const cli::context& ctx) {
    fs::path directory = project_directory(ctx);
    const std::string name = ctx.get<std::string>("name");
    if (dependency_editor::remove(directory, name)) {
        journal::emit_if(journal_level::info, "Removed {} from {}", name,
                         file_name_of(manifest_loader::manifest_path(directory)));
        return 0;
    }
    journal::error("The project does not depend on {}", name);
    return 1;
}

int application_view::dependency_list(const cli::context& ctx) {
    fs::path directory = project_directory(ctx);
    target_descriptor target = dependency_editor::target_of(directory);
    // The manifest may be a fetched one: its texts are shown, never obeyed.
    for (const auto& dependency : target.dependencies) {
        std::string line = core::text::printable(dependency.specification());
        // The address follows after two spaces, and the revision after a '#'. A revision is shown
        // only along with a repository. Each piece goes through printable before it is joined to
        // the line.
        if (!dependency.repository.empty()) {
            // User information that an older manifest still holds is never shown.
            line += "  ";
            line += core::text::printable(fetcher::shown_address(dependency.repository));
            if (!dependency.revision.empty()) {
                line += '#';
                line += core::text::printable(dependency.revision);
            }
        }
        // At a terminal every row of it is set off, whatever the manifest's texts look like.
        std::cout << outside_for(std::cout, line) << "\n";
    }
    std::cout.flush();
    return 0;
}

// Updates the one dependency that is named, or all of them when the name is empty. A typed name is
// parsed like an entry of the manifest, and the constraint in it plays no part in the update.
int application_view::dependency_update(const cli::context& ctx) {
    ze::pm::build_options options;
    options.index = ctx.get<std::string>("index");
    const std::string typed = ctx.get<std::string>("name");
    // Only the name: "@acme/json >= 2" updates json.
    const std::string name = typed.empty() ? std::string() : dependency_descriptor(typed).name;
    const fs::path directory = project_directory(ctx);
    const project_manager::update_result result = project_manager::update(directory, name, options);
    // An update can move some packages and still end with a failure. The moves are printed in
    // either case, and the status of 1 keeps the failure visible.
    if (!result.moved.empty()) {
        std::ostream& out = *ctx.io.out;
        for (const project_manager::moved& line : result.moved) {
            // A package without an earlier version prints only the new one: "fmt 10.2", where a
            // moved one reads "json 1.0 -> 1.1".
            out << core::text::printable(line.name) << " "
                << (line.from.empty() ? "" : core::text::printable(line.from) + " -> ") << core::text::printable(line.to)
                << "\n";
        }
        return result.status == 0 ? 0 : 1;
    }
    // Has to come before the message below, which would otherwise call everything up to date after
    // an update that failed.
    if (result.status != 0) return 1;
    journal::emit_if(journal_level::info, "{} at the newest the manifest accepts",
                     name.empty() ? std::string("Everything is") : name + " is");
    return 0;
}

// Checks the name, the type, the options and the target directory before it creates anything, so a
// refused command leaves the disk as it was.
int application_view::project_create(const cli::context& ctx) {
    const std::string name = ctx.get<std::string>("name");
    const std::string type = ctx.get<std::string>("type");
    // The name is made into a path further down, where a slash, "." or ".." would lead somewhere
    // other than a new directory directly below the current one.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        throw runtime_exception("'{}' can't name a project: it is also the name of the directory it is created in",
                                name);
    }
    if (!package_name::plain_valid(name)) {
        throw runtime_exception("'{}' can't name a project: it is also its package's name, 1 to 64 lower-case letters, "
                                "digits, '+', '.', '_' or '-', beginning with a letter or a digit",
                                name);
    }
    if (type != "executable" && type != "shared-library" && type != "static-library" && type != "header-library" &&
        type != "data") {
        throw runtime_exception("Unknown project type '{}': use executable, shared-library, static-library or "
                                "header-library",
                                type);
    }
    const bool tests = ctx.get<bool>("tests");
    const bool example = ctx.get<bool>("example");
    if ((tests || example) && type == "executable") {
        throw runtime_exception("--tests and --example create projects that depend on a library: give --type "
                                "shared-library, static-library or header-library");
    }
    fs::path directory = fs::absolute(name).lexically_normal();
    std::error_code error;
    // An empty directory that already exists is accepted. On an error is_empty returns false, so a
    // directory that can't be read is treated as one with content and refused.
    if (fs::exists(directory, error) && !fs::is_empty(directory, error)) {
        throw runtime_exception("{} already exists and isn't empty", directory);
    }
    for (const auto& [relative, content] : generators::manifest_generator::project_files(name, type, tests, example)) {
        fs::path path = directory / relative;
        // Each file brings its own parent directories into being, and the project's directory is
        // created along with the first of them.
        fs::create_directories(path.parent_path());
        write_file(path, content);
    }
    *ctx.io.out << "created " << type << " project " << name << " in " << directory.string() << "\n";
    return 0;
}

int application_view::generate(const cli::context& ctx) {
    const std::string kind = ctx.get<std::string>("kind");
    fs::path directory = fs::absolute(ctx.get<std::string>("directory")).lexically_normal();
    // A path that ends in a slash has an empty file name. In /work/demo the argument "." becomes
    // "/work/demo/", and its parent path is "/work/demo", whose last part can serve as the name.
    // The root is left out because it has no such part.
    if (directory.filename().empty() && directory.has_parent_path() && directory != directory.root_path()) {
        directory = directory.parent_path();
    }
    std::string name = directory.filename().string();
    // A project's name is also its package's: the directory's name made into one.
    if (kind == "package-cpp" || kind == "package-json") name = package_name_of(name);
    // Reached for the root directory, and for a package in a directory such as "___", where
    // package_name_of finds no letter or digit and returns nothing.
    if (name.empty()) name = "example";

    // The content is ready before the disk is touched, so an unknown kind is refused without
    // leaving a new directory behind.
    std::string file_name, content;
    if (kind == "package-cpp") {
        file_name = "package.cpp";
        content = core::text::runtime_format(package_cpp_pattern, name);
    } else if (kind == "package-json") {
        file_name = "package.json";
        content = generators::manifest_generator::generate_package_json_template(name);
    } else if (kind == "toolchain-cpp") {
        file_name = "toolchain.cpp";
        content = core::text::runtime_format(toolchain_cpp_pattern, name);
    } else if (kind == "toolchain-json") {
        file_name = "toolchain.json";
        content = generators::manifest_generator::generate_toolchain_json_template(name);
    } else {
        throw runtime_exception(
            "Unknown generate kind '{}': expected one of package-cpp, package-json, toolchain-cpp, toolchain-json",
            kind);
    }
    fs::path path = directory / file_name;
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is missing still counts as
    // an existing file. A plain exists would follow it and report nothing there, and the write
    // would go through the link.
    if (fs::exists(fs::symlink_status(path, error)) && !ctx.get<bool>("force")) {
        throw runtime_exception("Refusing to overwrite existing file {} (pass --force to overwrite)", path);
    }
    fs::create_directories(directory);
    write_file(path, content);
    *ctx.io.out << "wrote " << path.string() << "\n";

    fs::path main_source = directory / "src" / "main.cpp";
    // Only a package gets a main.cpp, the source its manifest pattern names; a toolchain has no
    // use for one. An existing main.cpp is kept even with --force, which covers just the manifest.
    if (file_name.starts_with("package.") && !fs::exists(fs::symlink_status(main_source, error))) {
        fs::create_directories(main_source.parent_path());
        write_file(main_source, core::text::runtime_format(main_cpp_pattern, name));
        *ctx.io.out << "wrote " << main_source.string() << "\n";
    }
    return 0;
}

}  // namespace ze::pm
