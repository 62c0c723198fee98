#pragma once
// RPM packages: pelk writes a spec file for the staged tree and has rpmbuild pack it,
// and installs, removes and queries with rpm on this system or on another root.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ze/pm/package_manager.hpp"

namespace ze::pm {

class rpm_package_manager : public package_manager {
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

    // The .spec file for the staged tree. The scripts are not in it: each non-empty one
    // is read by rpmbuild from the file `script_directory`/post_install (pre_remove,
    // post_remove), which pack writes with '%' escaped, so no line of a script is read
    // as spec text and no macro in it is expanded.
    // Throws when a field can't be written as one line.
    static std::string specification(const package_metadata& metadata, const std::filesystem::path& staging_directory,
                                     const std::filesystem::path& script_directory);
    // The text with every '%' doubled, so rpm expands no macro in it.
    static std::string escaped(std::string_view text);
    // The RPM package that owns the file under the root, or "".
    static std::string owner(const std::filesystem::path& root, const std::string& file);
    // Appends "--root R --dbpath /var/lib/rpm" for another root (creating it when asked):
    // rpm's own default database path may lie in the user's home directory.
    static void root(const install_location& location, std::vector<std::string>& argv, bool create);
};

}  // namespace ze::pm
