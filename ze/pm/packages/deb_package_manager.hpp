#pragma once
// Debian packages: pelk writes the .deb itself (an ar container of debian-binary, an
// uncompressed control.tar and data.tar), and installs, removes and queries with dpkg
// on this system or on another root.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ze/pm/package_manager.hpp"

namespace ze::pm {

class deb_package_manager : public package_manager {
public:
    std::string name() const override;
    std::string file_name(const package_metadata& metadata) const override;
    std::filesystem::path pack(const package_metadata& metadata, const std::filesystem::path& staging_directory,
                               const std::filesystem::path& output_directory) const override;
    void install(const std::filesystem::path& package_file, const install_location& location) const override;
    void uninstall(const std::string& package_name, const install_location& location) const override;
    std::optional<installed_package> query(const std::string& package_name,
                                           const install_location& location) const override;

    // The name as Debian writes it: '_' becomes '-', letters lower case.
    static std::string package_name(std::string name);
    // The Debian architecture of a kernel machine name (x86_64 is amd64).
    static std::string architecture(const std::string& machine);
    // The control file of the package; throws when a field can't be written as one line.
    static std::string control_file(const package_metadata& metadata, const std::filesystem::path& staging_directory);
    // The Debian package that owns the file under the root, or "".
    static std::string owner(const std::filesystem::path& root, const std::string& file);
    // Appends "--root R" for another root; with `prepare`, first gives the root an empty
    // dpkg database if it has none.
    static void root(const install_location& location, std::vector<std::string>& argv, bool prepare);
    // Appends "--admindir R/var/lib/dpkg" for another root.
    static void administration(const std::filesystem::path& root, std::vector<std::string>& argv);
};

}  // namespace ze::pm
