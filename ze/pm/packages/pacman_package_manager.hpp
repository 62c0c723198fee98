#pragma once
// Pacman packages: pelk writes .PKGINFO (and .INSTALL for scripts), has bsdtar describe
// the tree in .MTREE and write the zstd-compressed package, and installs, removes and
// queries with pacman on this system or on another root.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ze/pm/package_manager.hpp"

namespace ze::pm {

class pacman_package_manager : public package_manager {
public:
    std::string name() const override;
    std::string file_name(const package_metadata& metadata) const override;
    std::string unavailable_reason() const override;
    std::filesystem::path pack(const package_metadata& metadata, const std::filesystem::path& staging_directory,
                               const std::filesystem::path& output_directory) const override;
    void install(const std::filesystem::path& package_file, const install_location& location) const override;
    void uninstall(const std::string& package_name, const install_location& location) const override;
    std::optional<installed_package> query(const std::string& package_name,
                                           const install_location& location) const override;

    // The .PKGINFO text; throws when a field can't be written as one line.
    static std::string package_information(const package_metadata& metadata,
                                           const std::filesystem::path& staging_directory);
    // The .INSTALL text: one shell function per script; empty without scripts.
    static std::string install_script(const package_metadata& metadata);
    // The pacman package that owns the file under the root, or "".
    static std::string owner(const std::filesystem::path& root, const std::string& file);
    // Appends "--root R --dbpath R/var/lib/pacman" for another root, creating the
    // database directory when asked.
    static void database(const install_location& location, std::vector<std::string>& argv, bool create);
};

}  // namespace ze::pm
