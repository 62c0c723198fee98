// The toolchain directories, discovery of manifests, usability and selection, with
// toolchain.cpp manifests compiled and evaluated for real.
#include "ze/pm/toolchain_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log/journal.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/workspace/installation.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::installation;
using ze::pm::target_descriptor;
using ze::pm::toolchain_descriptor;
using ze::pm::toolchain_manager;

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line of a test reads it. An existing file is overwritten.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Sets or removes environment variables for one scope.
class environment_scope {
public:
    // A null value removes the variable, while an empty string sets it to empty; the directory
    // test depends on that difference.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // The old value is copied before the change, as the pointer from getenv may not survive
        // setenv. An empty optional records that the variable was unset.
        saved_.emplace_back(name, old == nullptr ? std::optional<std::string>() : std::optional<std::string>(old));
        if (value == nullptr) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value, 1);
        }
    }
    ~environment_scope() {
        // Undone in reverse, so that a variable set twice gets its first value back: with HOME
        // going from x to a to b, the saved values are x, a, and restoring a and then x ends at x.
        // Going forward would leave a.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    // One entry for each call of set, in call order, with repeated names kept.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct captured_entry {
    ze::core::log::journal_level level;
    std::string message;
};

// Gives a test its own scratch directory, a fixed environment and a record of the journal entries
// written while it runs. The toolchain registry is not reset between tests, which is why names go
// through unique. The environment is put back when the fixture object is destroyed, after
// TearDown.
class toolchain_registry : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id and the test's name keep tests that run at the same time in separate
        // directories, so name_ has to be set first.
        base_ = fs::temp_directory_path() / ("pelk-toolchains-" + std::to_string(::getpid()) + "-" + name_);
        // Clears what an earlier run with the same process id may have left; a missing directory
        // is no error.
        fs::remove_all(base_);
        fs::create_directories(base_);
        environment_.set("PELK_HEADERS_PATH", PELK_SOURCE_DIR);
        environment_.set("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox");
        environment_.set("PELK_CONFINEMENT", "off");
        // Removed rather than emptied, so that a value in the caller's environment doesn't reach
        // the test.
        environment_.set("PELK_TOKEN", nullptr);
        // Several tests compare debug messages, so the threshold has to let those entries through.
        ze::core::log::journal::min_level().store(2);
        // Handlers connected earlier are dropped first, which leaves the one below as the only
        // recorder.
        ze::core::log::journal::dispatcher().clear();
        ze::core::log::journal::dispatcher().connect([this](const ze::core::log::journal_entry& entry) {
            std::lock_guard lock(mutex_);
            entries_.push_back({entry.level, entry.message});
        });
    }
    void TearDown() override {
        // The handler captured this fixture, so it has to be disconnected before the fixture is
        // destroyed.
        ze::core::log::journal::dispatcher().clear();
        fs::remove_all(base_);
    }

    // A name no other test registers: the registry lives as long as the process.
    std::string unique(const std::string& what) const { return name_ + "-" + what; }

    // A toolchain.json of that name, language and compiler.
    void json_toolchain(const fs::path& file, const std::string& name, const std::string& language,
                        const std::string& compiler) {
        // The values are pasted in unescaped, so they must hold no quotes or backslashes. The
        // linker is the compiler again, so a missing program fails the usability check by the
        // compiler alone.
        write(file, "{\"schema\": 6, \"name\": \"" + name + "\", \"language\": \"" + language +
                        "\", \"compiler_executable\": \"" + compiler + "\", \"linker_executable\": \"" + compiler +
                        "\", \"archiver_executable\": \"/usr/bin/ar\"}\n");
    }

    // Returns copies in order of arrival and leaves the record as it is; a test that wants only
    // later messages has to clear entries_ first.
    std::vector<std::string> messages(ze::core::log::journal_level level) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& entry : entries_) {
            if (entry.level == level) out.push_back(entry.message);
        }
        return out;
    }

    std::string name_;
    fs::path base_;
    environment_scope environment_;
    // Guards entries_ between the journal handler, which appends, and messages, which reads.
    std::mutex mutex_;
    std::vector<captured_entry> entries_;
};

TEST_F(toolchain_registry, toolchain_directories_keep_existing_directories_once_in_search_order) {
    const fs::path extra = base_ / "extra";
    const fs::path home = base_ / "home";
    const fs::path user = home / ".local/share/pelk/toolchains";
    fs::create_directories(extra);
    fs::create_directories(user);
    write(base_ / "plain-file", "not a directory\n");
    // Reads as ":extra::missing:plain-file:extra:". Of its seven parts three are empty, one
    // doesn't exist, one is a regular file and one is a repeat, so a single directory is left.
    const std::string listed =
        ":" + extra.string() + "::" + (base_ / "missing").string() + ":" + (base_ / "plain-file").string() + ":" +
        extra.string() + ":";

    // An empty optional stands for an unset variable, an empty string for one that is set to
    // nothing. expected_first holds only the directories the test controls.
    struct row {
        const char* what;
        std::optional<std::string> extra_path;
        std::optional<std::string> home_value;
        std::vector<fs::path> expected_first;
    };
    const std::vector<row> rows = {
        {"extra entries between empty ones, then the user's", listed, home.string(), {extra, user}},
        {"an empty variable counts as unset", std::string(), home.string(), {user}},
        {"HOME unset gives no user directory", extra.string(), std::nullopt, {extra}},
        {"HOME empty gives no user directory", extra.string(), std::string(), {extra}},
        {"a user directory that doesn't exist is left out", std::nullopt, (base_ / "nobody").string(), {}},
        {"the user directory named again is kept once", user.string(), home.string(), {user}},
    };
    for (const auto& each : rows) {
        // Declared inside the loop, so the variables are restored before the next row sets its
        // own.
        environment_scope scope;
        scope.set("pelk_BUILD_EXTRA_MODULES_PATH", each.extra_path ? each.extra_path->c_str() : nullptr);
        scope.set("HOME", each.home_value ? each.home_value->c_str() : nullptr);
        const std::vector<fs::path> found = installation::toolchain_directories();
        // Whatever system-wide directories exist follow the ones of the test.
        ASSERT_GE(found.size(), each.expected_first.size()) << each.what;
        // The iterator arithmetic relies on the size assertion above: with fewer results than
        // expected it would run past the end.
        EXPECT_EQ(std::vector<fs::path>(found.begin(), found.begin() + each.expected_first.size()), each.expected_first)
            << each.what;
        // This loop also catches repeats. In the last row a second copy of the user's directory
        // would pass the comparison of the first elements, but it is none of the three system-wide
        // paths and fails here.
        for (std::size_t i = each.expected_first.size(); i < found.size(); ++i) {
            EXPECT_TRUE(found[i] == "/usr/local/share/pelk/toolchains" || found[i] == "/usr/share/pelk/toolchains" ||
                        found[i] == installation::own_prefix() / "share/pelk/toolchains")
                << each.what << ": " << found[i];
        }
    }
}

// discover goes by names and file types alone, so placeholder contents are enough for these
// manifests.
TEST_F(toolchain_registry, discovery_takes_toolchain_cpp_before_json_and_sorts_each_directory) {
    const fs::path first = base_ / "first";
    const fs::path second = base_ / "second";
    write(first / "zeta/toolchain.json", "{}");
    write(first / "both/toolchain.json", "{}");
    write(first / "both/toolchain.cpp", "// c++\n");
    write(first / "alpha/deeper/toolchain.json", "{}");
    write(first / "alpha/notes.json", "{}");
    fs::create_directories(first / "dir-named/toolchain.json");  // a directory, not a manifest
    write(second / "real/toolchain.json", "{}");
    fs::create_directories(second / "linked");
    // A link to a regular file counts as a manifest and is listed under the link's own path, not
    // its target's.
    fs::create_symlink(second / "real/toolchain.json", second / "linked/toolchain.json");
    fs::create_directories(second / "dangling");
    // The link's target doesn't exist, so is_regular_file is false and the entry is left out.
    fs::create_symlink(base_ / "nowhere.json", second / "dangling/toolchain.json");
    fs::create_directory_symlink(first, second / "loop-to-first");  // not followed

    // Sorting puts alpha before both before zeta, and the JSON in both gives way to the
    // toolchain.cpp. The missing directory is skipped without an error. Everything from first
    // precedes everything from second, since sorting stays within one listed directory.
    EXPECT_EQ(toolchain_manager::discover({first, base_ / "missing", second, second / "real"}),
              (std::vector<fs::path>{
                  first / "alpha/deeper/toolchain.json",
                  first / "both/toolchain.cpp",
                  first / "zeta/toolchain.json",
                  second / "linked/toolchain.json",
                  second / "real/toolchain.json",
                  // A directory inside another one, listed too, is walked again.
                  second / "real/toolchain.json",
              }));
    EXPECT_TRUE(toolchain_manager::discover({}).empty());
}

TEST_F(toolchain_registry, a_json_toolchain_that_cant_be_read_fails_clearly) {
    // The inner handler checks the message and throws again, so that EXPECT_THROW can still check
    // the type.
    EXPECT_THROW(
        {
            try {
                toolchain_manager::load_toolchain_json(base_ / "absent/toolchain.json");
            } catch (const ze::pm::runtime_exception& error) {
                EXPECT_EQ(std::string(error.what()), "Couldn't open toolchain " + (base_ / "absent/toolchain.json").string());
                throw;
            }
        },
        ze::pm::runtime_exception);
    // Two kinds of bad content, one exception type: this text breaks off in the middle, while the
    // next one is well-formed JSON whose name is a number.
    write(base_ / "bad/toolchain.json", "{\"name\": ");
    EXPECT_THROW(toolchain_manager::load_toolchain_json(base_ / "bad/toolchain.json"), ze::pm::json_parse_exception);
    write(base_ / "shape/toolchain.json", "{\"name\": 3}");
    EXPECT_THROW(toolchain_manager::load_toolchain_json(base_ / "shape/toolchain.json"), ze::pm::json_parse_exception);

    // Every other key is optional; the defaults include the system libraries a target may link.
    write(base_ / "empty/toolchain.json", "{\"schema\": 6}");
    // Comparing whole descriptors shows that loading changes no default. The name stays empty too,
    // so such a file loads but would fail the usability check.
    EXPECT_EQ(toolchain_manager::load_toolchain_json(base_ / "empty/toolchain.json"), toolchain_descriptor{});
}

TEST_F(toolchain_registry, usability_needs_a_name_the_programs_and_the_directories) {
    // A newly written file has no execute permission, so the row that uses it as a compiler shows
    // that an existing path isn't enough.
    write(base_ / "not-executable", "#!/bin/sh\n");
    fs::create_directories(base_ / "include");
    fs::create_directories(base_ / "lib");
    const auto make = [](std::string name, std::string compiler, std::string linker) {
        toolchain_descriptor toolchain;
        toolchain.name = std::move(name);
        toolchain.compiler_executable = std::move(compiler);
        toolchain.linker_executable = std::move(linker);
        return toolchain;
    };
    toolchain_descriptor with_directories = make("dirs", "g++", "g++");
    with_directories.include_directories = {(base_ / "include").string()};
    // The second entry is a regular file: the check asks whether a path exists, not whether it is
    // a directory.
    with_directories.link_directories = {(base_ / "lib").string(), (base_ / "not-executable").string()};
    // The bad path comes after a good one in this copy and in the next, so a check that stopped at
    // the first entry would wrongly accept them.
    toolchain_descriptor missing_include = with_directories;
    missing_include.include_directories.push_back((base_ / "no-include").string());
    toolchain_descriptor missing_lib = with_directories;
    missing_lib.link_directories.push_back((base_ / "no-lib").string());
    // Neither the empty linker nor the archiver path that doesn't exist makes this one unusable.
    toolchain_descriptor missing_archiver = make("ar", "/usr/bin/g++", "");
    missing_archiver.archiver_executable = "/nonexistent/ar";

    // Programs are given both as bare names and as absolute paths. The rows expected to be usable
    // need g++ and clang++ installed, g++ also under /usr/bin, as clang++.
    const std::vector<std::pair<toolchain_descriptor, bool>> rows = {
        {make("gcc", "g++", "g++"), true},
        {make("clang", "/usr/bin/clang++", "clang++"), true},
        {make("", "g++", "g++"), false},
        {make("no-compiler", "", "g++"), false},
        {make("missing-compiler", "pelk-no-such-compiler", "g++"), false},
        {make("missing-linker", "g++", "/nonexistent/ld"), false},
        {make("not-executable", (base_ / "not-executable").string(), ""), false},
        {make("no-linker", "g++", ""), true},
        {missing_archiver, true},
        {with_directories, true},
        {missing_include, false},
        {missing_lib, false},
    };
    for (const auto& [toolchain, usable] : rows) {
        EXPECT_EQ(toolchain_manager::valid(toolchain), usable) << "toolchain '" << toolchain.name << "'";
    }
}

TEST_F(toolchain_registry, scanning_registers_the_first_usable_toolchain_of_each_name) {
    const fs::path first = base_ / "first";
    const fs::path second = base_ / "second";
    const std::string language = unique("lang");
    // The first directory's "shared" can't run here; the second's can and takes the name.
    json_toolchain(first / "a/toolchain.json", unique("shared"), language, "pelk-no-such-compiler");
    json_toolchain(first / "b/toolchain.json", unique("kept"), language, "g++");
    // The closing brace is missing, so parsing throws. The manifest in d comes after it in sorted
    // order and shows that the scan goes on.
    write(first / "c/toolchain.json", "{\"name\": \"broken\"");
    json_toolchain(first / "d/toolchain.json", unique("after-broken"), language, "clang++");
    json_toolchain(second / "a/toolchain.json", unique("shared"), language, "clang++");
    json_toolchain(second / "b/toolchain.json", unique("kept"), language, "clang++");

    // In order: a is unusable and leaves its name free, b registers with g++, c gives a warning, d
    // registers. In the second directory a takes the free name with clang++, and b finds its name
    // taken.
    toolchain_manager::autoscan(base_ / "descriptors", {first, second});

    ASSERT_NE(toolchain_manager::find(unique("shared")), toolchain_manager::toolchains().end());
    EXPECT_EQ(toolchain_manager::required(unique("shared")).compiler_executable, "clang++");
    EXPECT_EQ(toolchain_manager::required(unique("kept")).compiler_executable, "g++");
    EXPECT_EQ(toolchain_manager::required(unique("after-broken")).compiler_executable, "clang++");
    EXPECT_EQ(toolchain_manager::find("broken"), toolchain_manager::toolchains().end());

    const auto warnings = messages(ze::core::log::journal_level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // parser's own wording open.
    EXPECT_EQ(warnings[0].rfind("Skipping toolchain " + (first / "c/toolchain.json").string() + ": ", 0), 0u)
        << warnings[0];
    // Exactly one entry: the second directory's "kept" is dropped for its taken name without any
    // message.
    EXPECT_EQ(messages(ze::core::log::journal_level::debug),
              (std::vector<std::string>{"Skipping toolchain " + unique("shared") + " from " +
                                        (first / "a/toolchain.json").string() + ": not usable here"}));

    // Scanning again registers nothing twice and replaces nothing.
    const std::size_t before = toolchain_manager::toolchains().size();
    // With the directories swapped, the clang++ manifest for "kept" is met first, yet the entry
    // registered by the earlier scan stays.
    toolchain_manager::autoscan(base_ / "descriptors", {second, first});
    EXPECT_EQ(toolchain_manager::toolchains().size(), before);
    EXPECT_EQ(toolchain_manager::required(unique("kept")).compiler_executable, "g++");
}

TEST_F(toolchain_registry, toolchain_cpp_manifests_are_compiled_and_evaluated) {
    const fs::path directory = base_ / "toolchains";
    const std::string gcc = unique("gcc");
    const std::string clang = unique("clang");
    // Makes the source of a manifest that defines a global named toolchain. The arguments land
    // inside C++ string literals unescaped, so they must hold no quotes or backslashes.
    const auto manifest = [](const std::string& name, const std::string& compiler) {
        return "#include <ze/pm/toolchain.hpp>\n"
               "ze::pm::toolchain_descriptor toolchain = ze::pm::toolchain()\n"
               "    .name_set(\"" + name + "\")\n"
               "    .language_set(\"c++\")\n"
               "    .compiler_executable_set(\"" + compiler + "\")\n"
               "    .linker_executable_set(\"" + compiler + "\")\n"
               "    .archiver_executable_set(\"/usr/bin/ar\")\n"
               "    .option_mappings_set(ze::pm::compiler_options::gnu)\n"
               "    .create();\n";
    };
    write(directory / "gcc/toolchain.cpp", manifest(gcc, "/usr/bin/g++"));
    // The JSON beside a toolchain.cpp is not read: it would register the name with clang++.
    json_toolchain(directory / "gcc/toolchain.json", gcc, "c++", "/usr/bin/clang++");
    write(directory / "llvm/toolchain.cpp", manifest(clang, "/usr/bin/clang++"));
    // Doesn't compile, so evaluation throws and the scan turns that into the one warning checked
    // at the end.
    write(directory / "wrong/toolchain.cpp", "#include <ze/pm/toolchain.hpp>\nthis is not C++;\n");

    toolchain_manager::autoscan(base_ / "descriptors", {directory});

    const toolchain_descriptor found_gcc = toolchain_manager::required(gcc);
    // g++ here proves that the toolchain.cpp was used, since the JSON beside it names clang++.
    EXPECT_EQ(found_gcc.compiler_executable, "/usr/bin/g++");
    EXPECT_EQ(found_gcc.archiver_executable, "/usr/bin/ar");
    EXPECT_FALSE(found_gcc.option_mappings.empty());
    // The toolchain's system libraries keep their default when the manifest names none.
    EXPECT_EQ(found_gcc.system_libraries, toolchain_descriptor{}.system_libraries);
    EXPECT_EQ(toolchain_manager::required(clang).compiler_executable, "/usr/bin/clang++");
    // The built plug-in stays in the descriptor directory, under a file name made from the
    // manifest's path by plugin_stem.
    EXPECT_TRUE(fs::exists(base_ / "descriptors" /
                           ("lib" + ze::pm::workspace::plugin_stem("toolchain", directory / "gcc/toolchain.cpp") + ".so")));

    const auto warnings = messages(ze::core::log::journal_level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start is compared, as the rest comes from the failed build.
    EXPECT_EQ(warnings[0].rfind("Skipping toolchain " + (directory / "wrong/toolchain.cpp").string() + ": ", 0), 0u)
        << warnings[0];
}

TEST_F(toolchain_registry, a_plugin_still_stale_after_its_rebuild_is_skipped_with_a_warning) {
    const fs::path manifest = base_ / "toolchains/old/toolchain.cpp";
    write(manifest, "// built against other headers\n");
    int compilations = 0;
    // The compiler only creates its output; the sandbox program answers "stale" every time.
    ze::pm::process_runner::handler() = [&](const std::vector<std::string>& argv, const ze::pm::process_options&) {
        // SetUp pointed the helper variable at a path with this file name, which tells runs of the
        // helper from runs of the compiler.
        if (fs::path(argv.front()).filename() == "pelk-descriptor-sandbox") {
            return ze::pm::process_result{3, "", "the plug-in was built for descriptor schema 5\n"};
        }
        // The output path is the argument that follows -o. The bound stops one short of the end,
        // so argv[i + 1] exists even if -o came last.
        for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i] == "-o") std::ofstream(argv[i + 1]) << "plug-in";
        }
        ++compilations;
        return ze::pm::process_result{0, "", ""};
    };
    toolchain_manager::autoscan(base_ / "descriptors", {base_ / "toolchains"});
    // The handler is shared by the whole process and refers to this test's local counter, so it
    // has to be removed before the function returns.
    ze::pm::process_runner::handler() = nullptr;

    // One compilation for the first build and one for the rebuild. A third would mean that a stale
    // answer is retried again, one alone that no rebuild took place.
    EXPECT_EQ(compilations, 2);
    const fs::path plugin =
        base_ / "descriptors" / ("lib" + ze::pm::workspace::plugin_stem("toolchain", manifest) + ".so");
    const auto debug = messages(ze::core::log::journal_level::debug);
    // The helper's answer ended in a line feed, which must be gone before "; rebuilding it"
    // follows.
    const std::string rebuilding = plugin.string() + ": the plug-in was built for descriptor schema 5; rebuilding it";
    EXPECT_NE(std::find(debug.begin(), debug.end(), rebuilding), debug.end());
    // The manifest's path appears twice: autoscan puts it in front of the exception's text, and
    // that text starts with it as well.
    EXPECT_EQ(messages(ze::core::log::journal_level::warn),
              (std::vector<std::string>{"Skipping toolchain " + manifest.string() + ": " + manifest.string() +
                                        " was rebuilt and still does not match this pelk: " + plugin.string() +
                                        ": the plug-in was built for descriptor schema 5. The PELK headers on the "
                                        "include path belong to another version"}));
}

TEST_F(toolchain_registry, selection_by_name_and_by_language) {
    const fs::path directory = base_ / "toolchains";
    // Languages made from the test's name keep toolchains that other tests registered from
    // matching in select.
    const std::string cxx = unique("c++");
    const std::string c = unique("c");
    // The numbered directories fix the sorted order, and with it which of the two toolchains of
    // this language comes first in the registry.
    json_toolchain(directory / "1/toolchain.json", unique("first-cxx"), cxx, "g++");
    json_toolchain(directory / "2/toolchain.json", unique("second-cxx"), cxx, "clang++");
    json_toolchain(directory / "3/toolchain.json", unique("plain-c"), c, "gcc");
    toolchain_manager::autoscan(base_ / "descriptors", {directory});
    entries_.clear();

    const auto target = [](std::string language, std::string toolchain) {
        target_descriptor out;
        out.name = "app";
        out.language = std::move(language);
        out.toolchain = std::move(toolchain);
        return out;
    };
    // debug lists the exact messages that one selection should write; an empty list asserts
    // silence.
    struct row {
        const char* what;
        target_descriptor target;
        std::string chosen;
        std::vector<std::string> debug;
    };
    const std::vector<row> rows = {
        {"the named toolchain, language not compared", target(cxx, unique("plain-c")), unique("plain-c"), {}},
        {"the named toolchain, later in the registry", target(cxx, unique("second-cxx")), unique("second-cxx"), {}},
        {"no name: the first of the language", target(cxx, ""), unique("first-cxx"), {}},
        {"an unregistered name: the first of the language",
         target(c, "pelk-unknown"),
         unique("plain-c"),
         {"Toolchain pelk-unknown is not available, building app with " + unique("plain-c")}},
    };
    for (const auto& each : rows) {
        // Drops the previous row's messages, so that the comparison below covers this selection
        // alone.
        entries_.clear();
        EXPECT_EQ(toolchain_manager::select(each.target).name, each.chosen) << each.what;
        EXPECT_EQ(messages(ze::core::log::journal_level::debug), each.debug) << each.what;
    }

    try {
        // Neither the name nor the language is registered, so select falls through the name lookup
        // and throws. ADD_FAILURE is reached only if it returns.
        toolchain_manager::select(target(unique("fortran"), "pelk-unknown"));
        ADD_FAILURE() << "no toolchain of the language";
    } catch (const ze::pm::runtime_exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Couldn't find a compatible toolchain to target app with language " + unique("fortran"));
    }
    // An empty language matches only an empty one.
    EXPECT_THROW(toolchain_manager::select(target("", "")), ze::pm::runtime_exception);
}

TEST_F(toolchain_registry, a_missing_named_toolchain_lists_the_usable_ones) {
    // Builds the list the way required does, in registry order and joined by commas, so the
    // expected text also holds when earlier tests left toolchains behind.
    std::string usable;
    for (const auto& each : toolchain_manager::toolchains()) usable += (usable.empty() ? "" : ", ") + each.name;
    // Run alone (as the test runner does), the registry is empty here.
    if (usable.empty()) usable = "none";
    try {
        toolchain_manager::required("pelk-missing");
        ADD_FAILURE() << "an unregistered name";
    } catch (const ze::pm::runtime_exception& error) {
        EXPECT_EQ(std::string(error.what()), "Toolchain 'pelk-missing' is not available here. Usable toolchains: " + usable);
    }
    // Names are compared exactly.
    json_toolchain(base_ / "t/toolchain.json", unique("Exact"), "c++", "g++");
    toolchain_manager::autoscan(base_ / "descriptors", {base_ / "t"});
    EXPECT_NE(toolchain_manager::find(unique("Exact")), toolchain_manager::toolchains().end());
    // Differs from the registered name only in the case of one letter, and must not be found.
    EXPECT_EQ(toolchain_manager::find(unique("exact")), toolchain_manager::toolchains().end());
    try {
        toolchain_manager::required("pelk-missing");
        ADD_FAILURE() << "an unregistered name";
    } catch (const ze::pm::runtime_exception& error) {
        const std::string message = error.what();
        // Registration appends, so the toolchain just scanned is the last name in the message.
        // Comparing the tail works whatever names come before it.
        EXPECT_EQ(message.substr(message.size() - unique("Exact").size()), unique("Exact")) << message;
    }
}

}  // namespace
