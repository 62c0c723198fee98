/*
 * SetUp builds the directory tree and points the environment into it. Each variable it changes
 * goes through set, which stacks the previous value in saved, and TearDown unwinds that stack. The
 * journal handler installed by SetUp fills entries, which messages and infos_starting query and
 * forget empties, all under one mutex. The stub script appends to a log file that pkg_config_runs
 * reads and consumes, so that call and forget let a test look at one build at a time.
 */
#pragma once
// Test support for configuring and building real projects: a fresh temporary
// workspace per test, the g++ and clang++ toolchains in a toolchain directory of its
// own, a pkg-config that notes each run before handing over to the real one, and a
// capture of the journal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log/journal.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/toolchain.hpp"

namespace ze::pm::testing {

class build_workspace : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            // Parameterized tests have slashes in their names: "P/Suite" and "Case/0" give
            // "P_Suite-Case_0", which stays a single directory level.
            if (c == '/') c = '_';
        }
        // The process id keeps test processes running at the same time apart; the removal that
        // follows clears what an earlier process with the same id left behind.
        root = std::filesystem::temp_directory_path() / ("pelk-build-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        // canonical needs an existing path, so it comes after the creation. It resolves symbolic
        // links in the temporary directory, so paths built from root compare equal to resolved
        // ones.
        root = std::filesystem::canonical(root);

        toolchain_write("g++", "/usr/bin/g++");
        toolchain_write("clang++", "/usr/bin/clang++");
        // "$*" logs all arguments as one line, while "$@" passes them on unchanged. The absolute
        // path in exec matters: a lookup through PATH would find this script again.
        write("bin/pkg-config", "#!/bin/sh\necho \"$*\" >> '" + (root / "pkg-config.log").string() +
                                    "'\nexec /usr/bin/pkg-config \"$@\"\n");
        // A file written through a stream has no execute permission, and without it the PATH
        // lookup would pass over the script.
        std::filesystem::permissions(root / "bin/pkg-config", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(root / "home");
        std::filesystem::create_directories(root / "pc");

        const char* path = std::getenv("PATH");
        set("PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        set("pelk_BUILD_EXTRA_MODULES_PATH", (root / "toolchains").string());
        set("HOME", (root / "home").string());
        set("PKG_CONFIG_PATH", (root / "pc").string());
        set("PKG_CONFIG_LIBDIR", std::nullopt);
        set("PKG_CONFIG_SYSROOT_DIR", std::nullopt);
        set("PELK_HEADERS_PATH", PELK_SOURCE_DIR);
        set("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox");
        set("PELK_CONFINEMENT", "off");
        set("PELK_NO_HOOKS", std::nullopt);
        set("PELK_TOKEN", std::nullopt);

        core::log::journal::min_level().store(2);
        // Handlers left from before are dropped, so that each message is recorded once and only
        // for this test.
        core::log::journal::dispatcher().clear();
        core::log::journal::dispatcher().connect([this](const core::log::journal_entry& entry) {
            std::lock_guard lock(mutex);
            entries.emplace_back(entry.level, entry.message);
        });
    }

    void TearDown() override {
        // The handler holds this, so it is disconnected before the fixture goes away.
        core::log::journal::dispatcher().clear();
        // Newest first, so that a variable set twice ends at its original value: unset, then "1",
        // then "2" saves nothing and "1"; undoing restores "1", then unsets it.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
        std::filesystem::remove_all(root);
    }

    // Sets (or, with nothing, removes) an environment variable until the test ends.
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before the change, since setenv may invalidate the pointer from
        // getenv. An unset variable is saved as nullopt, which differs from one set to an empty
        // string.
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    // Writes the file (relative to the root), creating its directories.
    std::filesystem::path write(const std::string& relative, const std::string& content) {
        const std::filesystem::path path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is on disk when
        // the path is returned.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    static std::string read(const std::filesystem::path& path) {
        // A file that cannot be opened reads as an empty string; no error is raised.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A usable toolchain.json in the test's toolchain directory.
    void toolchain_write(const std::string& name, const std::string& compiler) {
        const toolchain_descriptor toolchain = ze::pm::toolchain()
                                                   .name_set(name)
                                                   .language_set("c++")
                                                   .compiler_executable_set(compiler)
                                                   .linker_executable_set(compiler)
                                                   .archiver_executable_set("/usr/bin/ar")
                                                   .archiver_options_set({"rcs"})
                                                   .linker_options_set({"-shared"})
                                                   .object_build_options_set({"-fPIC"})
                                                   .option_mappings_set(compiler_options::gnu)
                                                   .create();
        write("toolchains/" + name + "/toolchain.json", to_json(toolchain).dump(2) + "\n");
    }

    // The pkg-config runs since the last call, one line of arguments each.
    std::vector<std::string> pkg_config_runs() {
        std::vector<std::string> runs;
        std::ifstream in(root / "pkg-config.log");
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        // Removing the log starts the next count at zero; the script's >> creates it again. With
        // no run since, the file is missing, the result is empty and remove does nothing.
        std::filesystem::remove(root / "pkg-config.log");
        return runs;
    }

    // The messages of that level since the last call of `forget`.
    std::vector<std::string> messages(core::log::journal_level level) {
        std::lock_guard lock(mutex);
        std::vector<std::string> result;
        for (const auto& [entry_level, message] : entries) {
            if (entry_level == level) result.push_back(message);
        }
        return result;
    }

    // Info messages that start with the text.
    std::vector<std::string> infos_starting(const std::string& start) {
        std::vector<std::string> result;
        // messages takes the mutex itself, and it is not recursive, so it must not be held here.
        // The strings are copies, which makes moving them out harmless to entries.
        for (auto& message : messages(core::log::journal_level::info)) {
            // rfind with position 0 tests only the start of the message; an empty start matches
            // every one.
            if (message.rfind(start, 0) == 0) result.push_back(std::move(message));
        }
        return result;
    }

    void forget() {
        std::lock_guard lock(mutex);
        entries.clear();
    }

    std::filesystem::path root;
    std::mutex mutex;
    std::vector<std::pair<core::log::journal_level, std::string>> entries;
    // One element per call of set, in call order; TearDown depends on that order.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace ze::pm::testing
