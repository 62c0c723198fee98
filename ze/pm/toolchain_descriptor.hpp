#pragma once
// How to drive one compiler, archiver and linker. The field order is the order of the
// keys in a toolchain document.
#include <cstdint>
#include <string>
#include <vector>

#include "ze/pm/option_mapping.hpp"
#include "ze/pm/schema_version.hpp"

namespace ze::pm {

struct toolchain_descriptor {
    std::int32_t schema = descriptor_schema_version;
    std::string name;
    std::string version;
    std::string language;
    std::string install_prefix;
    std::string include_directory_prefix = "-I";
    std::vector<std::string> include_directories;
    std::string compiler_executable;
    std::vector<std::string> compiler_options;
    std::string archiver_executable;
    std::vector<std::string> archiver_options;
    std::string linker_executable;
    std::vector<std::string> linker_options;
    std::string link_directory_prefix = "-L";
    std::string link_library_prefix = "-l";
    std::string source_specifier_prefix = "-c";
    std::string object_specifier_prefix = "-o";
    std::vector<std::string> link_directories;
    std::string shared_object_prefix = "lib";
    std::string shared_object_suffix = ".so";
    std::string archive_prefix = "lib";
    std::string archive_suffix = ".a";
    std::string executable_prefix;
    std::string executable_suffix;
    std::vector<std::string> object_build_options;
    std::string object_prefix;
    std::string object_suffix = ".o";
    std::string sysroot = "/";
    std::string sysroot_option_prefix = "--sysroot=";
    std::string staging_directory = ".pelk/staging";
    std::string package_manager = "archive";  // archive, deb, rpm or pacman
    // Libraries a target may name in link_libraries directly.
    std::vector<std::string> system_libraries = {"c",       "m",     "dl",     "pthread", "rt",     "atomic",
                                                 "util",    "resolv", "crypt", "stdc++",  "gcc_s", "supc++"};
    // Followed by the path of each object's make-style dependency file.
    std::vector<std::string> dependency_file_options = {"-MMD", "-MF"};
    std::vector<option_mapping> option_mappings;  // JSON key "options"

    // Out of line, like the builders' members: compiled once into pelk and the sandbox
    // program rather than into every manifest that holds one.
    toolchain_descriptor();
    toolchain_descriptor(const toolchain_descriptor&);
    toolchain_descriptor(toolchain_descriptor&&) noexcept;
    toolchain_descriptor& operator=(const toolchain_descriptor&);
    toolchain_descriptor& operator=(toolchain_descriptor&&) noexcept;
    ~toolchain_descriptor();

    bool operator==(const toolchain_descriptor&) const = default;
};

}  // namespace ze::pm
