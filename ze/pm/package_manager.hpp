#pragma once
// Every package format pelk produces or manages sits behind package_manager: its own
// archive format with an install database, and the native deb, rpm and pacman formats.
// A format is chosen by name through package_managers::by_name.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ze::pm {

// What to pack or install.
struct package_metadata {
    std::string name;
    std::string version;
    std::string description;
    std::string url;
    std::string architecture;               // the kernel's machine name, or "unknown"
    std::vector<std::string> dependencies;  // dependency specifications, in the session's order
    std::string prefix = "/usr/local";      // the prefix the staged tree was laid out for
    std::filesystem::path root = "/";       // where native formats look up dependencies' libraries
    // For each dependency, the shared library files of it that a packed executable links;
    // read by the native formats only.
    std::map<std::string, std::vector<std::string>> dependency_libraries;
    // The dependencies the workspace builds (fetched, or projects of its own): each is
    // the package pelk packs for it, under the name it packs it with, whatever the
    // system holds of that name. Read by the native formats only.
    std::set<std::string> built_dependencies;
    std::string post_install;  // shell scripts, used by the native formats only
    std::string pre_remove;
    std::string post_remove;

    bool operator==(const package_metadata&) const = default;
};

// Where packages go: the directory that plays "/" and the prefix below it.
struct install_location {
    std::filesystem::path root;
    std::string prefix;  // absolute, such as "/usr" or "/usr/local"

    bool operator==(const install_location&) const = default;
};

// What a query finds.
struct installed_package {
    std::string name;
    std::string version;
    std::vector<std::string> files;  // for the archive format relative to the root, in install order
    std::string checksum;            // for the archive format the SHA-256 of the installed package file

    bool operator==(const installed_package&) const = default;
};

class package_manager {
public:
    virtual ~package_manager() = default;

    virtual std::string name() const = 0;
    // The file name (no directory) that pack writes for the metadata.
    virtual std::string file_name(const package_metadata& metadata) const = 0;
    // Empty when the format can be used on this machine, else a sentence saying why not.
    virtual std::string unavailable_reason() const { return {}; }
    // Packs the staged tree and returns the path of the package file in the output directory.
    virtual std::filesystem::path pack(const package_metadata& metadata, const std::filesystem::path& staging_directory,
                                       const std::filesystem::path& output_directory) const = 0;
    virtual void install(const std::filesystem::path& package_file, const install_location& location) const = 0;
    virtual void uninstall(const std::string& package_name, const install_location& location) const = 0;
    virtual std::optional<installed_package> query(const std::string& package_name,
                                                   const install_location& location) const = 0;
};

class package_managers {
public:
    // The known formats, in the order messages list them.
    static const std::vector<std::string>& known_names();

    // "" and "archive" give the archive format; "pacman", "rpm" and "deb" the native
    // ones (case-sensitive). Any other name fails.
    static std::unique_ptr<package_manager> by_name(const std::string& name);
};

}  // namespace ze::pm
