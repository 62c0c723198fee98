/*
 * Runs native package tools and turns their answers, and the state of a root directory, into what
 * the deb, rpm and pacman formats need. A database change starts with database_change, which puts
 * a mark naming tool and root into the child's environment; when run sees such a change fail over
 * a lock, it searches the live processes for that mark. Dependencies go through owners_of, which
 * asks the caller's functions who owns a library or .pc file, before the caller's fallback is
 * used. Package files are written under a name ending in the process id and then renamed, and
 * stale_temporaries_remove later uses that id to tell leftovers from work in progress.
 */
#include "ze/pm/packages/native_package_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

#include "core/filesystem/atomic_replace.hpp"
#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "core/process/interruption.hpp"
#include "core/process/process_status.hpp"
#include "ze/pm/journal/tool_output.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/elf_object.hpp"
#include "ze/pm/packages/package_config_manager.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

// Looks at the entry itself, so a dangling link counts as present. Inside another root an absolute
// link would otherwise be looked up from this machine's "/", and the answer would depend on the
// wrong system.
bool exists_without_following(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    // A missing entry, or a parent that is no directory, is an ordinary "no". Other errors, such
    // as a directory that may not be searched, throw, so that "can't tell" is not taken for
    // "absent".
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
        throw fs::filesystem_error("cannot read the status of", path, error);
    return fs::exists(status);
}

// Each os-release ID and ID_LIKE value, quotes dropped, between blanks.
std::string distribution_words(const fs::path& base) {
    std::ifstream in(base / "etc/os-release", std::ios::binary);
    // The second place is read only when the first can't be opened; the two files are never
    // merged.
    if (!in) in = std::ifstream(base / "usr/lib/os-release", std::ios::binary);
    std::string words;
    std::string line;
    while (in && std::getline(in, line)) {
        // The match is anchored at the start of the line, so VERSION_ID= is not mistaken for ID=.
        if (line.rfind("ID=", 0) != 0 && line.rfind("ID_LIKE=", 0) != 0) continue;
        std::string value = line.substr(line.find('=') + 1);
        value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '"' || c == '\''; }),
                    value.end());
        words += ' ';
        words += value;
    }
    // The closing blank bounds the last word as the leading ones bound the others. ID=linuxmint
    // with ID_LIKE="ubuntu debian" gives " linuxmint ubuntu debian ", in which a caller can search
    // for " debian " as a whole word.
    return words + ' ';
}

// Names a character so that it can be seen in an error message: byte 0x07 becomes "the control
// character 0x07", while a printable one such as a comma is shown between single quotes.
std::string character_name(unsigned char c) {
    switch (c) {
    case '\n': return "a line feed";
    case '\r': return "a carriage return";
    case '\t': return "a tab";
    case ' ': return "a blank";
    default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", c);
        return std::string("the control character ") + code;
    }
    return std::string("'") + static_cast<char>(c) + "'";
}

}  // namespace

// Order matters here: the interruption check comes before the status is judged, then success is
// reported through said, then a held lock is looked for, and only then is the general failure
// message built.
process_result native_package_support::run(const std::vector<std::string>& argv, const std::string& action,
                                           const process_options& options) {
    process_result result = process_runner::run(argv, options);
    // A tool that an interruption stopped has not failed: the pack or install ends here.
    core::process::interruption::check();
    // A database change runs maintainer scripts, whose words are on the tool's standard
    // output (all of them with pacman, where dpkg and rpm give them theirs) as much as on
    // its error output: both are the tool's say.
    const std::string_view standard_output = options.transaction ? std::string_view(result.out) : std::string_view();
    if (result.status == 0) {
        said(argv, result.err, standard_output);
        return result;
    }
    // Only a database change is asked about, since only its options carry the mark. It must come
    // before the general message, which would pass on the tool's own words about the lock.
    if (const std::optional<lock_holder> holder = options.transaction ? lock_held(options, result) : std::nullopt)
        throw runtime_exception(
            "Couldn't {}: {} (process {}), which pelk started, still runs and holds the lock of the package "
            "database. Let it end, then try again",
            action, holder->program, holder->id);
    const std::string text = options.transaction ? both_outputs(standard_output, result.err)
                                                 : trimmed(!result.err.empty() ? result.err : result.out);
    // The line feed belongs to the detail, so a tool that failed without a word leaves a message
    // that ends right after the status.
    const std::string detail = text.empty() ? std::string() : "\n" + printable_tool_output(text, argv);
    throw runtime_exception("Couldn't {}: `{}` exited with status {}{}", action, process_runner::join(argv),
                            result.status, core::text::verbatim{detail});
}

void native_package_support::said(const std::vector<std::string>& argv, std::string_view error_output,
                                  std::string_view standard_output) {
    // Both outputs are joined for the text, but the level depends on the error output alone: a
    // script that prints only to standard output is reported as information.
    const std::string text = both_outputs(standard_output, error_output);
    if (text.empty()) return;
    // A warning when the tool wrote to its error output; otherwise what its scripts and
    // the tool itself had to tell.
    const bool warned = !trimmed(std::string(error_output)).empty();
    core::log::journal::emit_if(warned ? core::log::journal_level::warn : core::log::journal_level::info,
                                "`{}` said:\n{}", process_runner::join(argv),
                                core::text::verbatim{printable_tool_output(text, argv)});
}

std::string native_package_support::both_outputs(std::string_view standard_output, std::string_view error_output) {
    std::string text = trimmed(std::string(standard_output));
    const std::string error_text = trimmed(std::string(error_output));
    // The separator is added only between two texts that both hold something, so a lone text gets
    // no empty line before or after it, and two blank ones give "", which callers test for.
    if (!text.empty() && !error_text.empty()) text += '\n';
    return text + error_text;
}

// Marks are compared as exact text, so each spelling of a root has to end in the same string.
// Symbolic links are not resolved: a root reached through a link has a mark of its own.
std::string native_package_support::transaction_mark(const std::string& tool, const fs::path& root) {
    if (is_system(root)) return tool + " /";
    fs::path normal = fs::absolute(root).lexically_normal();
    // After normalizing, "/srv/root/" still ends in a slash and so has no file name; its parent
    // path is "/srv/root", the same as for the spelling without the slash.
    if (!normal.has_filename()) normal = normal.parent_path();
    return tool + " " + normal.string();
}

std::optional<native_package_support::lock_holder> native_package_support::lock_held(const process_options& options,
                                                                                     const process_result& result) {
    // A test on the tool's words comes first, so a failure that has nothing to do with a lock does
    // not cost a walk through the processes.
    if (both_outputs(result.out, result.err).find("lock") == std::string::npos) return std::nullopt;
    // The mark is taken from the options the failed tool was started with, so the search is for
    // exactly the same tool and root. Options without a mark can't be matched to a process and
    // give nothing.
    const auto mark = std::find_if(options.environment.begin(), options.environment.end(),
                                   [](const auto& entry) { return entry.first == transaction_variable; });
    if (mark == options.environment.end()) return std::nullopt;
    return transaction_running(mark->second);
}

std::optional<native_package_support::lock_holder> native_package_support::transaction_running(const std::string& mark) {
    const std::string entry = std::string(transaction_variable) + "=" + mark;
    std::optional<lock_holder> found;
    // The callback has no way to end the walk, so once a holder is found the remaining processes
    // are passed over and the first match stays.
    core::process::process_status::each([&](const core::process::process_status& status) {
        // The tool itself leads the session pelk started it in; its scripts carry the mark too.
        if (found || status.ended() || status.session != status.id) return;
        // The kernel gives the environment as NAME=VALUE entries, each ended by a NUL byte, hence
        // the delimiter below. When the file can't be opened, because the process is gone or
        // belongs to another user, the loop reads nothing and the process is passed over.
        std::ifstream in("/proc/" + std::to_string(status.id) + "/environ", std::ios::binary);
        for (std::string each; std::getline(in, each, '\0');) {
            // The whole entry must be equal: a mark for "/srv/a" must not match a tool that works
            // on "/srv/ab".
            if (each != entry) continue;
            found = lock_holder{status.name.data(), status.id};
            return;
        }
    });
    return found;
}

void native_package_support::script_failures_warn(const std::string& tool, const std::string& package,
                                                  std::string_view error_output) {
    // For "warning: %post(foo-1.0-1.x86_64) scriptlet failed, exit status 3" the section is "post"
    // and the rest is ", exit status 3", which gives "The post-install script of foo-1.0-1.x86_64
    // failed, exit status 3: rpm went on" when the tool is named rpm.
    for (const std::string& line : lines(error_output)) {
        // rpm: "warning: %post(NAME-VERSION-RELEASE.ARCH) scriptlet failed, exit status 3"
        const std::size_t percent = line.find('%');
        // Each search starts where the one before it ended. A search from npos finds nothing and
        // gives npos again, so the three results can be tested together afterwards.
        const std::size_t open = line.find('(', percent);
        const std::size_t close = line.find(") scriptlet failed", open);
        if (percent != std::string::npos && open != std::string::npos && close != std::string::npos) {
            // A section that is not listed here is still reported, under its own name with the
            // percent sign: "triggerin" becomes "%triggerin".
            static const std::map<std::string, std::string, std::less<>> kinds{
                {"pre", "pre-install"},  {"post", "post-install"},     {"preun", "pre-remove"},
                {"postun", "post-remove"}, {"pretrans", "pre-transaction"}, {"posttrans", "post-transaction"}};
            const std::string section = line.substr(percent + 1, open - percent - 1);
            const auto kind = kinds.find(section);
            const std::string how = line.substr(close + std::strlen(") scriptlet failed"));
            core::log::journal::emit_if(core::log::journal_level::warn, "The {} script of {} failed{}: {} went on",
                                        kind != kinds.end() ? kind->second : "%" + section,
                                        line.substr(open + 1, close - open - 1), how, tool);
            continue;
        }
        // pacman: "error: command failed to execute correctly", after the install script ran
        if (line.find("command failed to execute correctly") != std::string::npos) {
            // The matched line does not say which package it is about, so the name comes from the
            // caller.
            core::log::journal::emit_if(core::log::journal_level::warn, "The install script of {} failed: {} went on",
                                        package, tool);
        }
    }
}

void native_package_support::dependencies_forced(const std::string& tool, const fs::path& package_file,
                                                 const fs::path& root, const std::string& option) {
    core::log::journal::emit_if(core::log::journal_level::warn,
                                "{} holds no distribution (no etc/os-release): {} installs {} with {}, without "
                                "checking that what it depends on is there",
                                root.string(), tool, package_file.filename().string(), option);
}

// The options tie three things together: the transaction flag makes run treat both outputs as the
// tool's say and look for a lock holder, the environment entry is what transaction_running finds,
// and the callback speaks while pelk waits.
process_options native_package_support::database_change(const std::string& tool, const fs::path& root) {
    process_options options;
    options.transaction = true;
    // By this mark a later run finds the tool still at work on the root's database.
    options.environment.emplace_back(transaction_variable, transaction_mark(tool, root));
    // The tool's name is captured by value because the callback outlives this call, travelling
    // inside the returned options.
    options.interrupted_while_running = [tool] {
        // A hang-up leaves the tool alone (the terminal is likely gone, a log may read this).
        if (core::process::interruption::caught() == SIGHUP) {
            core::log::journal::emit_if(core::log::journal_level::warn,
                                        "Hung up: waiting for {} to finish its transaction, which goes on to its end",
                                        tool);
            return;
        }
        core::log::journal::emit_if(core::log::journal_level::warn,
                                    "Waiting for {} to finish its transaction; interrupt again to kill it, which may "
                                    "leave its database to mend",
                                    tool);
    };
    return options;
}

std::vector<std::string> native_package_support::as_root_of(const fs::path& root, std::vector<std::string> argv) {
    // On "/" the command is left alone: a user namespace maps only the caller's own user to root,
    // which gives no right to change files that belong to the real root. root_hint covers that
    // case with advice instead.
    if (::geteuid() != 0 && !is_system(root)) argv.insert(argv.begin(), {"unshare", "--map-root-user", "--"});
    return argv;
}

std::string native_package_support::root_hint(const fs::path& root) {
    // Starts with a blank because it is meant to be appended to a message; it is empty when there
    // is nothing to advise.
    if (is_system(root) && ::geteuid() != 0) return " (changing / needs root: run pelk with sudo, or give --root)";
    return {};
}

bool native_package_support::is_system(const fs::path& root) {
    // The comparison is on text alone: "/usr/.." normalizes to "/" and counts, while "." does not,
    // even when the current directory is "/".
    return root.empty() || root.lexically_normal() == fs::path("/");
}

bool native_package_support::holds_distribution(const fs::path& root) {
    if (is_system(root)) return true;
    return exists_without_following(root / "etc/os-release") || exists_without_following(root / "usr/lib/os-release");
}

std::string native_package_support::distribution_format(const fs::path& root) {
    // An empty root also stands for this machine, so it is replaced by "/" here; otherwise the
    // os-release paths would be relative to the current directory.
    const std::string words = distribution_words(is_system(root) ? fs::path("/") : root);
    // Matches whole words only, thanks to the blanks on both sides: "arch" is not found in
    // "archarm", and "opensuse-leap" does not match "opensuse" but is recognized when its ID_LIKE
    // names "suse" or "opensuse".
    const auto any = [&words](std::initializer_list<std::string_view> names) {
        for (const auto name : names)
            if (words.find(std::string(" ").append(name).append(" ")) != std::string::npos) return true;
        return false;
    };
    // The groups are tried in this order, so a root whose words fit more than one gets the first
    // format that matches.
    if (any({"debian", "ubuntu"})) return "deb";
    if (any({"arch"})) return "pacman";
    if (any({"fedora", "rhel", "centos", "suse", "opensuse", "mageia"})) return "rpm";
    return {};
}

bool native_package_support::loader_directory(const fs::path& directory) {
    // Compared as text, so the directory must come relative to the root, without a leading or
    // trailing slash.
    const std::string text = directory.generic_string();
    for (std::string_view each : {"lib", "lib32", "lib64", "libx32", "usr/lib", "usr/lib32", "usr/lib64", "usr/libx32",
                                  "usr/local/lib"}) {
        if (text == each) return true;
    }
    // A multiarch directory, such as usr/lib/x86_64-linux-gnu.
    const std::string parent = directory.parent_path().generic_string();
    // Only a direct child of lib or usr/lib qualifies. "usr/lib/x86_64-linux-gnu/perl" has the
    // parent "usr/lib/x86_64-linux-gnu" and is refused.
    return (parent == "lib" || parent == "usr/lib") && directory.filename().string().find("-linux-") != std::string::npos;
}

bool native_package_support::shared_object(const fs::path& file) {
    try {
        const std::optional<elf_object> object = elf_object::of_file(file);
        return object && object->shared_library();
    } catch (const runtime_exception&) {
        // A file that can't be parsed is answered with "no" instead of ending the caller's walk.
        // Exceptions of other types still pass through.
        return false;
    }
}

bool native_package_support::holds_loader_libraries(const fs::path& staging_directory) {
    std::error_code error;
    // An error while walking ends the loop, and the answer is then false unless a library was
    // already found.
    for (fs::recursive_directory_iterator it(staging_directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind;
        // is_regular_file follows links, so links need a test of their own; the object a link
        // leads to is judged under its own name if it is in the tree.
        if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
        // A cheap test on the name before a file is opened as ELF. The text may stand anywhere in
        // the name, so "libz.so.1" passes as well as "libz.so".
        if (it->path().filename().string().find(".so") == std::string::npos) continue;
        if (loader_directory(it->path().parent_path().lexically_relative(staging_directory)) &&
            shared_object(it->path()))
            return true;
    }
    return false;
}

std::string native_package_support::machine_name() {
    struct utsname names {};
    if (::uname(&names) != 0) return "unknown";
    return names.machine;
}

std::vector<std::string> native_package_support::lines(std::string_view text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a line feed runs to the end of the text; start then moves past the
        // size, which ends the loop.
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line = trimmed(std::string(text.substr(start, end - start)));
        if (!line.empty()) result.push_back(std::move(line));
        start = end + 1;
    }
    return result;
}

std::string native_package_support::trimmed(std::string text) { return package_config_manager::trimmed(text); }

std::vector<std::string> native_package_support::owned_files(const std::vector<std::string>& listed,
                                                             const fs::path& root, const fs::path& base) {
    std::vector<std::string> kept;
    for (const auto& item : listed) {
        // With base "/", the item "/usr/bin/tool" becomes "usr/bin/tool", the form that can be
        // appended to the root.
        const fs::path relative = fs::path(item).lexically_relative(base);
        const std::string text = relative.generic_string();
        // The text is empty when no relative path can be formed, as between a relative item and an
        // absolute base, and it starts with ".." when the item lies outside the base. Neither may
        // be looked up under the root.
        if (text.empty() || text.rfind("..", 0) == 0) continue;
        std::error_code error;
        // The entry itself is examined, so a dangling link is kept, and so is a link to a
        // directory: both are files the package owns. Real directories, which packages share, are
        // dropped.
        const fs::file_status status = fs::symlink_status(root / relative, error);
        if (!error && fs::exists(status) && !fs::is_directory(status)) kept.push_back(text);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

std::vector<std::string> native_package_support::listed_files(const std::vector<std::string>& argv,
                                                              const fs::path& root, const fs::path& base) {
    // Calls the process runner directly, not run: here a failing tool means "no files", with
    // neither an exception nor a report of what it wrote.
    const process_result result = process_runner::run(argv);
    if (result.status != 0) return {};
    return owned_files(lines(result.out), root, base);
}

std::uint64_t native_package_support::tree_size(const fs::path& directory) {
    std::uint64_t total = 0;
    // Unlike holds_loader_libraries this uses the throwing calls, so an unreadable directory
    // raises an error instead of giving a total that is too small. A file with two hard links in
    // the tree counts twice.
    for (fs::recursive_directory_iterator it(directory), end; it != end; ++it)
        if (it->is_regular_file() && !it->is_symlink()) total += it->file_size();
    return total;
}

std::vector<std::string> native_package_support::top_level(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(directory)) names.push_back(item.path().filename().string());
    // Directory iteration has no defined order; sorting makes the result the same from one run to
    // the next.
    std::sort(names.begin(), names.end());
    return names;
}

// The fixed directories are tried first, then the pkgconfig directory of each subdirectory of
// usr/lib, which covers multiarch layouts. The first hit wins, and its path is given with a
// leading "/" but without the root. If usr/lib can't be listed, the fixed ones are still tried.
std::string native_package_support::pc_file(const fs::path& root, const std::string& library) {
    std::vector<std::string> directories{"usr/lib/pkgconfig", "usr/lib64/pkgconfig", "usr/share/pkgconfig"};
    std::error_code error;
    for (fs::directory_iterator it(root / "usr/lib", error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (it->is_directory(kind_error)) directories.push_back("usr/lib/" + it->path().filename().string() + "/pkgconfig");
    }
    for (const auto& directory : directories) {
        const std::string candidate = directory + "/" + library + ".pc";
        std::error_code status_error;
        if (fs::exists(root / candidate, status_error)) return "/" + candidate;
    }
    return {};
}

namespace {

// What the distribution's packages say of one dependency: the packages that own its
// library files (each with the version it is built against, when asked for), else the
// one that owns its .pc file; nothing when it takes the format's own translation. An
// empty list means it needs no package at all.
std::optional<std::vector<std::string>> owners_of(const package_metadata& metadata,
                                                  const dependency_descriptor& dependency,
                                                  const native_package_support::owner_function& owner,
                                                  const native_package_support::versioned_function& versioned) {
    // The three kinds of answer must be kept apart: nullopt sends the caller to its fallback, an
    // empty list adds no package, and a filled list names the owners. A dependency listed in
    // built_dependencies goes straight to the fallback.
    if (metadata.built_dependencies.contains(dependency.name)) return std::nullopt;
    if (const auto found = metadata.dependency_libraries.find(dependency.name);
        found != metadata.dependency_libraries.end()) {
        if (found->second.empty()) return std::vector<std::string>{};
        std::vector<std::string> owners;
        for (const auto& file : found->second) {
            std::string name = owner(file);
            // One file without an owner makes the whole list useless, since a partial one would
            // leave a needed library unmentioned. The loop stops, the sizes differ below, and the
            // .pc file is tried next.
            if (name.empty()) break;
            owners.push_back(versioned ? versioned(name) : std::move(name));
        }
        if (owners.size() == found->second.size()) return owners;
    }
    if (const std::string pc = native_package_support::pc_file(metadata.root, dependency.name); !pc.empty()) {
        if (std::string name = owner(pc); !name.empty()) return std::vector<std::string>{std::move(name)};
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> native_package_support::dependency_packages(const package_metadata& metadata,
                                                                     const owner_function& owner,
                                                                     const fallback_function& fallback,
                                                                     const versioned_function& versioned) {
    std::vector<std::string> result;
    const auto add = [&result](const std::string& text) {
        // A linear search instead of a set keeps the first-seen order. Two libraries owned by the
        // same package thus add it once, at the place of the first.
        if (std::find(result.begin(), result.end(), text) == result.end()) result.push_back(text);
    };
    for (const auto& specification : metadata.dependencies) {
        const dependency_descriptor dependency(specification);
        // This tests whether there is an answer, not whether the list holds something: an engaged
        // but empty list enters the branch and adds nothing, and the fallback is not asked.
        if (const auto owners = owners_of(metadata, dependency, owner, versioned)) {
            for (const auto& name : *owners) add(name);
        } else {
            add(fallback(dependency));
        }
    }
    return result;
}

std::vector<std::string> native_package_support::excluded_packages(const package_metadata& metadata,
                                                                   const owner_function& owner,
                                                                   const fallback_function& fallback) {
    std::vector<std::string> result;
    for (const auto& specification : metadata.dependencies) {
        dependency_descriptor dependency(specification);
        const auto [op, version] = constraint_parts(dependency);
        // Only the presence of an answer counts here, so no versioned function is passed. An empty
        // list is an answer too: a dependency that needs no package has no version to keep out.
        if (op != "!=" || owners_of(metadata, dependency, owner, nullptr)) continue;
        // The constraint is turned round before the fallback sees it: "!= 1.2" becomes "= 1.2", so
        // the fallback's text names exactly the version that a conflict field has to list.
        dependency.constraint = "= " + version;
        std::string text = fallback(dependency);
        if (std::find(result.begin(), result.end(), text) == result.end()) result.push_back(std::move(text));
    }
    return result;
}

std::string native_package_support::missing_tool(std::initializer_list<const char*> tools) {
    for (const char* tool : tools)
        if (!core::process::which(tool)) return std::string("'") + tool + "' is not installed";
    return {};
}

installed_package native_package_support::installed(const std::string& answer) {
    const std::string text = trimmed(answer);
    installed_package package;
    // Splits at the first blank, and later ones stay in the version: "zlib 1:1.3-1" gives the name
    // "zlib" and the version "1:1.3-1".
    const std::size_t blank = text.find(' ');
    package.name = text.substr(0, blank);
    package.version = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    return package;
}

std::pair<std::string, std::string> native_package_support::constraint_parts(const dependency_descriptor& dependency) {
    if (dependency.constraint.empty()) return {};
    // The operator and version are expected to be parted by a blank: ">= 1.2" gives ">=" and
    // "1.2". Without one the whole text is returned as the operator and the version stays empty.
    const std::size_t blank = dependency.constraint.find(' ');
    std::string op = dependency.constraint.substr(0, blank);
    // Both mean the same; no package format knows "==".
    if (op == "==") op = "=";
    if (blank == std::string::npos) return {op, {}};
    return {op, dependency.constraint.substr(blank + 1)};
}

std::string native_package_support::release_free_version(std::string version) {
    // For example "1.0-rc-1" becomes "1.0_rc_1". Different versions can end up the same, so the
    // result can't be turned back.
    std::replace(version.begin(), version.end(), '-', '_');
    return version;
}

void native_package_support::text_write(const fs::path& path, const std::string& text) {
    core::filesystem::atomic_replace(path, [&text](std::ostream& out) { out << text; });
}

std::string native_package_support::one_line(std::string text) {
    // Each character is replaced on its own, so a CR LF pair becomes two blanks and the length
    // does not change.
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

void native_package_support::field_check(std::string_view format, std::string_view package, std::string_view field,
                                         std::string_view value, std::string_view forbidden) {
    for (const char c : value) {
        // Plain char may be signed, and the bytes of a UTF-8 letter would then be negative and
        // compare below 0x20. As unsigned values they are 0x80 or more and pass. A tab is refused
        // like other control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || forbidden.find(c) != std::string_view::npos)
            throw runtime_exception("Can't pack {} as {}: its {} holds {}, which the package's metadata can't carry",
                                    package, format, field, character_name(byte));
    }
}

long long native_package_support::build_time() {
    // strtoll stops at the first character that is no digit, so "123abc" counts as 123, and a
    // number too large is held at the largest long long.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) return std::strtoll(epoch, nullptr, 10);
    return static_cast<long long>(std::time(nullptr));
}

// Builds the exception and returns it; throwing it is up to the caller.
runtime_exception native_package_support::not_installed(const std::string& name, const fs::path& root) {
    if (is_system(root)) return runtime_exception("{} is not installed", name);
    return runtime_exception("{} is not installed under {}", name, root);
}

fs::path native_package_support::package_file_temporary(const fs::path& target) {
    // For "foo.deb" and process 1234 the name is ".foo.deb.tmp.1234". It lies in the target's own
    // directory, so the final rename stays within one file system, and stale_temporaries_remove
    // reads the process id from the end.
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp.";
    name += std::to_string(::getpid());
    return target.parent_path() / name;
}

void native_package_support::package_file_write(const fs::path& target, const std::function<void(int)>& writer) {
    fs::create_directories(target.parent_path());
    const fs::path temporary = package_file_temporary(target);
    // O_NOFOLLOW makes the open fail when a link stands at the temporary name, so nothing is
    // written through it. O_TRUNC empties a leftover from an earlier process with the same id, and
    // the umask narrows the mode.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        throw runtime_exception("Couldn't write {}: {}", target, std::generic_category().message(errno));
    }
    // Removal errors are swallowed so that the reason for the failed write is what the user sees.
    const auto discard = [&temporary] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    try {
        // The writer must leave the descriptor open, since each path out of here closes it exactly
        // once. A std::system_error is reworded to name the target; other exceptions pass on
        // unchanged after the cleanup.
        writer(fd);
    } catch (const std::system_error& error) {
        ::close(fd);
        discard();
        throw runtime_exception("Couldn't write {} ({})", target, std::string(error.what()));
    } catch (...) {
        ::close(fd);
        discard();
        throw;
    }
    // Some file systems report a failed write only on close, so this has to be checked before the
    // file is given its final name.
    if (::close(fd) != 0) {
        discard();
        throw runtime_exception("Couldn't write {}: {}", target, std::generic_category().message(errno));
    }
    package_file_commit(temporary, target);
}

fs::path native_package_support::work_directory(const fs::path& output_directory, const std::string& package_name) {
    // Package "foo" in process 1234 gets ".work-foo.tmp.1234". Both the ".work-" start and the
    // process id at the end matter: stale_temporaries_remove deletes a directory only with that
    // start.
    return output_directory / (".work-" + package_name + ".tmp." + std::to_string(::getpid()));
}

void native_package_support::stale_temporaries_remove(const fs::path& directory) {
    // Collected first and removed afterwards, because it is unspecified what an iterator shows of
    // a directory that changes during the walk.
    std::vector<fs::path> stale;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone proves that
        // it is gone; EPERM means it lives under another user, so the entry is kept. This
        // process's own entries are skipped as well.
        const std::optional<pid_t> owner = core::filesystem::temporary_writer(name);
        // A process that still runs (or one we may not ask about) may be writing it.
        if (!owner || *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        // Never what a link there points to: the link itself goes.
        const bool work = name.starts_with(".work-") && it->is_directory(ignored) && !it->is_symlink(ignored);
        // A link to a regular file passes this test, but remove_all then deletes the link and
        // leaves its target. A directory without the ".work-" start is never collected.
        if (work || it->is_regular_file(ignored)) stale.push_back(it->path());
    }
    for (const auto& path : stale) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

void native_package_support::package_file_commit(const fs::path& temporary, const fs::path& target) {
    std::error_code error;
    // On success an existing package of the same name is replaced in one step, so readers see
    // either the old file or the complete new one.
    fs::rename(temporary, target, error);
    if (!error) return;
    // The cleanup gets an error code of its own, so the reason for the failed rename is still in
    // `error` when the exception is built.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error("cannot rename", temporary, target, error);
}

}  // namespace ze::pm
