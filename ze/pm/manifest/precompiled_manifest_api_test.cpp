#include "ze/pm/manifest/precompiled_manifest_api.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log/journal.hpp"
#include "core/process/interruption.hpp"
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
using ze::test::read_file;
using ze::test::scoped_environment;
using ze::test::scratch_directory;

// The compiler as far as making an entry goes: a precompiled header where one is asked
// for, the objects of "-c", and links that end as gold_status says when they ask for gold.
process_result pretend_compiler(const std::vector<std::string>& words, const process_options& options,
                                int gold_status) {
    const auto has = [&words](std::string_view word) { return std::find(words.begin(), words.end(), word) != words.end(); };
    const auto output = std::find(words.begin(), words.end(), "-o");
    if (has("-shared")) {
        const int status = has("-fuse-ld=gold") ? gold_status : 0;
        if (status == 0) std::ofstream(*(output + 1)) << "ELF";
        return process_result{status, "", status == 0 ? "" : "collect2: fatal error: cannot find 'ld'\n"};
    }
    if (has("c++-header")) std::ofstream(*(output + 1)) << "gpch";
    if (has("-c")) {
        for (const std::string& word : words) {
            if (word.ends_with(".cpp")) {
                std::ofstream(options.working_directory / fs::path(word).replace_extension(".o")) << "ELF";
            }
        }
    }
    return process_result{0, "", ""};
}

// A FIFO in place of the file.
void fifo_at(const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

class precompiled_api : public ::testing::Test {
protected:
    void SetUp() override {
        environment.set("XDG_CACHE_HOME", (scratch / "cache").string());
        environment.set("PELK_TOKEN", nullptr);
        environment.set("PELK_HEADERS_PATH", PELK_SOURCE_DIR);
    }
    void TearDown() override {
        process_runner::handler() = nullptr;
        ze::core::log::journal::dispatcher().clear();
    }

    // Warnings and information from here on.
    void capture_journal() {
        ze::core::log::journal::dispatcher().clear();
        ze::core::log::journal::dispatcher().connect([this](const ze::core::log::journal_entry& entry) {
            if (entry.level != ze::core::log::journal_level::debug) said.push_back(entry.message);
        });
    }
    std::vector<std::string> take_said() { return std::exchange(said, {}); }

    // Entries are made by a compiler that only pretends, counting the commands it is given.
    void pretend(int gold_status = 1) {
        process_runner::handler() = [this, gold_status](const std::vector<std::string>& words,
                                                        const process_options& options) {
            ++commands;
            return pretend_compiler(words, options, gold_status);
        };
    }

    std::vector<fs::path> entries() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(scratch / "cache/pelk/manifest-api")) found.push_back(entry);
        return found;
    }

    scoped_environment environment;
    scratch_directory scratch{"pelk-precompiled"};
    const std::vector<fs::path> headers{PELK_SOURCE_DIR};
    std::vector<std::string> said;
    std::size_t commands = 0;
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
    // With the entry's link flags (those that linked as the entry was made).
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

TEST_F(precompiled_api, manifests_link_with_the_first_flags_that_linked_as_the_entry_was_made) {
    const struct {
        int gold_status;
        std::vector<std::string> flags;
    } cases[] = {
        {0, {"-pipe", "-fuse-ld=gold", "-nodefaultlibs"}},
        {1, {"-pipe", "-nodefaultlibs"}},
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

// Others could hand pelk a precompiled header of their choosing through a cache they can
// write or one that leads elsewhere: such a cache is not used, and why is said once.
TEST_F(precompiled_api, an_unsafe_cache_directory_is_not_used_and_why_is_said_once) {
    const fs::path cache = scratch / "cache/pelk";
    const fs::path elsewhere = scratch / "elsewhere";
    const fs::path above = scratch / "cache";  // XDG_CACHE_HOME
    const std::string link_remedy =
        ": pelk keeps its cache in a directory of its own, not behind a link; remove the link, or set XDG_CACHE_HOME "
        "to where it should go";
    const auto writable = [](const fs::path& directory) {
        return directory.string() + " can be written by others (mode 0777): `chmod go-w " + directory.string() +
               "`, or set XDG_CACHE_HOME to a directory only you can write";
    };
    const struct {
        std::string name;
        std::function<void()> make_unsafe;
        fs::path refused;
        std::string reason;  // what follows the refused directory and ": "
        bool needs_root = false;
    } cases[] = {
        {"link as the cache directory",
         [&] { fs::create_directory_symlink(elsewhere, cache); }, cache, "it is a symbolic link" + link_remedy},
        {"mode 0770", [&] {
             fs::create_directories(cache);
             fs::permissions(cache, fs::perms::owner_all | fs::perms::group_all);
         }, cache, "it has mode 0770, not 0700: `chmod 700 " + cache.string() + "` lets pelk use it"},
        {"mode 0755", [&] {
             fs::create_directories(cache);
             fs::permissions(cache, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
         }, cache, "it has mode 0755, not 0700: `chmod 700 " + cache.string() + "` lets pelk use it"},
        {"a file", [&] { std::ofstream(cache) << "x"; }, cache, "it is not a directory"},
        {"link as its store of entries", [&] {
             fs::create_directories(cache);
             fs::permissions(cache, fs::perms::owner_all);
             fs::create_directory_symlink(elsewhere, cache / "manifest-api");
         }, cache / "manifest-api", "it is a symbolic link" + link_remedy},
        {"another owner", [&] {
             fs::create_directories(cache);
             fs::permissions(cache, fs::perms::owner_all);
             ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
         }, cache, "it belongs to user 65534, not to you (user 0): set XDG_CACHE_HOME to a directory of your own",
         true},
        // Others could swap pelk's own directory for a link between its check and the
        // compiler's use of the paths in it.
        {"XDG_CACHE_HOME others can write", [&] { fs::permissions(above, fs::perms::all); }, cache, writable(above)},
        {"XDG_CACHE_HOME a link through a directory others can write", [&] {
             fs::create_directories(scratch / "open/real");
             fs::permissions(scratch / "open", fs::perms::all);
             fs::remove(above);
             fs::create_directory_symlink(scratch / "open/real", above);
         }, cache, writable(scratch / "open")},
        {"XDG_CACHE_HOME of another owner", [&] { ASSERT_EQ(::chown(above.c_str(), 65534, 65534), 0); }, cache,
         above.string() + " belongs to user 65534, who could change what lies in it: set XDG_CACHE_HOME to a "
                          "directory of your own",
         true},
    };
    pretend();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a directory away
        fs::remove_all(scratch / "cache");
        fs::remove_all(scratch / "open");
        fs::remove_all(elsewhere);
        fs::create_directories(scratch / "cache");
        fs::create_directories(elsewhere);
        c.make_unsafe();
        capture_journal();
        commands = 0;
        EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), fs::path());
        EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), fs::path());
        EXPECT_EQ(take_said(), std::vector<std::string>{"Not using the manifest API cache " + c.refused.string() +
                                                        ": " + c.reason});
        EXPECT_EQ(commands, 0u);
        // Nothing was written where a link leads.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    fs::remove_all(scratch / "open");

    // A sticky directory others can write keeps them from replacing what is ours in it.
    fs::remove_all(scratch / "cache");
    fs::create_directories(above);
    fs::permissions(above, fs::perms::all | fs::perms::sticky_bit);
    capture_journal();
    EXPECT_NE(precompiled_manifest_api::prepare("c++", headers), fs::path());
    const std::vector<std::string> made = take_said();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].starts_with("Precompiling the manifest API")) << made[0];

    // The cache's place: a relative XDG_CACHE_HOME doesn't count; no place, no cache.
    environment.set("XDG_CACHE_HOME", "relative");
    environment.set("HOME", "/h");
    EXPECT_EQ(precompiled_manifest_api::cache_directory(), fs::path("/h/.cache/pelk"));
    environment.set("HOME", nullptr);
    EXPECT_EQ(precompiled_manifest_api::cache_directory(), fs::path());
    EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), fs::path());
}

// A precompile that a signal interrupts leaves nothing of the entry it was making: the next
// process would otherwise find the half-made directory there for good.
TEST_F(precompiled_api, an_interrupted_precompile_leaves_no_partial_entry) {
    namespace process = ze::core::process;
    process_runner::handler() = [this](const std::vector<std::string>& words, const process_options& options) {
        // The first command runs for real, the loaders' compile is where the signal comes.
        if (std::find(words.begin(), words.end(), "-c") == words.end()) return pretend_compiler(words, options, 1);
        ::kill(::getpid(), SIGTERM);
        while (!process::interruption::stopping()) std::this_thread::yield();
        throw process::interrupted{SIGTERM};
    };
    {
        const process::interruption::scope scope;
        EXPECT_THROW(precompiled_manifest_api::prepare("c++", headers), process::interrupted);
    }
    EXPECT_TRUE(fs::is_empty(scratch / "cache/pelk/manifest-api"));
}

// An entry is used only as it was made, and only as the user's own directory: anything
// else is said in one line and made anew, and the new entry is used from then on.
TEST_F(precompiled_api, a_damaged_or_foreign_entry_is_made_anew) {
    const fs::path elsewhere = scratch / "elsewhere";
    const struct {
        std::string name;
        std::function<void(const fs::path& entry)> damage;
        std::string reason;
        bool needs_root = false;
    } cases[] = {
        {"truncated precompiled header", [](const fs::path& entry) { fs::resize_file(entry / "manifest_api.hpp.gch", 2); },
         "has a manifest_api.hpp.gch of 2 bytes, not the 4 it was made with"},
        {"rewritten precompiled header",
         [](const fs::path& entry) { std::ofstream(entry / "manifest_api.hpp.gch") << "gpcx"; },
         "has a manifest_api.hpp.gch that is not the one it was made with"},
        {"empty loader object", [](const fs::path& entry) { std::ofstream(entry / "project.loader.o").close(); },
         "has a project.loader.o of 0 bytes, not the 3 it was made with"},
        {"missing loader object", [](const fs::path& entry) { fs::remove(entry / "toolchain.loader.o"); },
         "lacks its toolchain.loader.o"},
        {"a file added", [](const fs::path& entry) { std::ofstream(entry / "ld.gold").close(); },
         "holds ld.gold, which it was not made with"},
        {"no record", [](const fs::path& entry) { fs::remove(entry / "contents"); },
         "has no record of its files (contents)"},
        // Nothing at an entry's names is waited on: a FIFO is found for what it is.
        {"a FIFO for the record", [](const fs::path& entry) { fifo_at(entry / "contents"); },
         "has a record (contents) that is not a plain file"},
        {"a FIFO for the precompiled header", [](const fs::path& entry) { fifo_at(entry / "manifest_api.hpp.gch"); },
         "has a manifest_api.hpp.gch that is not a plain file"},
        {"a FIFO for the header", [](const fs::path& entry) { fifo_at(entry / "manifest_api.hpp"); },
         "has a manifest_api.hpp that is not a plain file"},
        {"a FIFO for a loader object", [](const fs::path& entry) { fifo_at(entry / "project.loader.o"); },
         "has a project.loader.o that is not a plain file"},
        {"a FIFO for the link flags", [](const fs::path& entry) { fifo_at(entry / "link-flags"); },
         "has a link-flags that is not a plain file"},
        {"link as the entry", [&](const fs::path& entry) {
             fs::copy(entry, elsewhere, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
             fs::remove_all(entry);
             fs::create_directory_symlink(elsewhere, entry);
         }, "is a symbolic link"},
        {"mode 0770", [](const fs::path& entry) { fs::permissions(entry, fs::perms::group_all, fs::perm_options::add); },
         "has mode 0770, not 0700"},
        {"another owner", [](const fs::path& entry) { ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0); },
         "belongs to user 65534, not to you (user 0)", true},
    };
    pretend();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a directory away
        fs::remove_all(scratch / "cache");
        fs::remove_all(elsewhere);
        const fs::path header = precompiled_manifest_api::prepare("c++", headers);
        ASSERT_FALSE(header.empty());
        const fs::path entry = header.parent_path();
        c.damage(entry);
        std::vector<std::string> kept;
        if (fs::exists(elsewhere)) {
            for (const auto& file : fs::directory_iterator(elsewhere)) kept.push_back(read_file(file.path()));
        }

        capture_journal();
        take_said();
        EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), header);
        EXPECT_EQ(take_said(), (std::vector<std::string>{
                                   "Replacing the manifest API cache entry " + entry.string() + ": it " + c.reason,
                                   "Precompiling the manifest API, once for this compiler and pelk, into " +
                                       entry.string()}));
        EXPECT_FALSE(fs::is_symlink(entry));
        struct stat status {};
        ASSERT_EQ(::stat(entry.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(status.st_uid, ::geteuid());
        // Made anew, it is whole: used without a word.
        EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), header);
        EXPECT_TRUE(take_said().empty());
        // What a link led to is left as it was.
        if (!kept.empty()) {
            std::vector<std::string> now;
            for (const auto& file : fs::directory_iterator(elsewhere)) now.push_back(read_file(file.path()));
            EXPECT_EQ(now, kept);
        }
    }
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
    for (const fs::path& mine : {root.parent_path(), root}) fs::permissions(mine, fs::perms::owner_all);
    pretend();
    const fs::path entry = root / precompiled_manifest_api::key("c++", headers);
    ASSERT_EQ(precompiled_manifest_api::prepare("c++", headers), entry / "manifest_api.hpp");
    fs::last_write_time(entry, now - std::chrono::hours(24 * 40));
    commands = 0;
    EXPECT_EQ(precompiled_manifest_api::prepare("c++", headers), entry / "manifest_api.hpp");
    EXPECT_EQ(commands, 0u);
    EXPECT_GT(fs::last_write_time(entry), now - std::chrono::hours(1));
}

}  // namespace
