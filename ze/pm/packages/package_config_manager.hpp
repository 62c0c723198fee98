#pragma once
// pelk's whole contact with pkg-config: the .pc file of a staged target, and queries of
// the pkg-config program about libraries that the workspace does not build.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ze/pm/dependency_descriptor.hpp"
#include "ze/pm/package_descriptor.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/target_descriptor.hpp"

namespace ze::pm {

class package_config_manager {
public:
    // Where pkg-config looks; an empty member leaves pkg-config's own setting alone.
    struct environment {
        std::vector<std::string> search_directories;  // PKG_CONFIG_PATH
        std::vector<std::string> libdir_directories;  // PKG_CONFIG_LIBDIR
        std::string sysroot;                          // PKG_CONFIG_SYSROOT_DIR, unless "/"

        ze::pm::process_options process_options() const;
    };

    // The .pc text of the target, with `prefix` as the value of its prefix variable.
    static std::string emit_configuration(const target_descriptor& target, const std::string& prefix);

    // The version pkg-config reports for the module; throws when it knows none.
    static std::string module_version(const std::string& module, const environment& env);
    // The installed package with its flags, checked against the dependency's constraint.
    static package_descriptor find_package(const dependency_descriptor& dependency, const environment& env);
    // The module's linker flags; nothing when pkg-config fails.
    static std::optional<package_descriptor> linked_libraries(const std::string& module, const environment& env);

    // Splits the flags as a shell would (quotes and backslashes, no expansions) and sorts
    // them into include and link directories, libraries and other options.
    static package_descriptor parse_flags(const std::string& module, std::string_view flags);
    // The text without its trailing blanks, carriage returns and line feeds.
    static std::string trimmed(std::string_view text);
};

}  // namespace ze::pm
