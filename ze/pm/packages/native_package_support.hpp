#pragma once
// What the deb, rpm and pacman formats share: running their tools with one failure
// message, working on another root as a user who is not root, telling which
// distribution a root holds, reading tool output, and turning a package's
// dependencies into the names of the distribution packages that own the libraries it
// links. The library discovery that feeds the last step is here too
// (library_files.cpp): it finds the files the link editor would use, inside a root.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ze/pm/dependency_descriptor.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/package_manager.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm {

class native_package_support {
public:
    // The native package that owns a file (as the root's tools see it), or "".
    using owner_function = std::function<std::string(const std::string&)>;
    // What a dependency list carries for a dependency whose owner is unknown.
    using fallback_function = std::function<std::string(const dependency_descriptor&)>;
    // A distribution package's name as a dependency on the version of it that the root
    // holds ("zlib1g (>= 1:1.2.13)"), or the bare name when that can't be told.
    using versioned_function = std::function<std::string(const std::string&)>;

    // For run: the tool (named for the user) changing the package database of the root,
    // given SIGINT and the time to finish its transaction when pelk is interrupted, and
    // what pelk says while it waits for it. Its environment carries transaction_variable
    // with transaction_mark(tool, root).
    static process_options database_change(const std::string& tool, const std::filesystem::path& root);
    static constexpr const char* transaction_variable = "PELK_TRANSACTION";
    // "TOOL ROOT", the root absolute and lexically normal ("/" for this machine's).
    static std::string transaction_mark(const std::string& tool, const std::filesystem::path& root);
    // The command's result when it exits with 0; otherwise throws "Couldn't <action>:
    // `<command>` exited with status N" followed by a line feed and the tool's error
    // output (its standard output when the error output is empty). For a database change
    // the detail is its standard output, where its maintainer scripts' words are, followed
    // by its error output; and when it failed on its database's lock while a tool pelk
    // started on the same root still runs, the message names that tool and its process
    // instead of the tool's advice (removing the lock).
    // The tool's error output, in printable form like all outside text, also when it
    // succeeds: what it warns of (a script that failed, a dependency it was told to
    // ignore) is shown as a warning; for a database change with its standard output.
    static process_result run(const std::vector<std::string>& argv, const std::string& action,
                              const process_options& options = {});
    // "`COMMAND` said:" with the standard output (given for a database change) and the
    // error output of a tool that succeeded: a warning when the error output holds more
    // than blanks, otherwise information; nothing when both are blank.
    static void said(const std::vector<std::string>& argv, std::string_view error_output,
                     std::string_view standard_output = {});
    // Both texts, trailing blanks removed, the standard output first, on lines of their own.
    static std::string both_outputs(std::string_view standard_output, std::string_view error_output);

    // A database change started by pelk that still runs.
    struct lock_holder {
        std::string program;  // as the kernel names it
        int id = 0;
    };
    // The live tool whose environment carries the mark (see database_change) and that
    // leads its session, as a tool pelk started does; nothing when none.
    static std::optional<lock_holder> transaction_running(const std::string& mark);
    // For a database change that failed speaking of a lock: the tool pelk started on the
    // same database that still runs.
    static std::optional<lock_holder> lock_held(const process_options& options, const process_result& result);
    // A warning naming the package for each maintainer script that the tool's error
    // output says failed while the tool went on (rpm's "%post(...) scriptlet failed",
    // pacman's "command failed to execute correctly").
    static void script_failures_warn(const std::string& tool, const std::string& package,
                                     std::string_view error_output);

    // The command behind "unshare --map-root-user --" when a user who is not root works
    // on a root other than "/", so the tool may write there as root of its own namespace.
    static std::vector<std::string> as_root_of(const std::filesystem::path& root, std::vector<std::string> argv);
    // " (changing / needs root: run pelk with sudo, or give --root)" for a user who is
    // not root working on "/"; else "".
    static std::string root_hint(const std::filesystem::path& root);

    // Whether the root is this machine's "/": empty, or "/" once made lexically normal.
    static bool is_system(const std::filesystem::path& root);
    // The warning that the tool installs the package into a root that holds no
    // distribution with `option`, which makes it install whatever the package depends on
    // is missing.
    static void dependencies_forced(const std::string& tool, const std::filesystem::path& package_file,
                                    const std::filesystem::path& root, const std::string& option);
    // Whether an os-release file says a distribution lives there; "/" always does.
    static bool holds_distribution(const std::filesystem::path& root);
    // "deb", "rpm" or "pacman" from the root's os-release ID and ID_LIKE; "" when unknown.
    static std::string distribution_format(const std::filesystem::path& root);

    // Whether the directory, relative to the root, is one whose shared libraries the
    // dynamic loader's cache lists (ldconfig's): lib, usr/lib, usr/local/lib and their
    // 32/64-bit and multiarch kin.
    static bool loader_directory(const std::filesystem::path& directory);
    // Whether the file is a shared library; a file that is no ELF object pelk can read
    // is none.
    static bool shared_object(const std::filesystem::path& file);
    // Whether the staged tree holds a shared library in one of the loader's directories,
    // which the loader's cache must learn of when it is installed or removed.
    static bool holds_loader_libraries(const std::filesystem::path& staging_directory);

    // The machine name the kernel reports (uname), or "unknown".
    static std::string machine_name();

    // The non-empty lines of the text, trailing blanks (space, CR, LF) removed.
    static std::vector<std::string> lines(std::string_view text);
    // The text without trailing blanks.
    static std::string trimmed(std::string text);
    // The listed paths, relative to the base, that exist under the root and are not
    // directories, sorted.
    static std::vector<std::string> owned_files(const std::vector<std::string>& listed,
                                                const std::filesystem::path& root, const std::filesystem::path& base);
    // Runs a tool that lists a package's files, one a line: owned_files of its answer,
    // none when it fails.
    static std::vector<std::string> listed_files(const std::vector<std::string>& argv,
                                                 const std::filesystem::path& root, const std::filesystem::path& base);
    // Bytes of the regular files below the directory.
    static std::uint64_t tree_size(const std::filesystem::path& directory);
    // The names directly inside the directory, sorted.
    static std::vector<std::string> top_level(const std::filesystem::path& directory);
    // Where the library's .pc file is, as the root's package tools know the path, or "".
    static std::string pc_file(const std::filesystem::path& root, const std::string& library);
    // The package's dependencies as native package texts, each once, in first-seen order:
    // the owners of its libraries' files (through `versioned` when given: what it runs
    // with is at least what it was built against), else the owner of its .pc file, else
    // the fallback.
    static std::vector<std::string> dependency_packages(const package_metadata& metadata, const owner_function& owner,
                                                        const fallback_function& fallback,
                                                        const versioned_function& versioned = nullptr);
    // The versions a "!=" constraint keeps out, for the formats' conflict fields: the
    // fallback's text for "= VERSION" of each such dependency that takes the fallback,
    // each once. A package of the distribution found for it is taken at the version the
    // root holds, which the build checked.
    static std::vector<std::string> excluded_packages(const package_metadata& metadata, const owner_function& owner,
                                                      const fallback_function& fallback);

    // "'<tool>' is not installed" for the first tool not on PATH, else "".
    static std::string missing_tool(std::initializer_list<const char*> tools);
    // An installed package from a tool's "<name> <version>" answer, trailing blanks
    // removed; the version is empty when there is no blank.
    static installed_package installed(const std::string& answer);
    // The operator and version of a dependency's constraint; both empty without one.
    // "==" is given as "=".
    static std::pair<std::string, std::string> constraint_parts(const dependency_descriptor& dependency);
    // The version with every '-' turned into '_', which rpm and pacman keep for the release.
    static std::string release_free_version(std::string version);
    // Replaces the file with the text (atomically).
    static void text_write(const std::filesystem::path& path, const std::string& text);

    // The text with every carriage return and line feed turned into a blank: a
    // description is one line in every native format.
    static std::string one_line(std::string text);
    // Throws when a one-line field holds a control character or one of `forbidden`
    // (each character of it), naming the format, package and field: written unchecked,
    // such a value would add fields or sections of its own to the package's metadata.
    static void field_check(std::string_view format, std::string_view package, std::string_view field,
                            std::string_view value, std::string_view forbidden = {});
    // SOURCE_DATE_EPOCH as a number when it is set (no digits: 0), else the current time.
    static long long build_time();
    // The refusal to remove a package the root doesn't hold: "NAME is not installed",
    // followed by " under ROOT" for a root other than "/".
    static runtime_exception not_installed(const std::string& name, const std::filesystem::path& root);

    // Renames the finished temporary package file to its name; on failure removes it.
    static void package_file_commit(const std::filesystem::path& temporary, const std::filesystem::path& target);
    // The temporary name a package file is written under before it gets its own.
    static std::filesystem::path package_file_temporary(const std::filesystem::path& target);
    // Writes the package file through its temporary, with writer given the descriptor
    // to write to, and renames it to its name; the output directory is made when missing.
    // Whatever fails, no temporary is left behind.
    static void package_file_write(const std::filesystem::path& target, const std::function<void(int)>& writer);
    // The scratch directory a pack of the package lays its tool's input out in, inside
    // the output directory; named after this process like a temporary package file.
    static std::filesystem::path work_directory(const std::filesystem::path& output_directory,
                                                const std::string& package_name);
    // Removes the temporary files in the directory ("NAME.tmp.PID", as package files and
    // atomically replaced files are written) and the work directories whose process is
    // gone: what a pack that was killed (or failed, kept to look at) left behind.
    static void stale_temporaries_remove(const std::filesystem::path& directory);

    // Library discovery.

    // The shared objects, as sorted unique paths inside the root, that linking with the
    // -L directories and -l names would use; nothing when a library can't be found or
    // read. Static archives contribute nothing.
    static std::optional<std::vector<std::string>> shared_library_files(const std::filesystem::path& root,
                                                                        const std::vector<std::string>& directories,
                                                                        const std::vector<std::string>& names);
    // The -L directories (as paths inside the root), the root's multiarch directories,
    // then the standard ones.
    static std::vector<std::string> library_directories(const std::filesystem::path& root,
                                                        const std::vector<std::string>& directories);
    // The path inside the root once every symbolic link on the way is followed, never
    // leaving the root.
    static std::string resolved(const std::filesystem::path& root, const std::string& path);
    // Whether the file is a shared object, or (at depth 0) a linker script leading only to
    // shared objects; appends those objects to `files`.
    static bool loaded(const std::filesystem::path& root, const std::string& path, std::vector<std::string>& files,
                       int depth);
    // The absolute, non-archive input files a linker script names, in order, comments
    // removed; the words GROUP, INPUT, AS_NEEDED and the like are no paths.
    static std::vector<std::string> script_inputs(std::string_view script);
};

}  // namespace ze::pm
