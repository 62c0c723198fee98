#pragma once
// pelk's whole contact with pkg-config: the .pc file of a staged target, and queries of
// the pkg-config program about libraries that the workspace does not build.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
        bool search_path_set = false;                 // PKG_CONFIG_PATH set also when empty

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

    // The most of a .pc file read: a real one is a few lines, and one a package made huge
    // is refused, never read whole.
    static constexpr std::size_t file_limit = std::size_t{1} << 20;

    // One .pc file an answer is made from.
    struct module_file {
        std::string module;
        std::filesystem::path file;  // empty: in none of the directories searched
        std::string text;            // the file's bytes
    };
    // What pkg-config's answers about the modules are made from: the .pc file of each,
    // the first found in the directories in order, and then those of the modules it
    // requires (Requires and Requires.private), in turn, each module once. A module in
    // none of the directories comes with an empty path: pkg-config may know it from its
    // own default directories, which are not searched here.
    static std::vector<module_file> module_files(const std::vector<std::string>& modules,
                                                 const std::vector<std::string>& directories);
    // The modules a .pc text requires through Requires and Requires.private, in order:
    // every word pkg-config may take for a name (versions too, never fewer than it reads);
    // the text is read as pkg-config reads it.
    static std::vector<std::string> required_modules(std::string_view text);
    // The fields ("Key: value") of a .pc text in order, each key in lower case and each
    // value with its variables expanded as pkg-config expands them; pcfiledir, when not
    // empty, is the value of ${pcfiledir}.
    static std::vector<std::pair<std::string, std::string>> fields(std::string_view text,
                                                                   std::string_view pcfiledir = {});

    // Why pkg-config's reading of a .pc text can't be told for sure (a control character
    // other than tab and line feed, a carriage return alone included; a line, a value or
    // nesting of variables past what it reads whole; a "${" without "}"); empty when it can.
    static std::string unreadable(std::string_view text);

    // Splits the flags as a shell would (quotes and backslashes, no expansions) and sorts
    // them into include and link directories, libraries and other options.
    static package_descriptor parse_flags(const std::string& module, std::string_view flags);
    // The text without its trailing blanks, carriage returns and line feeds.
    static std::string trimmed(std::string_view text);
};

}  // namespace ze::pm
