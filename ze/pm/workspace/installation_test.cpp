/*
 * Tests where the headers and the sandbox program are looked for, by building small trees in
 * scratch directories and pointing environment variables at them. The own prefix depends on where
 * the executable lies, so its test puts this very program into a made-up "bin" directory, runs it
 * as a child limited to one test and checks what it prints. What /usr/local holds differs between
 * machines, so the expectations take it in or the test ends early.
 */
#include "ze/pm/workspace/installation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/process/child_process.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace fs = std::filesystem;
using ze::pm::installation;

namespace {

using ze::test::scoped_environment;
using ze::test::scratch_directory;
using ze::test::write_file;

// header_directories tests only that this one file exists, so its contents do not matter.
void make_headers(const fs::path& directory) { write_file(directory / "ze/pm/project.hpp", "#pragma once\n"); }

// A second name for a program: a hard link where the file system allows one.
void link_or_copy(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (error) fs::copy_file(from, to);
}

void make_file(const fs::path& path, fs::perms mode) { write_file(path, "#!/bin/sh\n", mode); }

// What header_directories adds after the environment's entries on this machine.
std::vector<fs::path> fixed_header_directories() {
    std::vector<fs::path> found;
    // In the order header_directories tries them, since the tests compare whole lists.
    for (const char* d : {"/usr/local/include", "/usr/local/include/pelk-interface"}) {
        if (fs::exists(fs::path(d) / "ze/pm/project.hpp")) found.emplace_back(d);
    }
    return found;
}

TEST(Installation, EnvironmentAndSplitPaths) {
    {
        scoped_environment env("PELK_TEST_VALUE", nullptr);
        EXPECT_EQ(installation::environment("PELK_TEST_VALUE", "fallback"), "fallback");
    }
    {
        scoped_environment env("PELK_TEST_VALUE", "");
        EXPECT_EQ(installation::environment("PELK_TEST_VALUE", "fallback"), "fallback");
    }
    {
        // Blanks count as a value and are not trimmed.
        scoped_environment env("PELK_TEST_VALUE", " x ");
        EXPECT_EQ(installation::environment("PELK_TEST_VALUE", "fallback"), " x ");
    }
    // Pieces are neither trimmed nor normalised here: "/b/" keeps its slash and "c/./d" its dot.
    struct Case {
        const char* text;
        std::vector<fs::path> paths;
    } cases[] = {
        {"", {}},
        {":::", {}},
        {"::/opt/h::", {"/opt/h"}},
        {"a:/b/:c/./d", {"a", "/b/", "c/./d"}},
        {" x : y", {" x ", " y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(installation::split_paths(c.text), c.paths) << c.text;
}

TEST(Installation, HeaderDirectoriesFromTheEnvironment) {
    scratch_directory dir("pelk-install");
    const fs::path h = dir.path() / "h";
    const fs::path other = dir.path() / "other";
    make_headers(h);
    make_headers(other);
    make_headers(dir.path() / "include");
    fs::create_directories(dir.path() / "empty");

    const fs::path previous = fs::current_path();
    // The entry "include" below is relative, so it resolves against the directory that is current
    // during the call.
    fs::current_path(dir.path());
    // h comes twice, as "h/" and "h/./", and must be listed once, at its first place. "empty"
    // lacks the header and "missing" was never made, so both drop out, as do the empty pieces at
    // the ends.
    const std::string value = "::" + h.string() + "/:" + dir.path().string() + "/empty:" + h.string() + "/./:include:" +
                              other.string() + ":" + dir.path().string() + "/missing::";
    std::vector<fs::path> listed;
    {
        scoped_environment env("PELK_HEADERS_PATH", value.c_str());
        listed = installation::header_directories();
    }
    std::vector<fs::path> none;
    {
        scoped_environment env("PELK_HEADERS_PATH", "");
        none = installation::header_directories();
    }
    fs::current_path(previous);

    std::vector<fs::path> expected{h, dir.path() / "include", other};
    for (const auto& fixed : fixed_header_directories()) expected.push_back(fixed);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(none, fixed_header_directories());
}

// Only meaningful in a copy of this program started by the test below.
TEST(InstalledCopy, Alone) {
    // The parent test sets the variable on the child's command line, so a plain run of all the
    // tests skips this one.
    if (std::getenv("PELK_INSTALL_ALONE") == nullptr) GTEST_SKIP() << "run through its parent test";
    // The parent test searches for these lines verbatim, so both must change together; an empty
    // prefix shows as "[]".
    std::printf("prefix=[%s]\n", installation::own_prefix().c_str());
    for (const auto& directory : installation::header_directories()) std::printf("header=[%s]\n", directory.c_str());
    std::fflush(stdout);
}

TEST(Installation, OwnPrefixAndItsHeaders) {
    EXPECT_EQ(installation::own_prefix(), fs::path());  // the tests run from their build directory

    // A hard link works only within one file system; across two, link_or_copy copies the whole
    // program.
    scratch_directory dir("pelk-install", PELK_BINARY_DIR);
    const fs::path prefix = dir.path() / "prefix";
    fs::create_directories(prefix / "bin");
    make_headers(prefix / "include");
    make_headers(prefix / "include" / "pelk-interface");
    const fs::path copy = prefix / "bin" / "pelk";
    link_or_copy(fs::read_symlink("/proc/self/exe"), copy);

    // The same directory as the own prefix's first candidate, but with a slash at its end: it must
    // come out once.
    const std::string headers = "PELK_HEADERS_PATH=" + (prefix / "include").string() + "/";
    // env sets the variables for the child alone. Without the filter the child would run this test
    // too and start further copies.
    const auto result = ze::core::process::run_captured(
        "/usr/bin/env", {"env", "PELK_INSTALL_ALONE=1", headers, copy.string(), "--gtest_filter=InstalledCopy.Alone"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    std::string expected = "prefix=[" + prefix.string() + "]\nheader=[" + (prefix / "include").string() +
                           "]\nheader=[" + (prefix / "include" / "pelk-interface").string() + "]\n";
    for (const auto& fixed : fixed_header_directories()) expected += "header=[" + fixed.string() + "]\n";
    // Searched for rather than compared, since the test framework prints lines of its own around
    // it.
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;

    // Not under a "bin" directory: no prefix.
    fs::create_directories(dir.path() / "libexec");
    link_or_copy(copy, dir.path() / "libexec" / "pelk");
    const auto elsewhere = ze::core::process::run_captured(
        "/usr/bin/env", {"env", "PELK_INSTALL_ALONE=1", (dir.path() / "libexec" / "pelk").string(),
                         "--gtest_filter=InstalledCopy.Alone"});
    EXPECT_NE(elsewhere.out.find("prefix=[]\n"), std::string::npos) << elsewhere.out;
}

TEST(Installation, SandboxHelper) {
    scratch_directory dir("pelk-install");
    {
        // The variable wins even when nothing exists at its path.
        scoped_environment helper("PELK_SANDBOX_HELPER", "/nowhere/at/all");
        EXPECT_EQ(installation::sandbox_helper(), "/nowhere/at/all");
    }
    const fs::path found = dir.path() / "bin" / "pelk-descriptor-sandbox";
    make_file(found, fs::perms(0755));
    // Comes first in PATH but has no execute permission, so the search must go on to the one in
    // "bin".
    make_file(dir.path() / "first" / "pelk-descriptor-sandbox", fs::perms(0644));
    const std::string path = (dir.path() / "first").string() + ":" + (dir.path() / "bin").string();
    {
        scoped_environment helper("PELK_SANDBOX_HELPER", "");
        scoped_environment env("PATH", path.c_str());
        EXPECT_EQ(installation::sandbox_helper(), found);
    }
    // A program installed there would be found as the last candidate, and nothing would be thrown.
    if (fs::exists("/usr/local/bin/pelk-descriptor-sandbox")) return;
    scoped_environment helper("PELK_SANDBOX_HELPER", nullptr);
    scoped_environment env("PATH", (dir.path() / "first").c_str());
    try {
        installation::sandbox_helper();
        FAIL() << "no exception";
    } catch (const ze::pm::runtime_exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Failed to find pelk-descriptor-sandbox; looked in PELK_SANDBOX_HELPER (unset), " +
                      ze::core::process::own_directory().string() +
                      " and PATH, /usr/local/bin/pelk-descriptor-sandbox. Set PELK_SANDBOX_HELPER to its path");
    }
}

// The plain file fails on its permission and the directory on its type, so each tries a different
// half of the check. The good file comes last, which shows that both are passed over.
TEST(Installation, SandboxHelperFindTakesOnlyExecutableFiles) {
    scratch_directory dir("pelk-install");
    const fs::path plain = dir.path() / "plain";
    const fs::path directory = dir.path() / "directory";
    const fs::path good = dir.path() / "good";
    make_file(plain, fs::perms(0644));
    fs::create_directories(directory);
    make_file(good, fs::perms(0700));
    EXPECT_EQ(installation::sandbox_helper_find({plain, directory, good}), good);
    try {
        installation::sandbox_helper_find({plain, directory});
        FAIL() << "no exception";
    } catch (const ze::pm::runtime_exception& error) {
        // The rejected candidates must follow the fixed places in the order they were given.
        EXPECT_EQ(std::string(error.what()),
                  "Failed to find pelk-descriptor-sandbox; looked in PELK_SANDBOX_HELPER (unset), " +
                      ze::core::process::own_directory().string() + " and PATH, " + plain.string() + ", " +
                      directory.string() + ". Set PELK_SANDBOX_HELPER to its path");
    }
}

}  // namespace
