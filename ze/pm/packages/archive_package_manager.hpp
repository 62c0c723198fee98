#pragma once
// pelk's own package format: a tar archive holding the metadata member
// ".pelk-package.json" followed by a staged tree, and an install database of one JSON
// record per installed package below the prefix's lib/pelk/packages.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/serialization/ordered_json.hpp"
#include "ze/pm/package_manager.hpp"

namespace ze::pm {

class archive_package_manager : public package_manager {
public:
    // What the install database keeps of one installed package.
    struct record {
        package_metadata metadata;
        std::string checksum;                  // SHA-256 of the installed package file
        std::vector<std::string> files;        // files and links written, relative to the root, in order
        std::vector<std::string> directories;  // directories created, then directories handed over

        bool operator==(const record&) const = default;
    };

    std::string name() const override;
    std::string file_name(const package_metadata& metadata) const override;
    std::filesystem::path pack(const package_metadata& metadata, const std::filesystem::path& staging_directory,
                               const std::filesystem::path& output_directory) const override;
    void install(const std::filesystem::path& package_file, const install_location& location) const override;
    void uninstall(const std::string& package_name, const install_location& location) const override;
    std::optional<installed_package> query(const std::string& package_name,
                                           const install_location& location) const override;

    // Every installed package of the location, ascending by record file name.
    std::vector<installed_package> list(const install_location& location) const;
    // The installed packages of the location whose recorded dependencies name the
    // package, ascending by record file name.
    std::vector<std::string> dependents(const std::string& package_name, const install_location& location) const;
    // Each installed file (relative to the root) and the first package that recorded it.
    std::map<std::string, std::string> owned_files(const install_location& location) const;
    // Hands the directories a removed package leaves behind, still holding something,
    // to the installed packages that have things inside them.
    void directories_hand_over(const install_location& location, const std::vector<std::string>& directories) const;

    // The metadata a package file carries, read without installing it.
    static package_metadata metadata_of(const std::filesystem::path& package_file);

    static core::serialization::ordered_json metadata_to_json(const package_metadata& metadata);
    static package_metadata metadata_from_json(const core::serialization::ordered_json& json);
    static core::serialization::ordered_json record_to_json(const record& r);
    static record record_from_json(const core::serialization::ordered_json& json);

    // root / prefix (as a relative path) / lib / pelk / packages.
    static std::filesystem::path database_directory(const install_location& location);
    // Creates the missing directories of the relative path under the root, one by one,
    // appending each one created to `created`.
    static void directories_create(const std::filesystem::path& root, const std::filesystem::path& relative,
                                   std::vector<std::string>& created);
    // A file of a record that could not be deleted, and why.
    struct left_behind {
        std::string file;  // relative to the root
        std::string reason;
    };

    // Deletes the record's files, then its directories that are empty, longest first;
    // never fails.
    static void remove(const std::filesystem::path& root, const record& r);
    // Deletes the record's files that lie below its prefix, through no link that leaves it;
    // returns those that are still there, in record order.
    static std::vector<left_behind> files_remove(const std::filesystem::path& root, const record& r);
    // Deletes those of the directories that are empty, longest first: below the prefix, or
    // on the way to it, never through a link that leads elsewhere.
    static void directories_remove(const std::filesystem::path& root, const std::string& prefix,
                                   std::vector<std::string> directories);
};

}  // namespace ze::pm
