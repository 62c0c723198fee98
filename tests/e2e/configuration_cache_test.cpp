// The workspace's configuration caches and compiled manifests, damaged between runs: a
// damaged entry counts as one that isn't there, and is made again with a warning, so the
// run succeeds and the next one says nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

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

}  // namespace
