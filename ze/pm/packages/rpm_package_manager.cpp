/*
 * Packs a staged tree with rpmbuild, and installs, erases and queries packages with rpm on the
 * running system or under another root. Packing turns the metadata into spec text, for which the
 * packages and versions present in the metadata's root are looked up, then builds under a
 * temporary name and commits the result only on success. Lookups in another root first check that
 * its database exists, while an install creates it before rpm runs. The class holds no state of
 * its own: what lasts is in the package files and in rpm's database.
 */
#include "ze/pm/packages/rpm_package_manager.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "core/filesystem/atomic_replace.hpp"
#include "core/process/interruption.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/native_package_support.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using support = native_package_support;

// Completes the message for a refused field, as in "Can't pack demo as an rpm: its version holds
// '%'".
constexpr char rpm_format_name[] = "an rpm";
// The database path under every other root: Debian's rpm keeps its own in the home
// directory, which under --root would be R/root/.rpmdb, different for every user.
constexpr char database_path[] = "/var/lib/rpm";
constexpr char ldconfig[] = "/sbin/ldconfig";

// Ties a script in the metadata to its spec section and to the file that carries it. The
// specification names that file and pack writes it, both from this one table, so they can't
// disagree on the name.
struct script_section {
    const std::string package_metadata::*script;
    const char* section;
    const char* file;
};
constexpr script_section script_sections[] = {
    {&package_metadata::post_install, "%post", "post_install"},
    {&package_metadata::pre_remove, "%preun", "pre_remove"},
    {&package_metadata::post_remove, "%postun", "post_remove"},
};

// Another root without rpm's database holds no package; asking rpm would create one there.
bool database_absent(const fs::path& root) {
    // A path that can't be examined counts as absent too, since exists returns false on an error.
    // The leading slash has to go: joined to a root, an absolute path would replace it and lead to
    // the running system's database.
    std::error_code ignored;
    return !support::is_system(root) && !fs::exists(root / fs::path(database_path).relative_path(), ignored);
}

// A '-' separates the version from the release in rpm's names, so 2.0-rc1 is written 2.0_rc1.
std::string rpm_version(const std::string& version) { return support::release_free_version(version); }

// Versions in constraints are written as the package's own are, or a met one is refused.
std::string requires_of(const dependency_descriptor& dependency) {
    const auto [op, version] = support::constraint_parts(dependency);
    // "other != 3-1" gives just "other" here, and the specification states the excluded version in
    // a Conflicts line. "same == 1.5-2" becomes "same = 1.5_2".
    if (op.empty() || op == "!=") return dependency.name;
    return dependency.name + " " + op + " " + rpm_version(version);
}

// "PACKAGE >= [EPOCH:]VERSION-RELEASE" with the version of the package that the root
// holds, or the bare name when it holds none.
std::string rpm_installed_at_least(const fs::path& root, const std::string& package) {
    if (database_absent(root)) return package;
    // An epoch of 1 gives 1:2.0-3, and a package without one gives 2.0-3. The epoch has to be
    // kept, because rpm compares it before the version.
    std::vector<std::string> argv{"rpm", "--query", "--queryformat", "%|EPOCH?{%{EPOCH}:}:{}|%{VERSION}-%{RELEASE}"};
    rpm_package_manager::root({root, {}}, argv, false);
    argv.push_back(package);
    const process_result result = process_runner::run(support::as_root_of(root, argv));
    const std::string version = support::trimmed(result.out);
    // A failed query, or output that isn't a single word, falls back to the bare name: the
    // requirement gets looser, but the pack goes on and no broken constraint reaches the spec.
    if (result.status != 0 || version.empty() || version.find_first_of(" \n") != std::string::npos) return package;
    return package + " >= " + version;
}

// Takes ASCII letters, digits and a few signs, whatever the locale, and refuses a leading '-',
// which a command could read as an option. With it, owner treats output that isn't a package name
// as no owner.
bool valid_rpm_name(std::string_view name) {
    if (name.empty() || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-';
    });
}

// The directories rpm must not claim: the prefix, its ancestors and its usual
// subdirectories, which other packages share.
std::set<fs::path> shared_directories(const std::string& prefix) {
    std::set<fs::path> shared;
    // For /usr/local the set starts with usr/local and usr, relative like the staged paths that
    // file_list looks up in it, and then gains usr/local/bin, usr/local/lib/pkgconfig and the
    // others. For the prefix / there are no ancestors to add, and bin, lib and so on stand at the
    // top.
    const fs::path q = fs::path(prefix).relative_path().lexically_normal();
    for (fs::path p = q; !p.empty() && p != "."; p = p.parent_path()) shared.insert(p);
    for (const char* below : {"bin", "lib", "lib64", "include", "share", "lib/pkgconfig", "share/pkgconfig"})
        shared.insert(q / below);
    return shared;
}

// Writes one %files line per entry rather than naming whole trees. A directory therefore needs
// %dir, or rpm would take in all that lies below it and list those files twice.
std::string file_list(const package_metadata& metadata, const fs::path& staging_directory) {
    struct item {
        fs::path relative;
        bool directory = false;
    };
    std::vector<item> items;
    for (fs::recursive_directory_iterator it(staging_directory), end; it != end; ++it) {
        // The status of the link itself is read, so a link to a directory is listed as a plain
        // entry and gets no %dir.
        const fs::file_status status = it->symlink_status();
        items.push_back({it->path().lexically_relative(staging_directory), fs::is_directory(status)});
    }
    // The order in which a directory is read is unspecified; sorting gives equal trees the same
    // spec text.
    std::sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.relative < b.relative; });
    const std::set<fs::path> shared = shared_directories(metadata.prefix);
    std::string list;
    for (const auto& i : items) {
        const std::string path = i.relative.generic_string();
        // A line feed would end the line and a quote the quoted name early.
        support::field_check(rpm_format_name, metadata.name, "staged file " + path, path, "\"");
        // Only the directory's own line is dropped: usr/local/bin goes unlisted, but
        // usr/local/bin/demo still gets its line.
        if (i.directory && shared.count(i.relative)) continue;
        if (i.directory) list += "%dir ";
        list += "\"/" + rpm_package_manager::escaped(path) + "\"\n";
    }
    return list;
}

}  // namespace

std::string rpm_package_manager::name() const { return "rpm"; }

// Version 2.0-rc1 of demo for x86_64 gives demo-2.0_rc1-1.x86_64.rpm. The 1 before the
// architecture has to agree with the Release line in the specification.
std::string rpm_package_manager::file_name(const package_metadata& metadata) const {
    return metadata.name + "-" + rpm_version(metadata.version) + "-1." + metadata.architecture + ".rpm";
}

std::string rpm_package_manager::unavailable_reason() const { return support::missing_tool({"rpmbuild", "rpm"}); }

std::string rpm_package_manager::escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

std::string rpm_package_manager::specification(const package_metadata& metadata, const fs::path& staging_directory,
                                               const fs::path& script_directory) {
    const std::string version = rpm_version(metadata.version);
    // The name stands in for an empty description, as rpm demands a summary. Folding to one line
    // keeps a line feed in the description from starting a tag or a section of its own.
    const std::string summary = support::one_line(metadata.description.empty() ? metadata.name : metadata.description);
    // '%' in these would be expanded as macros when rpmbuild reads them, even in the
    // file name it writes, so they are refused rather than escaped.
    support::field_check(rpm_format_name, metadata.name, "name", metadata.name, " /%");
    // The check is on the rewritten version, the form that reaches both the spec and the file
    // name.
    support::field_check(rpm_format_name, metadata.name, "version", version, " /%");
    support::field_check(rpm_format_name, metadata.name, "architecture", metadata.architecture, " /%");
    support::field_check(rpm_format_name, metadata.name, "url", metadata.url);
    support::field_check(rpm_format_name, metadata.name, "description", summary);

    std::string spec;
    spec += "Name: " + metadata.name + "\n";
    spec += "Version: " + version + "\n";
    spec += "Release: 1\n";
    spec += "Summary: " + escaped(summary) + "\n";
    spec += "License: Unspecified\n";
    if (!metadata.url.empty()) spec += "URL: " + escaped(metadata.url) + "\n";
    // Keeps rpmbuild from deriving requirements and provided names from the staged files, so the
    // dependencies on other packages are the ones written below.
    spec += "AutoReqProv: no\n";
    // Owners and installed versions are looked up in the metadata's root, not on the machine that
    // packs. When that root has no rpm database, owner returns "" and the dependency goes in under
    // its own name, as in "Requires: zlib >= 1.2".
    const auto owner_in_root = [&metadata](const std::string& file) { return owner(metadata.root, file); };
    const auto requires_texts = support::dependency_packages(
        metadata, owner_in_root, requires_of,
        [&metadata](const std::string& package) { return rpm_installed_at_least(metadata.root, package); });
    for (const auto& text : requires_texts) {
        support::field_check(rpm_format_name, metadata.name, "dependency", text);
        spec += "Requires: " + escaped(text) + "\n";
    }
    // rpm has no "!=": the version left out is one the package conflicts with.
    for (const auto& text : support::excluded_packages(metadata, owner_in_root, requires_of)) {
        support::field_check(rpm_format_name, metadata.name, "dependency", text);
        spec += "Conflicts: " + escaped(text) + "\n";
    }
    // A line that begins with '%' once expanded would open a section of its own.
    spec += "\n%description\n" + std::string(summary.front() == '%' ? " " : "") + escaped(summary) + "\n";
    spec += "\n%install\nmkdir -p \"%{buildroot}\"\n";
    // The "/." copies what the tree holds, not the directory itself, and -a keeps links and modes.
    // The path is escaped for rpm, which expands the section first, and quoted for the shell that
    // then runs it.
    spec += "cp -a " + process_runner::quote(escaped(fs::absolute(staging_directory).string() + "/.")) +
            " \"%{buildroot}/\"\n";
    // The loader's cache learns of the shared libraries installed or removed: the
    // scripts the project gives run ldconfig first (written so by pack).
    const bool for_ldconfig = support::holds_loader_libraries(staging_directory);
    for (const auto& s : script_sections) {
        // Before a removal the libraries are still in place, so a new cache would change nothing;
        // only the two sections that run after files came or went need it.
        const bool runs_ldconfig = for_ldconfig && s.script != &package_metadata::pre_remove;
        if ((metadata.*s.script).empty()) {
            // With -p, ldconfig itself is the program of the section, so no shell is needed in the
            // root for it.
            if (runs_ldconfig) spec.append("\n").append(s.section).append(" -p ").append(ldconfig).append("\n");
            continue;
        }
        const std::string file = escaped((fs::absolute(script_directory) / s.file).string());
        support::field_check(rpm_format_name, metadata.name, "scratch directory", file, "\"");
        spec.append("\n").append(s.section).append(" -f \"").append(file).append("\"\n");
    }
    spec += "\n%files\n" + file_list(metadata, staging_directory);
    return spec;
}

// The final name is touched in two places: by the commit after a good build and by the removal
// after a failed one. The work directory goes away on success but stays after a failed build, so
// the spec and scripts given to rpmbuild can be looked at.
fs::path rpm_package_manager::pack(const package_metadata& metadata, const fs::path& staging_directory,
                                   const fs::path& output_directory) const {
    fs::create_directories(output_directory);
    support::stale_temporaries_remove(output_directory);
    const fs::path output = fs::absolute(output_directory);
    const fs::path work = support::work_directory(output, metadata.name);
    const fs::path package = output / file_name(metadata);
    // rpmbuild writes its final name as it goes: a failed build must leave no package.
    const fs::path temporary = support::package_file_temporary(package);
    // Names what has to go if the process is interrupted. It stands before the first of these
    // paths is created and lives until the function returns, so it covers the whole build.
    const core::process::interruption::leftovers interrupted{{work, temporary}};
    // The name holds the process id, so a directory found here is left from an earlier pack under
    // the same id; its scripts must not mix with the new ones.
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path spec_file = work / (metadata.name + ".spec");
    support::text_write(spec_file, specification(metadata, staging_directory, work));
    const bool for_ldconfig = support::holds_loader_libraries(staging_directory);
    for (const auto& s : script_sections) {
        if ((metadata.*s.script).empty()) continue;
        const bool runs_ldconfig = for_ldconfig && s.script != &package_metadata::pre_remove;
        // With shared libraries staged and "echo hi" as post_install, the file holds
        // /sbin/ldconfig and then echo hi, so programs that the project's script starts can
        // already load the new libraries.
        support::text_write(work / s.file,
                            (runs_ldconfig ? std::string(ldconfig) + "\n" : std::string()) + escaped(metadata.*s.script));
    }

    // The values after --define are macro bodies, so paths in them are escaped, while %{nil} is
    // meant to expand to nothing. The settings without a path turn off build-id links, the debug
    // package and the processing of installed files, which would add to the staged tree or alter
    // it, and the use of a changelog date, as the spec has no changelog.
    const std::vector<std::string> argv{"rpmbuild",
                                        "-bb",
                                        "--quiet",
                                        "--target",
                                        metadata.architecture,
                                        "--define",
                                        "_topdir " + escaped(work.string()),
                                        "--define",
                                        "_rpmdir " + escaped(output.string()),
                                        "--define",
                                        "_rpmfilename " + escaped(temporary.filename().string()),
                                        "--define",
                                        "_build_id_links none",
                                        "--define",
                                        "debug_package %{nil}",
                                        "--define",
                                        "__os_install_post %{nil}",
                                        "--define",
                                        "_source_date_epoch_from_changelog 0",
                                        spec_file.string()};
    try {
        support::run(argv, "pack " + metadata.name + " with rpmbuild");
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        // A failed pack leaves no package of this name, not even an older one; an
        // interrupted one leaves the older one as it was.
        if (!core::process::interruption::stopping()) fs::remove(package, ignored);
        throw;
    }
    support::package_file_commit(temporary, package);
    fs::remove_all(work);
    return package;
}

// Adds nothing for the running system, where rpm's configured database is the right one. The
// database path goes without the root in front, since rpm reads it inside --root: for root R it
// means R/var/lib/rpm, the place that database_absent checks.
void rpm_package_manager::root(const install_location& location, std::vector<std::string>& argv, bool create) {
    if (support::is_system(location.root)) return;
    if (create) fs::create_directories(location.root);
    argv.insert(argv.end(), {"--root", location.root.string(), "--dbpath", database_path});
}

namespace {

// rpm dies on a signal that comes while it creates its database, before it has set its
// handlers, and leaves an empty database file that it can't open again: the database is
// made whole beside its place, then moved there.
void database_create(const fs::path& root) {
    const fs::path place = root / fs::path(database_path).relative_path();
    fs::create_directories(place.parent_path());
    // A sibling of the final path keeps the rename within one filesystem, where it is a single
    // step: another process sees either no database or a whole one.
    const fs::path temporary = support::package_file_temporary(place);
    const core::process::interruption::leftovers interrupted{{temporary}};
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    // One that a killed install left, its process gone.
    for (fs::directory_iterator it(place.parent_path(), ignored), end; !ignored && it != end; it.increment(ignored)) {
        const std::string name = it->path().filename().string();
        const std::optional<pid_t> writer = core::filesystem::temporary_writer(name);
        std::error_code kind;
        // is_directory follows links, hence the separate test that leaves a link alone. A name
        // from which no writer's process id can be read is left too, as nothing tells whether it
        // is still in use.
        if (!name.starts_with(".rpm.tmp.") || !writer || !it->is_directory(kind) || it->is_symlink(kind)) continue;
        // Signal 0 delivers nothing and only tests for the process. ESRCH alone means that it is
        // gone; a refusal with EPERM means that it runs under another user and may still be
        // filling its directory.
        if (::kill(*writer, 0) != 0 && errno == ESRCH) fs::remove_all(it->path(), kind);
    }
    ignored.clear();
    // The database path is again one inside the root: rpm creates /var/lib/ plus the temporary's
    // file name under it, which is the very path that the rename below moves.
    const std::vector<std::string> argv{"rpm", "--initdb", "--root", root.string(), "--dbpath",
                                        (fs::path(database_path).parent_path() / temporary.filename()).string()};
    try {
        support::run(support::as_root_of(root, argv), "make rpm's database in " + root.string());
        std::error_code error;
        // A directory can't be renamed onto one that has entries, so a database that appeared
        // meanwhile isn't replaced, and the spare one is dropped by the last remove_all.
        fs::rename(temporary, place, error);
        // Another install made one meanwhile: that one serves.
        if (error && !fs::exists(place, ignored)) throw fs::filesystem_error("cannot rename", temporary, place, error);
    } catch (...) {
        fs::remove_all(temporary, ignored);
        throw;
    }
    fs::remove_all(temporary, ignored);
}

}  // namespace

void rpm_package_manager::install(const fs::path& package_file, const install_location& location) const {
    // --upgrade also installs a package that isn't there yet, and --replacepkgs allows the same
    // version again. Digests are the level asked for because pack doesn't sign, and a level that
    // demands signatures would refuse its packages.
    std::vector<std::string> argv{"rpm", "--upgrade", "--replacepkgs", "--define", "_pkgverify_level digest"};
    // Has to come before rpm runs on this root, or rpm would create the database in place, with
    // the risk that database_create avoids.
    if (database_absent(location.root)) database_create(location.root);
    root(location, argv, true);
    // Without a distribution in the root, its database can't be expected to list the packages
    // named in Requires, and rpm would refuse the install over them.
    if (!support::holds_distribution(location.root)) {
        support::dependencies_forced("rpm", package_file, location.root, "--nodeps");
        argv.emplace_back("--nodeps");
    }
    argv.push_back(package_file.string());
    const process_result result =
        support::run(support::as_root_of(location.root, argv),
                     "install " + package_file.filename().string() + " with rpm" + support::root_hint(location.root),
                     support::database_change("rpm", location.root));
    // A failing %post doesn't undo an install, so rpm's error output is searched for script
    // failures even after the command has succeeded.
    support::script_failures_warn("rpm", package_file.filename().string(), result.err);
}

void rpm_package_manager::uninstall(const std::string& package_name, const install_location& location) const {
    // Gives an error that names the package and the root instead of rpm's own. It also covers a
    // root without a database, where query finds nothing and rpm --erase is not started.
    if (!query(package_name, location)) throw support::not_installed(package_name, location.root);
    std::vector<std::string> argv{"rpm", "--erase"};
    root(location, argv, false);
    argv.push_back(package_name);
    const process_result result = support::run(support::as_root_of(location.root, argv),
                                               "remove " + package_name + " with rpm" + support::root_hint(location.root),
                                               support::database_change("rpm", location.root));
    support::script_failures_warn("rpm", package_name, result.err);
}

std::optional<installed_package> rpm_package_manager::query(const std::string& package_name,
                                                            const install_location& location) const {
    if (database_absent(location.root)) return std::nullopt;
    std::vector<std::string> argv{"rpm", "--query", "--queryformat", "%{NAME} %{VERSION}-%{RELEASE}\\n"};
    root(location, argv, false);
    argv.push_back(package_name);
    // Runs without the error handling of support::run, because a package that isn't installed is a
    // valid answer here and ends as an empty optional.
    const process_result version = process_runner::run(support::as_root_of(location.root, argv));
    if (version.status != 0) return std::nullopt;
    installed_package answer = support::installed(version.out);

    std::vector<std::string> list{"rpm", "--query", "--list"};
    root(location, list, false);
    list.push_back(package_name);
    // A second query fetches the files. They come back relative to the root and without
    // directories: usr/local/bin/demo is listed, usr/local/share/demo is not.
    answer.files = support::listed_files(support::as_root_of(location.root, list), location.root, "/");
    return answer;
}

std::string rpm_package_manager::owner(const fs::path& root_path, const std::string& file) {
    if (database_absent(root_path)) return {};
    std::vector<std::string> argv{"rpm", "--query", "--queryformat", "%{NAME}\\n"};
    root({root_path, {}}, argv, false);
    // The file is named as seen from inside the root, such as /usr/local/bin/demo, without the
    // root in front.
    argv.insert(argv.end(), {"--file", file});
    const process_result result = process_runner::run(support::as_root_of(root_path, argv));
    if (result.status != 0) return {};
    const auto found = support::lines(result.out);
    // Several packages can own one file, and rpm then prints a name per line; the first one is
    // taken.
    return !found.empty() && valid_rpm_name(found.front()) ? found.front() : std::string();
}

}  // namespace ze::pm
