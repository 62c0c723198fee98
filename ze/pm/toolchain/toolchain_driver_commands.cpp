// The toolchain driver's command lines and build-tree paths.
#include <algorithm>
#include <system_error>

#include "ze/pm/compiler_options.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/toolchain_driver.hpp"
#include "ze/pm/workspace/system_libraries.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace ze::pm {

namespace fs = std::filesystem;

namespace {

// A path text that lexical normalisation leaves as it is, and that can therefore be
// joined by plain concatenation: a no-op build joins thousands of them, and
// std::filesystem's general joining and normalising dominated its time.
bool already_normal(std::string_view text, bool relative) {
    // The kind must match the caller's claim: a relative text may not begin with '/', an absolute
    // one must. An empty text is neither, so it goes to the general arithmetic.
    if (text.empty() || (relative && text.front() == '/') || (!relative && text.front() != '/')) return false;
    std::size_t start = relative ? 0 : 1;
    // The bound is inclusive so that a trailing '/' is seen as one more, empty component.
    // "src/dir/" has size 8, and start reaches 8 after "dir", which makes the text not normal.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view component = text.substr(start, end - start);
        // An empty component means a doubled or trailing slash. The one text allowed to have it is
        // "/" itself, where start is 1 and the size is 1.
        if (component.empty()) return relative ? false : (end == text.size() && text.size() == 1);
        if (component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

// An empty directory stands for the current one. The project directory is made absolute here,
// since resolve_text joins relative sources and directories to it and its quick path needs a base
// that begins with '/'. Only the build directory depends on the name, so targets of one directory
// keep their objects apart by name.
build_layout build_layout::in_workspace(const workspace& workspace, const fs::path& directory, const std::string& name) {
    build_layout layout;
    layout.project_directory = fs::absolute(directory.empty() ? fs::path(".") : directory).lexically_normal();
    layout.build_directory = workspace.build_directory(name);
    layout.objects_directory = layout.build_directory / "objects";
    layout.workspace_directory = workspace.root();
    return layout;
}

// A layout set on the driver wins for whatever target is asked about. Without one, the workspace
// is looked up from the target's directory on each call, so callers that need the layout several
// times fetch it once and pass it on.
build_layout toolchain_driver::layout_for(const target_descriptor& target) const {
    if (layout) return *layout;
    return build_layout::in_workspace(workspace::at(target.directory), target.directory, target.name);
}

fs::path toolchain_driver::resolve(const fs::path& base, const std::string& path) {
    return fs::path(resolve_text(base, path));
}

// As text: a build names each source and object several times, and a path made of the
// text splits it into its parts each time.
std::string toolchain_driver::resolve_text(const fs::path& base, const std::string& path) {
    // Both halves have to be normal, for a ".." at the start of the path could cancel the end of
    // the base. The base "/" already ends in the separator, so "/" and "x" give "/x" and not
    // "//x".
    if (already_normal(path, true) && already_normal(base.native(), false)) {
        std::string joined = base.native();
        if (joined.back() != '/') joined.push_back('/');
        joined += path;
        return joined;
    }
    // A path with a root directory replaces the base: "/usr/include/../lib" gives "/usr/lib"
    // whatever the base is. Anything else is joined first and normalised after, so that ".." can
    // climb out of the base.
    fs::path p(path);
    if (p.has_root_directory()) return p.lexically_normal().native();
    return (base / p).lexically_normal().native();
}

// Prefix and directory make a single word, as in "-I/R/app/include". Relative directories are
// taken from base, absolute ones are kept, and the list's order is the order of the words.
void toolchain_driver::append_prefixed(arguments& argv, const std::string& prefix,
                                       const std::vector<std::string>& directories, const fs::path& base) {
    for (const auto& directory : directories) argv.push_back(prefix + resolve_text(base, directory));
}

// The fixed layout is used in place, which spares the copy that layout_for returns.
fs::path toolchain_driver::object_path(const std::string& source, const target_descriptor& target) const {
    if (layout) return object_path_in(source, *layout);
    return object_path_in(source, layout_for(target));
}

fs::path toolchain_driver::object_path_in(const std::string& source, const build_layout& where) const {
    return fs::path(object_path_text(source, where));
}

// Maps a source to its object below the objects directory, keeping the source's own directories so
// that two files of one name in different directories don't collide. The affixes go around the
// file name and the source's extension stays: "src/main.cpp" with suffix ".o" becomes
// "src/main.cpp.o", so "x.c" and "x.cpp" get different objects as well. The quick path and the
// general one must give the same text, as the object's name also serves as the base of its
// dependency file.
std::string toolchain_driver::object_path_text(const std::string& source, const build_layout& where) const {
    // An affix with a '/' in it would add a directory of its own, and the result might then need
    // normalising.
    const bool plain_affixes = toolchain.object_prefix.find('/') == std::string::npos &&
                               toolchain.object_suffix.find('/') == std::string::npos;
    if (plain_affixes && already_normal(source, true) && already_normal(where.objects_directory.native(), false)) {
        const std::size_t slash = source.rfind('/');
        // Where the file name starts, which is where the prefix goes in. For "src/main.cpp" the
        // slash is at 3 and the name at 4; a source without a slash starts at 0 and adds no
        // directory.
        const std::size_t file_at = slash == std::string::npos ? 0 : slash + 1;
        std::string joined = where.objects_directory.native();
        if (joined.back() != '/') joined.push_back('/');
        joined.append(source, 0, file_at);
        joined += toolchain.object_prefix;
        joined.append(source, file_at);
        joined += toolchain.object_suffix;
        return joined;
    }
    // Normalising comes before the split into directories, so a ".." that cancels a directory is
    // gone by then and only leading ones are left: "src/../../x.cpp" becomes "../x.cpp", with a
    // single ".." to rename.
    const fs::path path = fs::path(source).lexically_normal();
    std::string file_name = toolchain.object_prefix + path.filename().string() + toolchain.object_suffix;
    if (path.is_absolute()) {
        // With the object tree set to the project itself, an absolute source gets its object right
        // beside it.
        if (where.objects_directory == where.project_directory) {
            return (path.parent_path() / file_name).lexically_normal().native();
        }
        // The root has to be taken off first, because joining an absolute path to a directory
        // would drop the directory. "/opt/lib/x.cpp" then lands in "opt/lib" below the objects
        // directory.
        return (where.objects_directory / path.relative_path().parent_path() / file_name).lexically_normal().native();
    }
    // A source reached through ".." keeps its object inside this target's objects
    // directory: each ".." becomes a directory "__", so the object can neither land in
    // the source tree nor be shared with another target that compiles the same file.
    fs::path parent;
    for (const fs::path& component : path.parent_path()) parent /= component == ".." ? fs::path("__") : component;
    return (where.objects_directory / parent / file_name).lexically_normal().native();
}

// The type chooses the prefix and suffix, and the file goes directly into the build directory,
// above "objects". Run paths relative to $ORIGIN count on that place.
fs::path toolchain_driver::artifact_path(const target_descriptor& target) const {
    std::string file_name;
    if (target.type == "executable") {
        file_name = toolchain.executable_prefix + target.name + toolchain.executable_suffix;
    } else if (target.type == "shared-library") {
        file_name = toolchain.shared_object_prefix + target.name + toolchain.shared_object_suffix;
    } else if (target.type == "static-library") {
        file_name = toolchain.archive_prefix + target.name + toolchain.archive_suffix;
    } else {
        // An empty path tells the caller that this type has no file of its own.
        return {};
    }
    return layout_for(target).build_directory / file_name;
}

// Turns the target's options into compiler words (first) and linker words (second), keeping the
// order in which they were written. With "warnings-all" mapped to -Wall for compiling only, and
// "threads" to -pthread and -lpthread, the options "warnings-all", "-O2", "threads" give "-Wall
// -O2 -pthread" and "-O2 -lpthread". An option that is neither a flag nor mapped throws, so a
// misspelt one stops the build instead of being dropped.
std::pair<std::vector<std::string>, std::vector<std::string>> toolchain_driver::options_resolve(
    const target_descriptor& target) const {
    std::vector<std::string> compile_flags, link_flags;
    for (const auto& option : target.options) {
        // A raw flag goes to both commands, since nothing here tells which of them it is meant
        // for. The test for empty guards the look at the first character; an empty option goes on
        // to the lookup.
        if (!option.empty() && option[0] == '-') {
            compile_flags.push_back(option);
            link_flags.push_back(option);
            continue;
        }
        auto mapping = std::find_if(toolchain.option_mappings.begin(), toolchain.option_mappings.end(),
                                    [&](const option_mapping& m) { return m.name == option; });
        if (mapping == toolchain.option_mappings.end()) {
            // Only the wording of the error depends on this: a neutral name that this toolchain
            // lacks is told apart from a name that no toolchain would have.
            bool known = std::find(compiler_options::all.begin(), compiler_options::all.end(), option) !=
                         compiler_options::all.end();
            std::string reason =
                known ? "toolchain '" + toolchain.name + "' does not map" : "is not a compiler option pelk knows";
            throw runtime_exception(
                "Target '{}' uses the compiler option '{}', which {}. Options toolchain '{}' maps: {}. A flag that "
                "has no neutral name is written as is, starting with '-'",
                target.name, option, reason, toolchain.name, mapped_names());
        }
        compile_flags.insert(compile_flags.end(), mapping->compile.begin(), mapping->compile.end());
        link_flags.insert(link_flags.end(), mapping->link.begin(), mapping->link.end());
    }
    return {std::move(compile_flags), std::move(link_flags)};
}

std::string toolchain_driver::mapped_names() const {
    std::vector<std::string> names;
    names.reserve(toolchain.option_mappings.size());
    for (const auto& mapping : toolchain.option_mappings) names.push_back(mapping.name);
    return joined(names);
}

// An empty result reads "none", so that a message which lists the names still makes sense when
// there are none.
std::string toolchain_driver::joined(const std::vector<std::string>& list) {
    std::string text;
    for (const auto& item : list) {
        if (!text.empty()) text += ", ";
        text += item;
    }
    return text.empty() ? "none" : text;
}

// The host's own root needs no word, and a toolchain without a sysroot option can't be given one.
// Compile and link both ask here, so that headers and libraries come from the same root.
bool toolchain_driver::has_sysroot_word() const {
    return !toolchain.sysroot.empty() && toolchain.sysroot != "/" && !toolchain.sysroot_option_prefix.empty();
}

// The one-source form. The prefix holds nothing that depends on the source, so a caller with many
// sources can build it once and call compile_words for each.
toolchain_driver::arguments toolchain_driver::object_build_command(const std::string& source,
                                                                   const target_descriptor& target) const {
    build_layout where = layout_for(target);
    return compile_words(compile_prefix(where, options_resolve(target).first, target), source, where,
                         object_path_text(source, where));
}

// The order counts: the target's flags come after the toolchain's, and the toolchain's include
// directories are searched before the target's. The dependency options must stay last, because
// compile_words puts the dependency file's name straight after them.
toolchain_driver::arguments toolchain_driver::compile_prefix(const build_layout& where,
                                                             const std::vector<std::string>& compile_flags,
                                                             const target_descriptor& target) const {
    arguments argv{toolchain.compiler_executable};
    if (has_sysroot_word()) argv.push_back(toolchain.sysroot_option_prefix + toolchain.sysroot);
    argv.insert(argv.end(), toolchain.compiler_options.begin(), toolchain.compiler_options.end());
    argv.insert(argv.end(), toolchain.object_build_options.begin(), toolchain.object_build_options.end());
    argv.insert(argv.end(), compile_flags.begin(), compile_flags.end());
    append_prefixed(argv, toolchain.include_directory_prefix, toolchain.include_directories, where.project_directory);
    append_prefixed(argv, toolchain.include_directory_prefix, target.include_directories, where.project_directory);
    // Every header the compile reads goes into its dependency file, the system's too:
    // -MMD, which leaves out those found in system and -isystem directories, is -MD.
    for (const std::string& option : toolchain.dependency_file_options) argv.push_back(option == "-MMD" ? "-MD" : option);
    return argv;
}

// The prefix has to come from compile_prefix with the same toolchain, since both look at
// dependency_file_options to agree on whether a file name follows.
toolchain_driver::arguments toolchain_driver::compile_words(const arguments& prefix, const std::string& source,
                                                            const build_layout& where, const std::string& object) const {
    arguments argv;
    // At most five words are added below: the dependency file, the two specifiers, the source and
    // the object.
    argv.reserve(prefix.size() + 5);
    argv = prefix;
    // This is the argument of the last dependency option, as in "-MD -MF x.o.d", so no word may
    // come between them.
    if (!toolchain.dependency_file_options.empty()) argv.push_back(object + ".d");
    // An empty specifier is left out altogether, for an empty word would reach the compiler as an
    // argument of its own.
    if (!toolchain.source_specifier_prefix.empty()) argv.push_back(toolchain.source_specifier_prefix);
    argv.push_back(resolve_text(where.project_directory, source));
    if (!toolchain.object_specifier_prefix.empty()) argv.push_back(toolchain.object_specifier_prefix);
    argv.push_back(object);
    return argv;
}

// Links the objects of target.sources, under the names the compile gave them, into the target's
// artifact. The words in extra come first; that is where a caller puts what makes the output a
// shared library, such as -shared, as the type alone doesn't add it here.
toolchain_driver::arguments toolchain_driver::link_command(const target_descriptor& target,
                                                           const std::vector<std::string>& extra) const {
    build_layout where = layout_for(target);
    auto link_flags = options_resolve(target).second;
    // Without a linker of its own the toolchain links through the compiler driver.
    arguments argv{toolchain.linker_executable.empty() ? toolchain.compiler_executable : toolchain.linker_executable};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Before the target's own flags, which may set either otherwise.
    if (toolchain.shared_object_suffix == ".so") {
        // A shared library is needed by its file name, whatever link of it a dependent
        // found it through.
        if (target.type == "shared-library") {
            argv.push_back("-Wl,-soname," + toolchain.shared_object_prefix + target.name +
                           toolchain.shared_object_suffix);
        }
        for (const std::string& entry : run_path_entries(target, where)) argv.push_back("-Wl,-rpath," + entry);
    }
    if (has_sysroot_word()) argv.push_back(toolchain.sysroot_option_prefix + toolchain.sysroot);
    argv.insert(argv.end(), toolchain.compiler_options.begin(), toolchain.compiler_options.end());
    argv.insert(argv.end(), link_flags.begin(), link_flags.end());
    append_prefixed(argv, toolchain.link_directory_prefix, toolchain.link_directories, where.project_directory);
    append_prefixed(argv, toolchain.link_directory_prefix, target.link_directories, where.project_directory);
    if (!toolchain.object_specifier_prefix.empty()) argv.push_back(toolchain.object_specifier_prefix);
    argv.push_back(artifact_path(target).string());
    // Objects go before the libraries: a linker that reads archives from left to right takes from
    // each only what is still undefined by then.
    for (const auto& source : target.sources) argv.push_back(object_path_text(source, where));
    for (const auto& library : target.link_libraries) argv.push_back(toolchain.link_library_prefix + library);
    return argv;
}

// The archive needs neither flags nor libraries, only its options, its own path and the members.
// The object names must match those the compile step wrote, hence the same object_path_text.
toolchain_driver::arguments toolchain_driver::archive_link_command(const target_descriptor& target) const {
    build_layout where = layout_for(target);
    arguments argv{toolchain.archiver_executable};
    argv.insert(argv.end(), toolchain.archiver_options.begin(), toolchain.archiver_options.end());
    argv.push_back(artifact_path(target).string());
    for (const auto& source : target.sources) argv.push_back(object_path_text(source, where));
    return argv;
}

// Finds the directories the loader has to be told about, in the order of the target's link
// directories. A directory counts only if it holds the shared file of a linked library right now,
// so the libraries must be built before this is asked. One inside the workspace is written
// relative to the build directory: from /R/.pelk/build/app, the directory /R/app/lib becomes
// "$ORIGIN/../../../app/lib/". One outside is written as an absolute path.
std::vector<std::string> toolchain_driver::run_path_entries(const target_descriptor& target,
                                                             const build_layout& where) const {
    std::vector<std::string> entries;
    // Whether the programs run on this machine's root. For another root, an absolute path from
    // here would name the wrong place there.
    const bool host = toolchain.sysroot.empty() || fs::path(toolchain.sysroot).lexically_normal() == "/";
    for (const auto& directory_text : target.link_directories) {
        const fs::path directory = resolve(where.project_directory, directory_text);
        const auto holds = [&](const std::string& library) {
            // With an error code the test doesn't throw: a directory that can't be read counts as
            // one without the library.
            std::error_code ignored;
            return fs::exists(directory / (toolchain.shared_object_prefix + library + toolchain.shared_object_suffix),
                              ignored);
        };
        if (!std::any_of(target.link_libraries.begin(), target.link_libraries.end(), holds)) continue;
        // A first component ".." means that the directory lies outside the workspace. The
        // workspace's root itself gives "." and counts as inside.
        const fs::path within = directory.lexically_relative(where.workspace_directory);
        std::string entry;
        if (!within.empty() && *within.begin() != "..") {
            const std::string relative = directory.lexically_relative(where.build_directory).generic_string();
            if (!relative.empty()) entry = "$ORIGIN/" + relative + "/";
        } else if (host && !system_libraries::loader_searches(directory)) {
            // A library of a prefix of the user's own, which the loader doesn't search: the
            // build tree's program runs with it, as it was linked. Installed copies go
            // without (see outside_run_path).
            entry = directory.lexically_normal().generic_string();
            while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
        }
        // A comma would end the word the compiler driver hands the link editor, a colon the
        // entry, and a '$' would be read as one of the loader's tokens.
        if (entry.empty() || entry.find(',') != std::string::npos ||
            (entry.front() == '/' && entry.find_first_of(":$") != std::string::npos)) {
            // An entry is empty, for instance, when the loader searches the directory anyway, or
            // when it lies outside the workspace and the toolchain has another root.
            continue;
        }
        // Two spellings of one directory have become the same text by now, so the second adds
        // nothing and the first keeps its place in the search.
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
    }
    return entries;
}

// The part of the run path that points out of the workspace, without the entries relative to the
// build tree. It is empty for toolchains whose shared objects aren't ".so", just as link_command
// gives those no run path.
std::vector<std::string> toolchain_driver::outside_run_path(const target_descriptor& target) const {
    if (toolchain.shared_object_suffix != ".so") return {};
    std::vector<std::string> entries = run_path_entries(target, layout_for(target));
    // Entries are either absolute or begin with "$ORIGIN", and an empty one is not let in, so the
    // first character decides.
    std::erase_if(entries, [](const std::string& entry) { return entry.front() != '/'; });
    return entries;
}

// Every place where the target's own link directories could hold its libraries, whether a file is
// there or not: by library, then by directory, the shared object before the archive. Two libraries
// and two directories give eight paths. The toolchain's link directories are not among them.
std::vector<fs::path> toolchain_driver::library_candidates(const target_descriptor& target,
                                                           const build_layout& where) const {
    std::vector<fs::path> files;
    for (const auto& library : target.link_libraries) {
        for (const auto& directory : target.link_directories) {
            fs::path base = resolve(where.project_directory, directory);
            for (const auto& name : {toolchain.shared_object_prefix + library + toolchain.shared_object_suffix,
                                     toolchain.archive_prefix + library + toolchain.archive_suffix}) {
                files.push_back(base / name);
            }
        }
    }
    return files;
}

// Keeps those candidates that exist at the time of the call, in the same order. A file whose state
// can't be read is left out, as if it were missing.
std::vector<fs::path> toolchain_driver::linked_library_files(const target_descriptor& target) const {
    std::vector<fs::path> files = library_candidates(target, layout_for(target));
    std::erase_if(files, [](const fs::path& file) {
        std::error_code ignored;
        return !fs::exists(file, ignored);
    });
    return files;
}

}  // namespace ze::pm
