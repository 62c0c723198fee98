/*
 * Builds Debian packages straight from a staged tree, without Debian's own build tools, and drives
 * dpkg and dpkg-query to install, purge and look up packages under a chosen root. Packing turns
 * the metadata into a control file, lists the tree as a tar, and writes both into an ar container
 * under a temporary name that becomes the package at the end. Names pass through one mapping to
 * Debian's spelling, so packing, querying and removal agree on them. For a root other than the
 * system's, each command line is pointed at the dpkg database inside that root.
 */
#include "ze/pm/packages/deb_package_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/process/child_process.hpp"
#include "core/text/format.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/native_package_support.hpp"
#include "ze/pm/packages/tar_archive.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using support = native_package_support;

constexpr char deb_format_name[] = "a deb";
// The ar header's fields are 12 digits of time and 10 digits of size.
constexpr long long time_limit = 1'000'000'000'000LL;
constexpr std::uint64_t member_limit = 10'000'000'000ULL;

// Dependency fields write strict comparisons as "<<" and ">>", so a "<" constraint on My_Lib with
// version 2.0 becomes "my-lib (<< 2.0)". A dependency with no operator, or with "!=", gives the
// bare name.
std::string deb_depends(const dependency_descriptor& dependency) {
    std::string text = deb_package_manager::package_name(dependency.name);
    auto [op, version] = support::constraint_parts(dependency);
    if (op.empty() || op == "!=") return text;
    if (op == "<") op = "<<";
    else if (op == ">") op = ">>";
    return text + " (" + op + " " + version + ")";
}

// Debian's rule for package names: lower-case letters, digits and "+-.", at least two,
// starting with a letter or digit.
bool valid_deb_name(std::string_view name) {
    if (name.size() < 2) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '+' && c != '-' && c != '.'))) return false;
    }
    return true;
}

// Appends one ar header: 16+12+6+6+8+10 characters plus the two closing bytes make 60. The widths
// pad but don't cut, so a longer number would shift the fields after it; pack() checks time and
// size against the limits first. The caller adds the member's bytes and the padding.
void append_member(std::string& out, std::string_view name, long long time, std::uint64_t size) {
    out += core::text::format("{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", name, time, 0, 0, "100644", size);
}

// dpkg given --root looks for its database at this same place, so commands built by root() and by
// administration() see the same packages.
fs::path database(const fs::path& root) { return root / "var/lib/dpkg"; }

// Asks dpkg which package owns the path; "" when none or the answer is no package name.
std::string search(const fs::path& root, const std::string& file) {
    std::vector<std::string> argv{"dpkg-query"};
    deb_package_manager::administration(root, argv);
    argv.insert(argv.end(), {"--search", file});
    const process_result result = process_runner::run(argv);
    if (result.status != 0) return {};
    for (const auto& line : support::lines(result.out)) {
        // Diverted paths get extra lines of this form ahead of the owner's line. They name the
        // diverting package, not an owner.
        if (line.rfind("diversion by ", 0) == 0) continue;
        // "libc6:amd64: /lib/x" is cut at its first colon to "libc6". A path shared by several
        // packages gives "a1, b1", which fails the name check and so counts as having no owner.
        std::string name = line.substr(0, line.find(':'));
        return valid_deb_name(name) ? name : std::string();
    }
    return {};
}

// "PACKAGE (>= VERSION)" with the version of the package that the root holds, or the
// bare name when it holds none.
std::string deb_installed_at_least(const fs::path& root, const std::string& package) {
    std::vector<std::string> argv{"dpkg-query"};
    deb_package_manager::administration(root, argv);
    argv.insert(argv.end(), {"--show", "--showformat", "${Version}", package});
    const process_result result = process_runner::run(argv);
    const std::string version = support::trimmed(result.out);
    // Blanks, commas and brackets are syntax in a dependency list, so a version holding one would
    // corrupt the field. The bare name still states the dependency, without its lower bound.
    if (result.status != 0 || version.empty() || version.find_first_of(" ,()\n") != std::string::npos) return package;
    return package + " (>= " + version + ")";
}

// Installing and removing need dpkg, which packing does not.
void dpkg_check(const std::string& action) {
    if (!core::process::which("dpkg"))
        throw runtime_exception(
            "Can't {}: 'dpkg' is not installed. `pelk pack` still writes the .deb; install it on the Debian system it "
            "is for",
            action);
}

// Writes the package file in one pass: the control member from memory, the data
// member streamed from the staged tree.
void write_package(int fd, long long time, const std::string& control, const tar_archive::listing& data,
                   std::uint64_t data_size) {
    std::string head = "!<arch>\n";
    // The size 4 is the length of "2.0\n", the format version, which has to be the first member.
    append_member(head, "debian-binary", time, 4);
    head += "2.0\n";
    append_member(head, "control.tar", time, control.size());
    head += control;
    // Members of an ar file start at even offsets. The filler byte isn't counted in the size that
    // the header states.
    if (control.size() % 2 != 0) head += '\n';
    append_member(head, "data.tar", time, data_size);
    // A write may take part of the buffer or be interrupted by a signal, so the loop goes on with
    // what is left.
    for (std::string_view rest = head; !rest.empty();) {
        const ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw std::system_error(errno, std::generic_category(), "write");
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    // The header written above already promises data_size bytes, so the listing must be the same
    // one that size was computed from.
    tar_archive::stream(fd, data);
    if (data_size % 2 != 0 && ::write(fd, "\n", 1) != 1) throw std::system_error(errno, std::generic_category(), "write");
}

}  // namespace

std::string deb_package_manager::name() const { return "deb"; }

// Debian names have no capitals or underscores: "My_Lib" becomes "my-lib". Other characters stay
// as they are, and a name already mapped is unchanged by a second pass.
std::string deb_package_manager::package_name(std::string name) {
    for (char& c : name) {
        if (c == '_') c = '-';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// Maps the kernel's machine names to Debian's, such as x86_64 to amd64. An unlisted name is passed
// through, so one already in Debian's spelling, like "amd64", also works.
std::string deb_package_manager::architecture(const std::string& machine) {
    if (machine == "x86_64") return "amd64";
    if (machine == "aarch64") return "arm64";
    if (machine == "i686" || machine == "i386") return "i386";
    if (machine == "armv7l") return "armhf";
    return machine;
}

// My_Lib 1.2 for x86_64 gives "my-lib_1.2_amd64.deb". The mapped name holds no underscore, so the
// first one marks where the version starts.
std::string deb_package_manager::file_name(const package_metadata& metadata) const {
    return package_name(metadata.name) + "_" + metadata.version + "_" + architecture(metadata.architecture) + ".deb";
}

// Checks each metadata value before it is put into the text, since the format is one field per
// line. Optional fields are left out when empty.
std::string deb_package_manager::control_file(const package_metadata& metadata, const fs::path& staging_directory) {
    const std::string package = package_name(metadata.name);
    const std::string arch = architecture(metadata.architecture);
    const std::string description = support::one_line(metadata.description.empty() ? metadata.name : metadata.description);
    support::field_check(deb_format_name, metadata.name, "name", metadata.name, " /");
    support::field_check(deb_format_name, metadata.name, "version", metadata.version, " /");
    support::field_check(deb_format_name, metadata.name, "architecture", arch, " /");
    support::field_check(deb_format_name, metadata.name, "url", metadata.url);
    support::field_check(deb_format_name, metadata.name, "description", description);

    // Files are looked up in the database of the metadata's root, so the dependencies found
    // reflect the packages that root holds.
    const auto owner_in_root = [&metadata](const std::string& file) { return owner(metadata.root, file); };
    const auto joined = [&metadata](const std::vector<std::string>& texts) {
        std::string list;
        for (const auto& text : texts) {
            support::field_check(deb_format_name, metadata.name, "dependency", text);
            if (!list.empty()) list += ", ";
            list += text;
        }
        return list;
    };
    const std::string depends = joined(support::dependency_packages(
        metadata, owner_in_root, deb_depends,
        [&metadata](const std::string& package) { return deb_installed_at_least(metadata.root, package); }));
    // dpkg has no "!=": the version left out is one the package breaks.
    const std::string breaks = joined(support::excluded_packages(metadata, owner_in_root, deb_depends));

    std::string control;
    control += "Package: " + package + "\n";
    control += "Version: " + metadata.version + "\n";
    control += "Architecture: " + arch + "\n";
    control += "Maintainer: pelk <packages@pelk.dev>\n";
    // The field counts KiB, rounded up: 1 byte gives 1, 1024 give 1 and 1025 give 2.
    control += "Installed-Size: " + std::to_string((support::tree_size(staging_directory) + 1023) / 1024) + "\n";
    if (!depends.empty()) control += "Depends: " + depends + "\n";
    if (!breaks.empty()) control += "Breaks: " + breaks + "\n";
    if (!metadata.url.empty()) control += "Homepage: " + metadata.url + "\n";
    control += "Description: " + description + "\n";
    return control;
}

fs::path deb_package_manager::pack(const package_metadata& metadata, const fs::path& staging_directory,
                                   const fs::path& output_directory) const {
    fs::create_directories(output_directory);
    support::stale_temporaries_remove(output_directory);
    // The control file checks the fields that the file name is made of.
    std::vector<tar_archive::entry> control_entries{{"./control", tar_archive::entry::kind::file, 0644,
                                                     control_file(metadata, staging_directory)}};
    tar_archive::listing data = tar_archive::list(staging_directory);
    // Debian's shared libraries are not executable, and those in the loader's directories
    // are made known to its cache by the ldconfig trigger.
    bool for_ldconfig = false;
    // Entries and sources run in parallel: sources[i] is the file on disk behind entries[i], so
    // neither may be reordered alone.
    for (std::size_t i = 0; i < data.entries.size(); ++i) {
        tar_archive::entry& e = data.entries[i];
        // The name test comes first and spares other files the check of their contents. It looks
        // for ".so" anywhere, so that "libz.so.1.3" matches too.
        const bool named_so = fs::path(e.path).filename().string().find(".so") != std::string::npos;
        if (e.type != tar_archive::entry::kind::file || !named_so || !support::shared_object(data.sources[i])) continue;
        // Clears the three execute bits, so 0755 becomes 0644. The change is to the archive entry;
        // the staged file keeps its mode.
        e.mode &= ~0111u;
        for_ldconfig = for_ldconfig || support::loader_directory(fs::path(e.path).parent_path());
    }
    if (for_ldconfig) {
        control_entries.push_back({"./triggers", tar_archive::entry::kind::file, 0644, "activate-noawait ldconfig\n"});
    }
    // A pack that fails leaves no package of this name, not even an older one.
    const fs::path package = output_directory / file_name(metadata);
    fs::remove(package);
    // dpkg runs these members as programs, hence mode 0755. An empty script gets no member.
    for (const auto& [script, member] : {std::pair{&metadata.post_install, "./postinst"},
                                         std::pair{&metadata.pre_remove, "./prerm"},
                                         std::pair{&metadata.post_remove, "./postrm"}}) {
        if (!script->empty()) control_entries.push_back({member, tar_archive::entry::kind::file, 0755, *script});
    }
    // Serialised once the triggers and scripts have been added, because the control member's size
    // is written ahead of its bytes.
    const std::string control = tar_archive::serialize(control_entries);

    // The prefix goes on before the size is taken, so that the size describes the paths as they
    // are written. The loader directory test above needed them without it.
    for (auto& e : data.entries) e.path.insert(0, "./");
    const std::uint64_t data_size = tar_archive::serialized_size(data);
    // The largest size that fits the ten digits is 9999999999. Checking here stops the pack before
    // a temporary file exists.
    if (data_size >= member_limit)
        throw runtime_exception("Can't pack {} as a deb: its data.tar of {} bytes is too big for the container's header",
                                metadata.name, data_size);

    const long long time = support::build_time();
    if (time < 0 || time >= time_limit)
        throw runtime_exception(
            "Can't pack {} as a deb: the time {} (SOURCE_DATE_EPOCH) is outside 0 to 999999999999, which the "
            "container's header can hold",
            metadata.name, time);

    const fs::path temporary = support::package_file_temporary(package);
    // O_NOFOLLOW refuses a symbolic link planted at the temporary's name instead of writing
    // through it, and O_CLOEXEC keeps the descriptor from programs started meanwhile.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) throw runtime_exception("Couldn't write {}", package);
    try {
        write_package(fd, time, control, data, data_size);
    } catch (const std::system_error&) {
        ::close(fd);
        // The error_code form of remove doesn't throw, so a failed cleanup can't replace the error
        // being reported.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw runtime_exception("Couldn't write {}", package);
    } catch (...) {
        ::close(fd);
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    // Some file systems report a failed write as late as close, so the package isn't complete
    // until this succeeds.
    if (::close(fd) != 0) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw runtime_exception("Couldn't write {}", package);
    }
    // Reached with the file fully written and closed, so a failure before this point leaves no
    // partial package under the final name.
    support::package_file_commit(temporary, package);
    return package;
}

// Adds --root unless the root is the system's own. With prepare set it also lays out an empty
// database first, which dpkg needs to find before it can install into a fresh root.
void deb_package_manager::root(const install_location& location, std::vector<std::string>& argv, bool prepare) {
    if (support::is_system(location.root)) return;
    if (prepare) {
        const fs::path d = database(location.root);
        fs::create_directories(d / "info");
        fs::create_directories(d / "updates");
        // Opening the stream would empty an existing status file and with it the record of
        // installed packages. symlink_status doesn't follow links, so even a dangling link counts
        // as present and is left alone.
        if (!fs::exists(fs::symlink_status(d / "status"))) std::ofstream(d / "status", std::ios::binary);
    }
    argv.insert(argv.end(), {"--root", location.root.string()});
}

// The counterpart of root() for dpkg-query: it names the database directory itself and creates
// nothing.
void deb_package_manager::administration(const fs::path& root, std::vector<std::string>& argv) {
    if (support::is_system(root)) return;
    argv.insert(argv.end(), {"--admindir", database(root).string()});
}

void deb_package_manager::install(const fs::path& package_file, const install_location& location) const {
    const std::string file = package_file.filename().string();
    dpkg_check("install " + file);
    std::vector<std::string> argv{"dpkg"};
    root(location, argv, true);
    // A root without a distribution has no packages to satisfy dependencies, and may lack the
    // helper programs that dpkg expects on its PATH; either would make dpkg refuse.
    if (!support::holds_distribution(location.root)) {
        support::dependencies_forced("dpkg", package_file, location.root, "--force-depends");
        argv.insert(argv.end(), {"--force-depends", "--force-bad-path"});
    }
    argv.insert(argv.end(), {"--install", package_file.string()});
    support::run(support::as_root_of(location.root, argv), "install " + file + " with dpkg",
                 support::database_change("dpkg", location.root));
}

void deb_package_manager::uninstall(const std::string& package_name_text, const install_location& location) const {
    dpkg_check("remove " + package_name_text);
    // dpkg itself only warns about a package it doesn't know, and succeeds. One that it
    // knows in any other state than "not-installed" (half-installed, config-files) is
    // still purged.
    std::vector<std::string> status{"dpkg-query"};
    administration(location.root, status);
    // dpkg knows the package by its mapped name, while messages keep the caller's spelling.
    status.insert(status.end(), {"--show", "--showformat", "${db:Status-Status}", package_name(package_name_text)});
    const process_result known = process_runner::run(status);
    if (known.status != 0 || support::trimmed(known.out) == "not-installed")
        throw support::not_installed(package_name_text, location.root);
    std::vector<std::string> argv{"dpkg"};
    // Nothing is prepared here: the query above has already found the package in this root's
    // database.
    root(location, argv, false);
    if (!support::holds_distribution(location.root)) argv.emplace_back("--force-bad-path");
    // Purging also deletes configuration files, which a plain removal leaves behind with the
    // package in state config-files.
    argv.insert(argv.end(), {"--purge", package_name(package_name_text)});
    support::run(support::as_root_of(location.root, argv), "remove " + package_name_text + " with dpkg",
                 support::database_change("dpkg", location.root));
}

std::optional<installed_package> deb_package_manager::query(const std::string& package_name_text,
                                                            const install_location& location) const {
    if (!core::process::which("dpkg-query")) return std::nullopt;
    const std::string package = package_name(package_name_text);
    std::vector<std::string> argv{"dpkg-query"};
    administration(location.root, argv);
    argv.insert(argv.end(), {"--show", "--showformat", "${Package} ${Version} ${db:Status-Status}\\n", package});
    const process_result status = process_runner::run(argv);
    if (status.status != 0) return std::nullopt;
    std::string text = support::trimmed(status.out);
    // The leading blank matters: without it "not-installed" and "half-installed" would match as
    // well. "my-lib 1.2 installed" passes and is cut to "my-lib 1.2".
    constexpr std::string_view installed = " installed";
    if (text.size() < installed.size() || text.compare(text.size() - installed.size(), installed.size(), installed) != 0)
        return std::nullopt;
    text.resize(text.size() - installed.size());

    installed_package answer = support::installed(text);

    std::vector<std::string> list{"dpkg-query"};
    administration(location.root, list);
    list.insert(list.end(), {"--listfiles", package});
    answer.files = support::listed_files(list, location.root, "/");
    return answer;
}

// Gives the name of the package that owns the file, or "" when dpkg-query is missing or finds no
// single owner.
std::string deb_package_manager::owner(const fs::path& root, const std::string& file) {
    if (!core::process::which("dpkg-query")) return {};
    std::string name = search(root, file);
    // A merged-/usr system's packages still list their files under /lib (or /bin, /lib64),
    // which the root reaches through its lib -> usr/lib link.
    if (!name.empty() || file.rfind("/usr/", 0) != 0) return name;
    // For "/usr/lib/libz.so" the slash is found at 8, which gives "/lib". With no further slash
    // the count runs past the end and substr takes the rest.
    const std::string top = file.substr(4, file.find('/', 5) - 4);
    // The second search, for "/lib/libz.so", is made when /lib in this root really leads to
    // /usr/lib; otherwise the two paths are different files. The size test drops a bare "/", as
    // from "/usr//x".
    if (top.size() > 1 && support::resolved(root, top) == "/usr" + top) name = search(root, file.substr(4));
    return name;
}

}  // namespace ze::pm
