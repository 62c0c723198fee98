// Installing a prebuilt package of the index, and uninstalling projects and packages.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/filesystem/atomic_replace.hpp"
#include "core/log/journal.hpp"
#include "core/text/format.hpp"
#include "ze/pm/index/client.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/model/version_constraint.hpp"
#include "ze/pm/packages/archive_package_manager.hpp"
#include "ze/pm/packages/native_package_support.hpp"
#include "ze/pm/packages/package_config_manager.hpp"
#include "ze/pm/project_manager.hpp"
#include "ze/pm/workspace/installation.hpp"

namespace ze::pm {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;

namespace {

// Installs one prebuilt package fetched from an index, and uninstalls either a package by name or
// the products of a project directory. An installation narrows step by step: the index offers
// versions, the highest allowed one is chosen, the package manager computes the file name it
// expects, and the file listed under that name is downloaded, compared with its digest and handed
// to the manager. The helpers refuse by throwing, and the three entry points run their work inside
// guarded and return its status. Each refusal made here comes before the manager's install or
// uninstall call for that package, so that order must stay. Root and prefix together, as an
// install_location, say where a package lives.
constexpr const char* default_prefix = "/usr/local";

// The root option, else "/": a prebuilt package has no toolchain of its own.
fs::path root_of(const build_options& options) { return project_manager::install_root(options, toolchain_descriptor{}); }

// The package manager of the option, else the one of the root's distribution.
std::unique_ptr<package_manager> native_manager(const build_options& options, const fs::path& root) {
    // An explicit option wins, and the root is then not examined at all. That is how a root whose
    // distribution can't be told apart is still usable.
    const std::string format =
        !options.package_manager.empty() ? options.package_manager : native_package_support::distribution_format(root);
    if (format.empty()) {
        throw runtime_exception(
            "Couldn't tell which package manager {} uses: pass --package-manager deb, rpm or pacman", root.string());
    }
    return package_managers::by_name(format);
}

// A text from the index that becomes a file name must name one file in the download
// directory and nothing else.
void plain_component_check(std::string_view what, std::string_view text, const std::string& address) {
    // "." and ".." hold no forbidden character, so they need tests of their own. "../x" fails on
    // its slash, while "a..b" passes because it still names a single file.
    const bool plain = !text.empty() && text != "." && text != ".." &&
                       std::none_of(text.begin(), text.end(), [](char c) {
                           // The cast matters where char is signed: a UTF-8 byte such as 0xC3
                           // would be negative there, count as less than 0x20 and be refused as a
                           // control character.
                           return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                       });
    if (!plain) throw runtime_exception("{} answered the {} '{}', which is no plain file name", address, what, text);
}

// A fresh directory of our own (mode 0700) for the downloaded file, removed with all
// inside it when the installation ends. The name is unpredictable, so nobody can plant
// a directory or link there beforehand.
class download_directory {
public:
    download_directory() {
        std::string pattern = (fs::temp_directory_path() / "pelk-install-XXXXXX").string();
        // mkdtemp replaces the six X's in the buffer it is given, so the pattern has to be a
        // writable string, and it holds the real directory name only after the call succeeds.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw runtime_exception("Couldn't create a directory for the download in {}: {}",
                                    fs::temp_directory_path().string(), std::generic_category().message(errno));
        }
        path_ = pattern;
    }
    ~download_directory() {
        // The destructor also runs while an exception from a failed installation unwinds, where a
        // second one would end the program. The error_code overload keeps a failed removal from
        // throwing a filesystem error.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still uses it. Deleting the copies
    // leaves the class without moves too, so the directory belongs to one object for its whole
    // life.
    download_directory(const download_directory&) = delete;
    download_directory& operator=(const download_directory&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The archive format keeps what its packages depend on: a package that another one
// installed beside it needs stays, unless the user forces it out.
void dependents_check(const package_manager& manager, const std::string& name, const install_location& location,
                      bool force) {
    // For any manager but the archive one the cast gives null, and the check ends without an
    // answer of its own.
    const auto* archive = dynamic_cast<const archive_package_manager*>(&manager);
    if (archive == nullptr) return;
    const std::vector<std::string> needing = archive->dependents(name, location);
    if (needing.empty()) return;
    std::string joined;
    for (const auto& each : needing) joined += (joined.empty() ? "" : ", ") + each;
    // relative_path drops the leading slash. Without it, "/mnt/image" / "/usr/local" would give
    // just "/usr/local", since an absolute right side replaces the left one.
    const fs::path where = location.root / fs::path(location.prefix).relative_path();
    if (force) {
        journal::emit_if(journal_level::warn, "Uninstalling {} although {} in {} depends on it (--force)", name, joined,
                         where.string());
        return;
    }
    throw runtime_exception(
        "Can't uninstall {}: {} in {} depends on it. Uninstall that first, or pass --force to remove {} all the same",
        name, joined, where.string(), name);
}

// Where pkg-config finds what the root holds besides pelk's own archive installs: the
// prefix's modules, and the system's (the user's PKG_CONFIG_PATH too) in the running system,
// or the root's own directories in another root.
package_config_manager::environment root_pkg_config(const fs::path& root, const std::string& prefix) {
    package_config_manager::environment environment;
    const fs::path below = root / fs::path(prefix).relative_path();
    for (const char* relative : {"lib/pkgconfig", "share/pkgconfig"})
        environment.search_directories.push_back((below / relative).string());
    // In the running system the user's entries are added after the prefix's two directories, and
    // the sysroot and libdir_directories stay unset.
    if (root == "/") {
        for (const auto& entry : installation::split_paths(installation::environment("PKG_CONFIG_PATH", "")))
            environment.search_directories.push_back(entry.string());
        return environment;
    }
    // PKG_CONFIG_PATH is not read on this branch, because its entries describe the running system
    // and not the root being installed into.
    environment.sysroot = root.string();
    for (const char* relative : {"usr/lib/pkgconfig", "usr/lib64/pkgconfig", "usr/share/pkgconfig"})
        environment.libdir_directories.push_back((root / relative).string());
    // This picks up directories one level down, such as usr/lib/x86_64-linux-gnu/pkgconfig. A root
    // without usr/lib sets the error and the loop does not run. The separate inner error keeps one
    // entry that can't be examined from ending the walk.
    std::error_code error;
    for (fs::directory_iterator it(root / "usr/lib", error), end; !error && it != end; it.increment(error)) {
        std::error_code inner;
        if (fs::is_directory(it->path() / "pkgconfig", inner))
            environment.libdir_directories.push_back((it->path() / "pkgconfig").string());
    }
    return environment;
}

// An archive package goes in only beside what it records as its dependencies, or what it
// installs could not start: each one installed in the archive format under the package's
// prefix at a version its constraint allows, or a module pkg-config finds there.
void dependencies_present_check(const package_metadata& package, const fs::path& root) {
    const archive_package_manager archive;
    const install_location database{root, package.prefix};
    std::vector<std::string> missing;
    for (const std::string& specification : package.dependencies) {
        const dependency_descriptor dependency(specification);
        // A package found in the archive database settles the question by its version. One whose
        // version doesn't fit is reported together with that version, and pkg-config is not asked
        // for a substitute.
        if (const std::optional<installed_package> installed = archive.query(dependency.name, database)) {
            if (version_constraint::satisfies(installed->version, dependency)) continue;
            missing.push_back(core::text::format("{} ({} is installed)", dependency.specification(), installed->version));
            continue;
        }
        // find_package is called only for whether it throws: returning means the module is there,
        // and the continue then skips the push_back below. An exception counts as "not found" and
        // goes no further, so that all the missing dependencies end up in one message.
        try {
            package_config_manager::find_package(dependency, root_pkg_config(root, package.prefix));
            continue;
        } catch (const std::exception&) {
        }
        missing.push_back(dependency.specification());
    }
    if (missing.empty()) return;
    std::string joined;
    for (const auto& each : missing) joined += (joined.empty() ? "" : ", ") + each;
    throw runtime_exception(
        "Can't install {} {}: it needs {}, which neither the packages nor the pkg-config modules of {} offer. "
        "Install {} there first. Nothing was installed",
        package.name, package.version, joined, (root / fs::path(package.prefix).relative_path()).string(),
        missing.size() == 1 ? "it" : "them");
}

}  // namespace

// Everything that can be refused from the index's answers alone is settled before the download,
// and the digest before anything is written to disk. Later steps rely on this order: the file name
// needs the manager, the manager needs the root, and the dependency check needs the written
// archive.
status project_manager::install_published(const dependency_descriptor& package, const build_options& options) {
    return guarded([&] {
        const std::string name = package.indexed_name();
        const std::string address = index::client::configured_url(options.index);
        if (address.empty()) throw runtime_exception("No index to install {} from: pass --index", name);
        const index::client client(address);

        const std::optional<index::index_package> found = client.package(name);
        if (!found) throw runtime_exception("{} has no package named {}", address, name);

        // The constraint is split at its first blank: ">= 1.2" gives the operator ">=" and the
        // bound "1.2". With no blank, substr takes the whole text as the operator and the bound is
        // empty. An empty constraint leaves both empty, and the loop then skips the test.
        const std::size_t blank = package.constraint.find(' ');
        const std::string op = package.constraint.substr(0, blank);
        const std::string bound = blank == std::string::npos ? std::string() : package.constraint.substr(blank + 1);
        std::string best;
        // The order in which the index lists versions doesn't matter. With ">= 1.2" and the list
        // 1.0, 1.5, 1.3, the first is passed over, 1.5 becomes the best, and 1.3 does not replace
        // it. Of two versions that compare equal, the one listed first stays.
        for (const index::index_version& each : found->versions) {
            if (!package.constraint.empty() && !version_constraint::satisfies(each.version, op, bound)) continue;
            if (best.empty() || version_constraint::compare(each.version, best) == 1) best = each.version;
        }
        if (best.empty()) {
            throw runtime_exception("{} has no version of {} that {} allows", address, name,
                                    package.constraint.empty() ? std::string("anything") : package.constraint);
        }

        // The package's list served to choose the version; the files, repository and deprecation
        // text used from here on come from this version's own record, which may be absent even
        // though the version was listed.
        const std::optional<core::serialization::ordered_json> value = client.record(name, best);
        if (!value) throw runtime_exception("{} has no {} {}", address, name, best);
        const index::index_version version = index::client::version_from(name, *value);

        // Deprecation of the package or of the version only warns; the installation goes on.
        if (!found->deprecated.empty()) {
            journal::emit_if(journal_level::warn, "{} is deprecated on {}: {}", name, address, found->deprecated);
        }
        if (!version.deprecated.empty()) {
            journal::emit_if(journal_level::warn, "{} {} is deprecated on {}: {}", name, best, address,
                             version.deprecated);
        }

        const fs::path root = root_of(options);
        const std::unique_ptr<package_manager> manager = native_manager(options, root);

        // The index has to list exactly the file name the manager derives from this name, version
        // and architecture. A change to how a manager names its files therefore also changes which
        // published files are found.
        package_metadata wanted;
        wanted.name = package.name;
        wanted.version = best;
        wanted.architecture = native_package_support::machine_name();
        const std::string expected = manager->file_name(wanted);

        const auto file = std::find_if(version.files.begin(), version.files.end(),
                                       [&expected](const index::index_file& each) { return each.file == expected; });
        if (file == version.files.end()) {
            std::string inventory = "it has no prebuilt package";
            for (std::size_t i = 0; i < version.files.size(); ++i) {
                // The first file replaces the default text and later ones are appended: two files
                // a and b read "it has a, b", and an empty list keeps "it has no prebuilt
                // package".
                inventory = (i == 0 ? std::string("it has ") : inventory + ", ") + version.files[i].file;
            }
            const std::string clone = version.repository.empty()
                                          ? std::string()
                                          : ", or clone " + version.repository + " and run `pelk install` in it";
            throw runtime_exception(
                "{} {} has no {} package for {} on {} ({}). Build it instead: depend on it with `pelk dependency add "
                "{}`, then `pelk fetch` and `pelk install` in that project{}",
                name, best, manager->name(), wanted.architecture, address, inventory, name, clone);
        }
        // Both checks have to come before the download and before the path is joined below: an
        // absolute file name would make the join drop the download directory altogether.
        plain_component_check("version", best, address);
        plain_component_check("file name", expected, address);

        journal::emit_if(journal_level::info, "Downloading {} from {}", expected, address);
        const std::string bytes = client.download(name, best, expected);
        // The bytes are still only in memory here, so a mismatch leaves no file behind.
        const std::string digest = sha256::of(bytes);
        if (digest != file->sha256) {
            throw runtime_exception("{} from {} is not what the index lists: its SHA-256 is {}, not {}. Nothing was installed",
                                    expected, address, digest, file->sha256);
        }

        // Declared in the same scope as the install call, so that the directory outlives it: the
        // manager reads the file from there. It is removed whether the installation returns or
        // throws.
        const download_directory downloads;
        const fs::path written = downloads.path() / expected;
        core::filesystem::atomic_replace(
            written, [&bytes](std::ostream& out) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); },
            fs::perms::owner_read | fs::perms::owner_write);

        const install_location location{root, options.prefix.empty() ? std::string(default_prefix) : options.prefix};
        journal::emit_if(journal_level::info, "Installing {} {} into {} with {}", name, best, root.string(),
                         manager->name());
        // The dependencies are read from the archive itself, which is why this waits until the
        // file is written. Packages of the other formats skip the check.
        if (manager->name() == "archive") dependencies_present_check(archive_package_manager::metadata_of(written), root);
        manager->install(written, location);
    });
}

// No index is asked, and of the descriptor only the name is used, so a version constraint has no
// effect on what is removed.
status project_manager::uninstall_published(const dependency_descriptor& package, const build_options& options) {
    return guarded([&] {
        const fs::path root = root_of(options);
        const install_location location{root, options.prefix.empty() ? std::string(default_prefix) : options.prefix};
        // What pelk installed in its own format there is removed so, whatever the
        // distribution's package manager.
        std::unique_ptr<package_manager> manager;
        // The lookup happens only when no manager was named. It comes before native_manager, which
        // throws when it can't tell the distribution, so a package found in the archive database
        // can be removed from such a root too.
        if (options.package_manager.empty() && archive_package_manager().query(package.name, location)) {
            manager = package_managers::by_name("archive");
        } else {
            manager = native_manager(options, root);
        }
        dependents_check(*manager, package.name, location, options.force);
        journal::emit_if(journal_level::info, "Uninstalling {} with {}", package.name, manager->name());
        manager->uninstall(package.name, location);
    });
}

// The products are found by loading the project from its directory, not by asking what is
// installed.
status project_manager::uninstall(const fs::path& directory, const build_options& options) {
    return guarded([&] {
        session s(directory, options);
        s.graph.insert(s.directory);
        // Copies: choosing a toolchain may grow the graph under the references.
        std::vector<session::node> products;
        for (const session::node& product : s.products()) products.push_back(product);
        // What depends on another product goes before it, as package managers want it.
        for (auto product = products.rbegin(); product != products.rend(); ++product) {
            const target_descriptor& target = product->descriptor.targets.front();
            // Toolchain, manager, root and prefix are worked out anew for each product, since each
            // of them can differ between products of one workspace.
            const toolchain_descriptor chosen = s.toolchain(*product);
            const std::unique_ptr<package_manager> manager =
                package_managers::by_name(package_manager_name(options, chosen));
            const fs::path root = install_root(options, chosen);
            const std::string prefix = install_prefix(target, chosen, options.prefix);
            // A refusal here ends the loop; products handled earlier in it are already uninstalled
            // and stay so.
            dependents_check(*manager, target.name, install_location{root, prefix}, options.force);
            journal::emit_if(journal_level::info, "Uninstalling {} with {}", target.name, manager->name());
            manager->uninstall(target.name, install_location{root, prefix});
        }
    });
}

}  // namespace ze::pm
