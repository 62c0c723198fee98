/*
 * Checks the computed paths against literal strings, mostly for a root of "/w" that need not exist
 * because nothing is looked up on disk. Tests that depend on relative paths first switch the
 * current directory through in_directory, which puts the old one back at the end of the scope. The
 * expected hashes are fixed values, so a change to the hash, the normalisation or the stem format
 * shows up here as changed file names.
 */
#include "ze/pm/workspace/workspace.hpp"

#include <gtest/gtest.h>

#include "ze/pm/model/runtime_exception.hpp"

namespace fs = std::filesystem;
using ze::pm::workspace;

namespace {

// Changes the current directory for one scope. That directory belongs to the whole process, so the
// destructor restores it even when a test leaves early, and later tests start where they would
// have otherwise.
class in_directory {
public:
    // The old directory is saved in the initialiser, before the body changes it.
    explicit in_directory(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }
    ~in_directory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

TEST(Workspace, RootIsAbsoluteAndNormal) {
    in_directory here(fs::temp_directory_path());
    // Read back rather than taken from temp_directory_path(), whose spelling may differ from what
    // the system reports, for example through a symbolic link or a trailing separator.
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(workspace::at("").root(), cwd);
    EXPECT_EQ(workspace::at("a/../b").root(), cwd / "b");
    EXPECT_EQ(workspace::at("/w/./x/../y").root(), "/w/y");
    // The trailing separator stays in the root; configuration_file has to allow for it.
    EXPECT_EQ(workspace::at("/w/").root().string(), "/w/");
}

TEST(Workspace, FixedLayout) {
    const auto w = workspace::at("/w");
    struct Case {
        fs::path actual;
        const char* expected;
    } cases[] = {
        {w.state_directory(), "/w/.pelk"},
        {w.sources_directory(), "/w/.pelk/sources"},
        {w.source_directory("fmt"), "/w/.pelk/sources/fmt"},
        {w.sysroot_directory(), "/w/.pelk/sysroot"},
        {w.sysroot_pkgconfig_directory(), "/w/.pelk/sysroot/usr/lib/pkgconfig"},
        {w.build_directory("app"), "/w/.pelk/build/app"},
        {w.packages_directory(), "/w/.pelk/packages"},
        {w.descriptor_directory(), "/w/.pelk/descriptors"},
        {w.lock_file(), "/w/.pelk/lock.json"},
        {w.busy_file(), "/w/.pelk/busy"},
        {w.source_directory("..."), "/w/.pelk/sources/..."},
        {w.source_directory("lib.v2-x_y"), "/w/.pelk/sources/lib.v2-x_y"},
    };
    // Compared as strings because path equality goes by components and would not notice a doubled
    // separator.
    for (const auto& c : cases) EXPECT_EQ(c.actual.string(), c.expected);
}

TEST(Workspace, NamesThatWouldLeaveTheStateDirectoryAreRefused) {
    const auto w = workspace::at("/w");
    // "/abs" matters because appending an absolute path with operator/ replaces the left side
    // altogether. The last name needs its explicit length, or the string would end at the NUL and
    // be just "a".
    const std::string names[] = {"", ".", "..", "../../etc", "a/b", "/abs", "x/", std::string("a\0b", 3)};
    for (const auto& name : names) {
        EXPECT_THROW(w.source_directory(name), ze::pm::runtime_exception) << name;
        EXPECT_THROW(w.build_directory(name), ze::pm::runtime_exception) << name;
    }
    try {
        w.source_directory("..");
        // Reached only if the call above did not throw.
        FAIL();
    } catch (const ze::pm::runtime_exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Invalid name '..' for a source directory: it must be a single path component, not empty, '.' or "
                  "'..', and without '/' or NUL characters");
    }
}

TEST(Workspace, PluginStemIsNameAndPathHash) {
    EXPECT_EQ(ze::pm::detail::fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    // With no bytes the loop never runs, so the result is the starting value.
    EXPECT_EQ(ze::pm::detail::fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(workspace::plugin_stem("project", "/w/app/package.cpp"), "project-bb895aed39596733");
    // "./sub/.." collapses before hashing, so this spelling gives the same stem as the line above.
    EXPECT_EQ(workspace::plugin_stem("project", "/w/app/./sub/../package.cpp"), "project-bb895aed39596733");
    EXPECT_NE(workspace::plugin_stem("project", "/w/other/package.cpp"), "project-bb895aed39596733");
    // Leading zeros are kept: always 16 digits.
    for (const char* path : {"/", "/a", "/w", "/x/y/z"}) {
        const std::string stem = workspace::plugin_stem("t", path);
        // Two characters for "t-" and sixteen for the digits.
        EXPECT_EQ(stem.size(), 2u + 16u) << stem;
    }
}

TEST(Workspace, ConfigurationFiles) {
    const auto w = workspace::at("/w");
    struct Case {
        const char* directory;
        const char* file;
    } cases[] = {
        {"/w", "/w/.pelk/configuration.json"},
        {"/w/", "/w/.pelk/configuration.json"},
        {"/w/.", "/w/.pelk/configuration.json"},
        {"/w/app", "/w/.pelk/configuration/app-31c110fe65e18dcf.json"},
        {"/w/app/", "/w/.pelk/configuration/app-31c110fe65e18dcf.json"},
        {"/w/x/../app", "/w/.pelk/configuration/app-31c110fe65e18dcf.json"},
    };
    // "/w/" and "/w/." both normalise to "/w/" and then lose the separator, which makes them equal
    // to the root. The three spellings of "/w/app" likewise meet before the hash is taken.
    for (const auto& c : cases) EXPECT_EQ(w.configuration_file(c.directory).string(), c.file) << c.directory;

    // Both directories are named "core", so only the hash of the full path keeps their files
    // apart.
    EXPECT_NE(w.configuration_file("/w/a/core"), w.configuration_file("/w/b/core"));
    // Must come before at("."), which fixes the root from the current directory at the time of the
    // call.
    in_directory here(fs::temp_directory_path());
    const auto local = workspace::at(".");
    EXPECT_EQ(local.configuration_file("lib/core"), local.configuration_file(fs::current_path() / "lib/core"));
    EXPECT_EQ(local.configuration_file("."), local.state_directory() / "configuration.json");
    // The reverse of the "/w/" case above: here the root carries the separator and the project
    // directory does not.
    EXPECT_EQ(workspace::at("/w/").configuration_file("/w"), "/w/.pelk/configuration.json");
}

}  // namespace
