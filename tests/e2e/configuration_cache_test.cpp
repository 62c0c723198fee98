// The workspace's configuration caches and compiled manifests, damaged between runs: a
// damaged entry counts as one that isn't there, and is made again with a warning, so the
// run succeeds and the next one says nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// The only file of that extension directly in the directory.
fs::path only(const fs::path& directory, const std::string& extension) {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().extension() != extension) continue;
        EXPECT_TRUE(found.empty()) << found << " and " << entry.path();
        found = entry.path();
    }
    return found;
}

// The text with the first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " not in " << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(configuration_cache, a_damaged_entry_is_made_again_with_a_warning) {
    temp_dir work;
    const fs::path root = work.path();
    fs::create_directories(root / ".git");
    write_file(root / "package.json", R"({"schema": 6, "members": ["b"]})");
    // The target built inside the project's chain, which only the compiler reads: the
    // plug-in its compile leaves is one of the things harmed below.
    write_file(root / "b/package.cpp", R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
auto project = ze::pm::project()
    .target_set(ze::pm::target().name_set("b").type_set("static-library").sources_append({"b.cpp"}).create())
    .create();
)");
    write_file(root / "b/b.cpp", "int b() { return 1; }\n");
    const run_options options = project_run(root);
    const run_result first = run_pelk({"build"}, options);
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path configuration = root / ".pelk/configuration";
    const fs::path cache = only(configuration, ".json");
    const fs::path plugin = only(root / ".pelk/descriptors", ".so");
    const std::string pristine = read_file(cache);

    const struct {
        std::string name;
        std::function<void()> harm;
        std::string said;  // the start of the warning
        std::vector<std::string> arguments = {"build"};
    } cases[] = {
        {"a null among the packages' options",
         [&] {
             // The digest kept, the value damaged.
             const std::size_t packages = pristine.find("\"packages\"");
             ASSERT_NE(packages, std::string::npos) << pristine;
             write_file(cache, pristine.substr(0, packages) +
                                   replaced(pristine.substr(packages), R"("value": [])",
                                            R"("value": [{"name": "x", "version": "", "include_directories": [],
                 "link_directories": [], "link_libraries": [], "options": [null]}])"));
         },
         "warning: The configuration cache " + cache.string() + " holds a damaged \"packages\" section"},
        {"a null for the project's name",
         [&] { write_file(cache, replaced(pristine, R"("name": "b")", R"("name": null)")); },
         "warning: The configuration cache " + cache.string() + " holds a damaged \"project\" section"},
        {"a name edited in place",
         [&] { write_file(cache, replaced(pristine, R"("name": "b")", R"("name": "c")")); },
         "warning: The configuration cache " + cache.string() + " holds a damaged \"project\" section"},
        {"a FIFO for the cache file",
         [&] {
             fs::remove(cache);
             ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
         },
         "warning: The configuration cache " + cache.string() + " is damaged (a FIFO)"},
        {"a link to /dev/null for the cache file",
         [&] {
             fs::remove(cache);
             fs::create_symlink("/dev/null", cache);
         },
         "warning: The configuration cache " + cache.string() + " is damaged (a symbolic link)"},
        {"the root's cache a link to the member's",
         [&] {
             fs::remove(root / ".pelk/configuration.json");
             fs::create_symlink(cache, root / ".pelk/configuration.json");
         },
         "warning: The configuration cache " + (root / ".pelk/configuration.json").string() +
             " is damaged (a symbolic link)"},
        {"an empty cache file", [&] { write_file(cache, ""); },
         "warning: The configuration cache " + cache.string() + " is damaged (it is empty)"},
        {"a cache file cut short", [&] { write_file(cache, pristine.substr(0, pristine.size() / 2)); },
         "warning: The configuration cache " + cache.string() + " is damaged ("},
        {"random bytes for the cache file", [&] { write_file(cache, std::string("\x89\x01\xfe\x00garbage{", 12)); },
         "warning: The configuration cache " + cache.string() + " is damaged ("},
        {"a directory for the cache file",
         [&] {
             fs::remove(cache);
             fs::create_directories(cache / "inside");
         },
         "warning: The configuration cache " + cache.string() + " is a directory"},
        {"a file for the configuration directory",
         [&] {
             fs::remove_all(configuration);
             write_file(configuration, "not a directory\n");
         },
         "warning: " + configuration.string() + " is not a directory"},
        {"a plug-in cut short, reconfigured and forced",
         [&] {
             fs::resize_file(plugin, 100);
         },
         "warning: The plug-in " + plugin.string() + " of " + (root / "b/package.cpp").string() +
             " is not what its compile left (damaged)",
         {"build", "-r", "-f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.harm();
        const run_result harmed = run_pelk(c.arguments, options);
        EXPECT_EQ(harmed.status, 0) << harmed.err;
        EXPECT_NE(harmed.err.find(c.said), std::string::npos) << harmed.err;
        const run_result next = run_pelk({"build"}, options);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err.find("warning:"), std::string::npos) << next.err;
    }
}

// A package.cpp is an ordinary C++ file: the header it includes from beside it is
// followed by build, configure, a reconfiguring and a forced build alike.
TEST(configuration_cache, a_header_beside_the_manifest_is_followed) {
    temp_dir work;
    const fs::path root = work.path();
    fs::create_directories(root / ".git");
    write_file(root / "package.cpp", R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
#include "settings.hpp"
auto project = ze::pm::project().target_set(ze::pm::target().name_set("app").sources_append({"main.cpp"})
    .options_append("-DV_app=" + std::to_string(value)).create()).create();
)");
    write_file(root / "main.cpp", "int main() { return V_app + 42 == 0; }\n");
    const run_options options = project_run(root);
    int value = 100;
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"build"}, {"configure"}, {"build", "-r"}, {"build", "-r", "-f"}}) {
        SCOPED_TRACE(arguments.back());
        write_file(root / "settings.hpp", "inline const int value = " + std::to_string(value) + ";\n");
        const run_result result = run_pelk(arguments, options);
        ASSERT_EQ(result.status, 0) << result.err;
        // What the build compiles with, as compile_commands.json says, or configure's own answer.
        const run_result built = run_pelk({"build"}, options);
        ASSERT_EQ(built.status, 0) << built.err;
        const std::string commands = read_file(root / "compile_commands.json");
        EXPECT_NE(commands.find("-DV_app=" + std::to_string(value)), std::string::npos) << commands;
        value += 800;
    }
}

}  // namespace
