#pragma once
// `pelk publish`: one version of one target of a project goes to a package index, as a
// pushed commit of its git repository that others can fetch and build, with the native
// packages that `pelk pack` made of it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ze/pm/index/index_version.hpp"
#include "ze/pm/target_descriptor.hpp"

namespace ze::pm {

class publisher {
public:
    struct options {
        std::string index;       // empty: the configured index
        std::string repository;  // empty: the origin remote
        std::string revision;    // empty: HEAD
        std::string package;     // the target to publish in a workspace, plain or "@scope/name"
        std::optional<bool> is_private;
    };

    // One publishable target.
    struct located {
        target_descriptor target;
        std::filesystem::path directory;  // of the project that builds it
        std::vector<std::string> names;   // of every target found under the starting directory
    };

    static void publish(const std::filesystem::path& directory, const options& given);
    static located locate(const std::filesystem::path& directory, const std::string& package);
    static void collect(const std::filesystem::path& directory, std::vector<located>& found);
    // The package files of the target in the workspace's packages directory, sorted.
    static std::vector<std::filesystem::path> packs(const located& target);
    // The version record, without files.
    static index::index_version describe(const std::filesystem::path& directory, const options& given,
                                         bool has_package_files);
    static std::string readme(const std::filesystem::path& first, const std::filesystem::path& second);
    // Fills repository, revision and commit from git, or throws.
    static void source(const std::filesystem::path& directory, const options& given, index::index_version& version);
    // The output of git run in the directory, trailing white space removed; none when it fails.
    static std::optional<std::string> git(const std::vector<std::string>& arguments,
                                          const std::filesystem::path& directory);
    // A local origin given relative to the repository, made absolute; other addresses as they are.
    static std::string absolute_origin(const std::string& address, const std::filesystem::path& directory);
};

}  // namespace ze::pm
