#pragma once
// Expansion of a target's source list: plain paths pass through, patterns such as
// "src/*.cpp" and "src/**/*.cpp" become the files they match below the project
// directory.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ze::pm {

class source_patterns {
public:
    // Whether the whole name matches the whole component: "*", "?" and bracket
    // expressions ("[a-c]", "[!x]", "[^x]"); no escapes, nothing special about "/" or ".".
    static bool matches(std::string_view component, std::string_view name);

    // Appends to `out` the files below root/relative that match components[index...],
    // as generic relative paths. Hidden entries are entered only by name.
    static void walk(const std::filesystem::path& root, const std::filesystem::path& relative,
                     const std::vector<std::string>& components, std::size_t index, std::vector<std::string>& out);

    // The files matching one pattern below root, sorted by bytes, each once.
    static std::vector<std::string> expand_pattern(const std::filesystem::path& root, std::string_view pattern);

    // The target's sources: plain entries unchanged, patterns expanded, each file
    // once at its first place. A pattern never yields a package.cpp: that is the
    // manifest of the project in its directory. Throws runtime_exception for an
    // absolute pattern, for a pattern that matches nothing else, and for a plain entry
    // naming the project's own package.cpp.
    static std::vector<std::string> expand(const std::filesystem::path& project_directory,
                                           const std::vector<std::string>& entries, const std::string& target_name);
};

}  // namespace ze::pm
