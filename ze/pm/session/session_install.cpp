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
#include "ze/pm/index/client.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/model/version_constraint.hpp"
#include "ze/pm/packages/archive_package_manager.hpp"
#include "ze/pm/packages/native_package_support.hpp"
#include "ze/pm/project_manager.hpp"

namespace ze::pm {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;

namespace {

constexpr const char* default_prefix = "/usr/local";

// The root option, else "/": a prebuilt package has no toolchain of its own.
fs::path root_of(const build_options& options) { return project_manager::install_root(options, toolchain_descriptor{}); }

// The package manager of the option, else the one of the root's distribution.
std::unique_ptr<package_manager> native_manager(const build_options& options, const fs::path& root) {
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
    const bool plain = !text.empty() && text != "." && text != ".." &&
                       std::none_of(text.begin(), text.end(), [](char c) {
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
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw runtime_exception("Couldn't create a directory for the download in {}: {}",
                                    fs::temp_directory_path().string(), std::generic_category().message(errno));
        }
        path_ = pattern;
    }
    ~download_directory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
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
    const auto* archive = dynamic_cast<const archive_package_manager*>(&manager);
    if (archive == nullptr) return;
    const std::vector<std::string> needing = archive->dependents(name, location);
    if (needing.empty()) return;
    std::string joined;
    for (const auto& each : needing) joined += (joined.empty() ? "" : ", ") + each;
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

}  // namespace

status project_manager::install_published(const dependency_descriptor& package, const build_options& options) {
    return guarded([&] {
        const std::string name = package.indexed_name();
        const std::string address = index::client::configured_url(options.index);
        if (address.empty()) throw runtime_exception("No index to install {} from: pass --index", name);
        const index::client client(address);

        const std::optional<index::index_package> found = client.package(name);
        if (!found) throw runtime_exception("{} has no package named {}", address, name);

        const std::size_t blank = package.constraint.find(' ');
        const std::string op = package.constraint.substr(0, blank);
        const std::string bound = blank == std::string::npos ? std::string() : package.constraint.substr(blank + 1);
        std::string best;
        for (const index::index_version& each : found->versions) {
            if (!package.constraint.empty() && !version_constraint::satisfies(each.version, op, bound)) continue;
            if (best.empty() || version_constraint::compare(each.version, best) == 1) best = each.version;
        }
        if (best.empty()) {
            throw runtime_exception("{} has no version of {} that {} allows", address, name,
                                    package.constraint.empty() ? std::string("anything") : package.constraint);
        }

        const std::optional<core::serialization::ordered_json> value = client.record(name, best);
        if (!value) throw runtime_exception("{} has no {} {}", address, name, best);
        const index::index_version version = index::client::version_from(name, *value);

        if (!found->deprecated.empty()) {
            journal::emit_if(journal_level::warn, "{} is deprecated on {}: {}", name, address, found->deprecated);
        }
        if (!version.deprecated.empty()) {
            journal::emit_if(journal_level::warn, "{} {} is deprecated on {}: {}", name, best, address,
                             version.deprecated);
        }

        const fs::path root = root_of(options);
        const std::unique_ptr<package_manager> manager = native_manager(options, root);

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
        plain_component_check("version", best, address);
        plain_component_check("file name", expected, address);

        journal::emit_if(journal_level::info, "Downloading {} from {}", expected, address);
        const std::string bytes = client.download(name, best, expected);
        const std::string digest = sha256::of(bytes);
        if (digest != file->sha256) {
            throw runtime_exception("{} from {} is not what the index lists: its SHA-256 is {}, not {}. Nothing was installed",
                                    expected, address, digest, file->sha256);
        }

        const download_directory downloads;
        const fs::path written = downloads.path() / expected;
        core::filesystem::atomic_replace(
            written, [&bytes](std::ostream& out) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); },
            fs::perms::owner_read | fs::perms::owner_write);

        const install_location location{root, options.prefix.empty() ? std::string(default_prefix) : options.prefix};
        journal::emit_if(journal_level::info, "Installing {} {} into {} with {}", name, best, root.string(),
                         manager->name());
        manager->install(written, location);
    });
}

status project_manager::uninstall_published(const dependency_descriptor& package, const build_options& options) {
    return guarded([&] {
        const fs::path root = root_of(options);
        const install_location location{root, options.prefix.empty() ? std::string(default_prefix) : options.prefix};
        // What pelk installed in its own format there is removed so, whatever the
        // distribution's package manager.
        std::unique_ptr<package_manager> manager;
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
            const toolchain_descriptor chosen = s.toolchain(*product);
            const std::unique_ptr<package_manager> manager =
                package_managers::by_name(package_manager_name(options, chosen));
            const fs::path root = install_root(options, chosen);
            const std::string prefix = install_prefix(target, chosen, options.prefix);
            dependents_check(*manager, target.name, install_location{root, prefix}, options.force);
            journal::emit_if(journal_level::info, "Uninstalling {} with {}", target.name, manager->name());
            manager->uninstall(target.name, install_location{root, prefix});
        }
    });
}

}  // namespace ze::pm
