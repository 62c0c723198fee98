#pragma once
// The texts of new projects and manifests. Every function is pure: the same arguments
// give the same text, and every text ends with one line feed.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ze::pm::generators {

class manifest_generator {
public:
    // Every file of a new project: (path relative to the project's directory with "/"
    // separators, content), "package.cpp" first. `type` is "executable",
    // "shared-library", "static-library" or "header-library".
    static std::vector<std::pair<std::string, std::string>> project_files(std::string_view name, std::string_view type,
                                                                          bool tests, bool example);
    static std::string generate_package_json_template(std::string_view name);
    static std::string generate_toolchain_json_template(std::string_view name);
};

}  // namespace ze::pm::generators
