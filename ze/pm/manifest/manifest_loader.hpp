#pragma once
// Turns a project directory into a checked project descriptor: finds its manifest
// (package.cpp before package.json), reads it (a package.cpp through its compiled plug-in
// and the sandbox program), and validates the result.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ze/pm/compile_command_descriptor.hpp"
#include "ze/pm/project_descriptor.hpp"
#include "ze/pm/target_descriptor.hpp"

namespace ze::pm {

class manifest_loader {
public:
    // The directory's package.cpp, else its package.json, else an empty path.
    static std::filesystem::path manifest_path(const std::filesystem::path& directory);
    static bool has_manifest(const std::filesystem::path& directory);

    // No real manifest or task file comes near it: one that does (a link to /dev/zero, a
    // sparse file) is refused, never read on until memory runs out.
    static constexpr std::size_t file_limit = std::size_t{4} << 20;
    // A fetched package's manifest came with it: under either name, it must be a regular
    // file inside its checkout, no link at all or one that stays inside it and resolves
    // now (a dangling one could be made to resolve later into a directory the package's
    // own steps write). Throws naming the manifest otherwise.
    static void fetched_manifest_check(const std::filesystem::path& directory, const std::filesystem::path& checkout);

    // Reads without validating; an empty descriptor directory means the one of the
    // workspace at the project directory. force: a package.cpp is compiled again even
    // when its plug-in is current.
    static project_descriptor read(const std::filesystem::path& directory, std::filesystem::path descriptor_directory,
                                   bool force = false);

    // read of the absolute, normal directory, then validate.
    static project_descriptor load(const std::filesystem::path& directory,
                                   const std::filesystem::path& descriptor_directory);

    // Finds the workspace root of a directory, for a target whose source lies outside its
    // project; without one, the ancestors' manifests are read.
    using root_finder = std::function<std::filesystem::path(const std::filesystem::path&)>;

    // The checks below expect an absolute, lexically normal project directory.
    static void validate(project_descriptor& project, const std::filesystem::path& directory,
                         const root_finder& workspace_root = nullptr);
    static void target_validate(target_descriptor& target, const std::filesystem::path& directory,
                                const root_finder& workspace_root = nullptr);
    static void inside_check(const std::filesystem::path& directory, const std::string& entry,
                             const std::string& target_name, const std::string& field);
    // Reads each task's file, a regular file inside the project after links.
    static void tasks_read(project_descriptor& project, const std::filesystem::path& directory);

    // The compile_commands.json entry of the directory's package.cpp plug-in.
    static std::optional<compile_command_descriptor> compile_command(const std::filesystem::path& directory,
                                                                     std::filesystem::path descriptor_directory);
};

}  // namespace ze::pm
