#include "ze/pm/manifest/precompiled_manifest_api.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/descriptor_plugin.hpp"
#include "ze/pm/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::descriptor_plugin;
using ze::pm::precompiled_manifest_api;
using ze::pm::process_options;
using ze::pm::process_result;
using ze::pm::process_runner;
using ze::test::scoped_environment;
using ze::test::scratch_directory;

class precompiled_api : public ::testing::Test {
protected:
    void SetUp() override {
        environment.set("XDG_CACHE_HOME", (scratch / "cache").string());
        environment.set("PELK_TOKEN", nullptr);
        environment.set("PELK_HEADERS_PATH", PELK_SOURCE_DIR);
    }
    void TearDown() override { process_runner::handler() = nullptr; }

    std::vector<fs::path> entries() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(scratch / "cache/pelk/manifest-api")) found.push_back(entry);
        return found;
    }

    scoped_environment environment;
    scratch_directory scratch{"pelk-precompiled"};
    const std::vector<fs::path> headers{PELK_SOURCE_DIR};
};

TEST_F(precompiled_api, two_makers_at_once_leave_one_entry_that_manifests_compile_with) {
    fs::path made[2];
    std::thread other([&] { made[1] = precompiled_manifest_api::prepare("c++", headers); });
    made[0] = precompiled_manifest_api::prepare("c++", headers);
    other.join();
    ASSERT_FALSE(made[0].empty());
    EXPECT_EQ(made[0], made[1]);
    EXPECT_EQ(made[0].parent_path().filename().string(), precompiled_manifest_api::key("c++", headers));
    // Only the finished entry: the loser's temporary directory is gone.
    EXPECT_EQ(entries(), std::vector<fs::path>{made[0].parent_path()});
    struct stat status {};
    ASSERT_EQ(::stat((scratch / "cache/pelk").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Found again, not made again.
    const fs::path precompiled = fs::path(made[0]).concat(".gch");
    const auto time = fs::last_write_time(precompiled);
    EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), made[0]);
    EXPECT_EQ(fs::last_write_time(precompiled), time);

    // The compiler takes the precompiled header with the words a manifest is compiled with
    // (an unusable one would be an error here), and the cached loader links in its place.
    fs::create_directories(scratch / "app");
    const fs::path manifest = scratch / "app/package.cpp";
    std::ofstream(manifest) << "#include <ze/pm/project.hpp>\n"
                               "auto project = ze::pm::project().members_append({\"a\"}).create();\n";
    const auto files = descriptor_plugin::files(scratch / "descriptors", "project-x");
    std::vector<std::string> words = descriptor_plugin::command(manifest, files);
    words[words.size() - 3] = precompiled_manifest_api::loader_object(made[0], descriptor_plugin::kind::project).string();
    // With the entry's link flags (gold, where it linked as the entry was made).
    const std::vector<std::string> added = precompiled_manifest_api::compile_flags(made[0]);
    words.insert(words.end() - 4, added.begin(), added.end());
    words.insert(words.end() - 4, {"-include", made[0].string(), "-Werror=invalid-pch"});
    fs::create_directories(scratch / "descriptors");
    const process_result compiled = process_runner::run(words);
    EXPECT_EQ(compiled.status, 0) << compiled.err;
    EXPECT_TRUE(fs::is_regular_file(files.shared_object));
}

TEST_F(precompiled_api, the_key_follows_the_headers_and_the_compiler) {
    const fs::path copy = scratch / "headers";
    fs::create_directories(copy / "ze/pm");
    for (const char* name : {"schema_version.hpp", "project.hpp", "target.hpp", "toolchain.hpp"}) {
        fs::copy_file(fs::path(PELK_SOURCE_DIR) / "ze/pm" / name, copy / "ze/pm" / name);
    }
    const std::string first = precompiled_manifest_api::key("c++", {copy});
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(precompiled_manifest_api::key("c++", {copy}), first);
    std::ofstream(copy / "ze/pm/target.hpp", std::ios::app) << "// edited\n";
    const std::string edited = precompiled_manifest_api::key("c++", {copy});
    EXPECT_NE(edited, first);
    EXPECT_NE(precompiled_manifest_api::key("c++", {copy, PELK_SOURCE_DIR}), edited);
    EXPECT_NE(precompiled_manifest_api::key("cc", {copy}), edited);
    EXPECT_EQ(precompiled_manifest_api::key("no-such-compiler", {copy}), "");

    // Whether gold links is recorded in the entry: another gold is another entry.
    fs::create_directories(scratch / "bin");
    std::ofstream(scratch / "bin/ld.gold") << "#!/bin/sh\n";
    fs::permissions(scratch / "bin/ld.gold", fs::perms::owner_all);
    environment.set("PATH", (scratch / "bin").string() + ":" + std::getenv("PATH"));
    EXPECT_NE(precompiled_manifest_api::key("c++", {copy}), edited);
}

// The compiler as far as making an entry goes: a precompiled header where one is asked
// for, the objects of "-c", and a link that ends as the linker check says.
process_result pretend_compiler(const std::vector<std::string>& words, const process_options& options,
                                int gold_status) {
    const auto has = [&words](std::string_view word) { return std::find(words.begin(), words.end(), word) != words.end(); };
    const auto output = std::find(words.begin(), words.end(), "-o");
    if (has("-fuse-ld=gold")) {
        if (gold_status == 0) std::ofstream(*(output + 1)) << "ELF";
        return process_result{gold_status, "", gold_status == 0 ? "" : "collect2: fatal error: cannot find 'ld'\n"};
    }
    if (has("c++-header")) std::ofstream(*(output + 1)) << "gpch";
    if (has("-c")) {
        for (const std::string& word : words) {
            if (word.ends_with(".cpp")) std::ofstream(options.working_directory / fs::path(word).replace_extension(".o"));
        }
    }
    return process_result{0, "", ""};
}

TEST_F(precompiled_api, gold_is_used_when_it_links_and_else_the_default_linker) {
    const struct {
        int gold_status;
        std::vector<std::string> flags;
    } cases[] = {
        {0, {"-pipe", "-fuse-ld=gold"}},
        {1, {"-pipe"}},
    };
    for (const auto& check : cases) {
        SCOPED_TRACE(check.gold_status);
        environment.set("XDG_CACHE_HOME", (scratch / ("cache-" + std::to_string(check.gold_status))).string());
        process_runner::handler() = [&check](const std::vector<std::string>& words, const process_options& options) {
            return pretend_compiler(words, options, check.gold_status);
        };
        const fs::path header = precompiled_manifest_api::prepare("c++", headers);
        ASSERT_FALSE(header.empty());
        EXPECT_EQ(precompiled_manifest_api::compile_flags(header), check.flags);
        // The check's shared object is not left in the entry.
        EXPECT_FALSE(fs::exists(header.parent_path() / "linker-probe.so"));
    }
}

TEST_F(precompiled_api, a_cache_others_may_write_is_not_used) {
    std::size_t commands = 0;
    process_runner::handler() = [&commands](const std::vector<std::string>&, const process_options&) {
        ++commands;
        return process_result{0, "", ""};
    };
    fs::create_directories(scratch / "cache/pelk");
    fs::permissions(scratch / "cache/pelk", fs::perms::all);
    EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), fs::path());
    EXPECT_EQ(commands, 0u);

    // Nor one that is no directory of its own.
    fs::remove_all(scratch / "cache/pelk");
    fs::create_directories(scratch / "elsewhere");
    fs::create_directory_symlink(scratch / "elsewhere", scratch / "cache/pelk");
    EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), fs::path());
    EXPECT_EQ(commands, 0u);

    // The cache's place: a relative XDG_CACHE_HOME doesn't count; no place, no cache.
    environment.set("XDG_CACHE_HOME", "relative");
    environment.set("HOME", "/h");
    EXPECT_EQ(precompiled_manifest_api::cache_directory(), fs::path("/h/.cache/pelk"));
    environment.set("HOME", nullptr);
    EXPECT_EQ(precompiled_manifest_api::cache_directory(), fs::path());
    EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), fs::path());
}

TEST_F(precompiled_api, a_compiler_that_fails_leaves_no_entry) {
    process_runner::handler() = [](const std::vector<std::string>&, const process_options&) {
        return process_result{1, "", "no precompiled headers here\n"};
    };
    EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), fs::path());
    EXPECT_TRUE(entries().empty());
}

// Every upgrade of pelk or the compiler leaves an entry behind; old ones must not pile up.
TEST_F(precompiled_api, entries_unused_for_a_month_and_abandoned_temporaries_are_removed) {
    const fs::path root = scratch / "cache/pelk/manifest-api";
    const std::string digest(64, 'a');
    const auto now = fs::file_time_type::clock::now();
    const struct {
        std::string name;
        std::chrono::hours age;
        bool kept;
    } cases[] = {
        {std::string(64, '1'), std::chrono::hours(24 * 40), false},  // unused since an upgrade
        {std::string(64, '2'), std::chrono::hours(24 * 20), true},   // used this month
        {digest + ".Xy12ab", std::chrono::hours(30), false},         // its maker died
        {digest + ".Zq34cd", std::chrono::hours(1), true},           // still being made
        {"notes", std::chrono::hours(24 * 400), true},               // not pelk's
        {std::string(63, '3') + "g", std::chrono::hours(24 * 400), true},
    };
    for (const auto& c : cases) {
        fs::create_directories(root / c.name);
        std::ofstream(root / c.name / "manifest_api.hpp") << "//\n";
        fs::last_write_time(root / c.name, now - c.age);
    }
    precompiled_manifest_api::remove_unused(root);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.name), c.kept) << c.name;

    // Using an entry counts as use: its time moves to now.
    const fs::path entry = root / precompiled_manifest_api::key("c++", headers);
    fs::create_directories(entry);
    for (const char* file : {"manifest_api.hpp", "manifest_api.hpp.gch", "project.loader.o", "toolchain.loader.o"}) {
        std::ofstream(entry / file) << "x";
    }
    fs::last_write_time(entry, now - std::chrono::hours(24 * 40));
    EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), entry / "manifest_api.hpp");
    EXPECT_GT(fs::last_write_time(entry), now - std::chrono::hours(1));
}

}  // namespace
