// The workspace's configuration caches and compiled manifests, damaged between runs: a
// damaged entry counts as one that isn't there, and is made again with a warning, so the
// run succeeds and the next one says nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/require_peer.hpp"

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

// The value compile_commands.json gives the -D option named, as in "-DV_app=VALUE".
std::string defined(const fs::path& root, const std::string& name) {
    const std::string commands = read_file(root / "compile_commands.json");
    const std::string option = "-D" + name + "=";
    const std::size_t at = commands.find(option);
    if (at == std::string::npos) return "(no " + option + " in " + commands + ")";
    const std::size_t end = commands.find_first_of("\" ", at);
    return commands.substr(at + option.size(), end - at - option.size());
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
        // The record of what the plug-in's compile read, cut at a line boundary or with a
        // line taken out: what is left still reads as a record, but is not the one written.
        {"the plug-in's record cut to its first three lines",
         [&] {
             const std::string record = read_file(fs::path(plugin).concat(".record"));
             std::size_t end = 0;
             for (int line = 0; line < 3; ++line) end = record.find('\n', end) + 1;
             write_file(fs::path(plugin).concat(".record"), record.substr(0, end));
         },
         "warning: The plug-in " + plugin.string() + " of " + (root / "b/package.cpp").string() +
             " has a record that is not as pelk wrote it (damaged)"},
        {"a read line taken out of the plug-in's record",
         [&] {
             const std::string record = read_file(fs::path(plugin).concat(".record"));
             const std::size_t read = record.find("\nread ");
             ASSERT_NE(read, std::string::npos) << record;
             write_file(fs::path(plugin).concat(".record"),
                        record.substr(0, read) + record.substr(record.find('\n', read + 1)));
         },
         "warning: The plug-in " + plugin.string() + " of " + (root / "b/package.cpp").string() +
             " has a record that is not as pelk wrote it (damaged)",
         {"configure"}},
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

// A compiled manifest means what compiling it now would mean: a header that appears where
// an include (or a __has_include) would find it, another c++ first on PATH and the variables
// its evaluation is given are seen by the next build; the variables it is not given are
// cleared, and changing them evaluates nothing.
TEST(configuration_cache, a_compiled_manifest_follows_its_includes_compiler_and_environment) {
    temp_dir work;
    const fs::path root = work.path() / "app";
    fs::create_directories(root / ".git");
    write_file(root / "package.cpp", R"(#include "ze/pm/project.hpp"
#include <ze/pm/target.hpp>
#include <cstdlib>
#include <string>
#if __has_include("local.hpp")
#include "local.hpp"
#else
#define LOCAL_VALUE 1
#endif
#ifndef SHADOW_VALUE
#define SHADOW_VALUE 1
#endif
#ifndef FROM_CXX
#define FROM_CXX 1
#endif
static std::string given(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "unset";
}
auto project = ze::pm::project().target_set(ze::pm::target().name_set("app").sources_append({"main.cpp"})
    .options_append("-DV_app=" + std::to_string(LOCAL_VALUE) + "." + std::to_string(SHADOW_VALUE) + "." +
                    std::to_string(FROM_CXX) + "." + given("PELK_SANDBOX_MEMORY_LIMIT_MB") + "." +
                    given("PELK_E2E_MANIFEST_SECRET")).create()).create();
)");
    write_file(root / "main.cpp", "int main() { return 0; }\n");
    // A directory first on PATH that holds no c++ yet; confined compiles may read it.
    const fs::path tools = work.path() / "tools";
    fs::create_directories(tools);
    run_options options = project_run(root);
    const char* path = std::getenv("PATH");
    options.set["PATH"] = tools.string() + ":" + (path ? path : "/usr/bin:/bin");
    options.set["PELK_CONFINEMENT_READABLE"] = tools.string();
    options.set["PELK_SANDBOX_MEMORY_LIMIT_MB"] = "512";
    options.unset.push_back("PELK_E2E_MANIFEST_SECRET");
    const std::optional<std::filesystem::path> compiler = [] () -> std::optional<std::filesystem::path> {
        for (const char* directory : {"/usr/bin", "/usr/local/bin", "/bin"}) {
            if (fs::exists(fs::path(directory) / "c++")) return fs::path(directory) / "c++";
        }
        return std::nullopt;
    }();
    ASSERT_TRUE(compiler) << "no c++ in /usr/bin, /usr/local/bin or /bin";

    const struct {
        std::string name;
        std::function<void()> change;
        std::string value;  // what the manifest now gives V_app
        bool evaluated;     // whether the build evaluates the manifest again
    } steps[] = {
        {"the first build", [] {}, "1.1.1.512.unset", true},
        {"nothing changed", [] {}, "1.1.1.512.unset", false},
        {"a header created that __has_include asks for",
         [&] { write_file(root / "local.hpp", "#define LOCAL_VALUE 2\n"); }, "2.1.1.512.unset", true},
        {"a quoted include newly found beside the manifest, before the API's",
         [&] {
             write_file(root / "ze/pm/project.hpp", "#pragma once\n#include <ze/pm/project.hpp>\n#define SHADOW_VALUE 3\n");
         },
         "2.3.1.512.unset", true},
        {"a variable the evaluation is not given, set",
         [&] { options.set["PELK_E2E_MANIFEST_SECRET"] = "x"; }, "2.3.1.512.unset", false},
        {"a variable the evaluation is given, changed",
         [&] { options.set["PELK_SANDBOX_MEMORY_LIMIT_MB"] = "600"; }, "2.3.1.600.unset", true},
        {"another c++ first on PATH",
         [&] {
             write_file(tools / "c++", "#!/bin/sh\nexec " + compiler->string() + " -DFROM_CXX=7 \"$@\"\n");
             fs::permissions(tools / "c++", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
             // Not the user's cache of the precompiled API: an entry made for this compiler
             // would take its time. Refused for its mode, each compile reads the headers.
             fs::create_directories(work.path() / "open-cache");
             fs::permissions(work.path() / "open-cache", fs::perms::all);
             options.set["XDG_CACHE_HOME"] = (work.path() / "open-cache").string();
         },
         "2.3.7.600.unset", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const run_result built = run_pelk({"build"}, options);
        ASSERT_EQ(built.status, 0) << built.err;
        EXPECT_EQ(defined(root, "V_app"), step.value);
        EXPECT_EQ(built.err.find("Evaluating " + (root / "package.cpp").string()) != std::string::npos, step.evaluated)
            << built.err;
    }
}

// Nothing that stands where a manifest's compile writes or reads holds the build for ever:
// a FIFO at the plug-in or its dependency list is removed before the compile, and a FIFO
// the manifest includes ends the compile at its wall-clock limit, with a message that names
// the manifest and the FIFO. The next build, with the FIFO gone, succeeds.
// Only the build that meets the included FIFO gets a short limit, and that header comes
// first, before the API's: the compiles that must succeed keep the default limit, however
// loaded the machine.
TEST(configuration_cache, a_fifo_where_a_manifest_compile_reads_or_writes_holds_nothing) {
    temp_dir work;
    const fs::path root = work.path();
    fs::create_directories(root / ".git");
    const std::string manifest = R"(#include "generated.hpp"
#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
auto project = ze::pm::project().target_set(ze::pm::target().name_set("app").sources_append({"main.cpp"})
    .options_append("-DV_app=" + std::to_string(generated)).create()).create();
)";
    write_file(root / "package.cpp", manifest);
    write_file(root / "generated.hpp", "inline const int generated = 1;\n");
    write_file(root / "main.cpp", "int main() { return 0; }\n");
    const run_options options = project_run(root);
    const run_result first = run_pelk({"build"}, options);
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path plugin = only(root / ".pelk/descriptors", ".so");

    const struct {
        std::string name;
        fs::path fifo;
        std::string said;  // empty: the build succeeds
    } cases[] = {
        {"the plug-in's dependency list", fs::path(plugin).concat(".d"), ""},
        {"the plug-in", plugin, ""},
        {"a header the manifest includes", root / "generated.hpp",
         "The compile of " + (root / "package.cpp").string() +
             " was stopped at its wall-clock limit of 3 seconds (PELK_MANIFEST_COMPILE_LIMIT_SECONDS): it was waiting "
             "to read " + (root / "generated.hpp").string()},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Another text, so that the manifest is compiled again.
        write_file(root / "package.cpp", manifest + "// round " + std::to_string(++round) + "\n");
        fs::remove(c.fifo);
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
        run_options limited = options;
        if (!c.said.empty()) limited.set["PELK_MANIFEST_COMPILE_LIMIT_SECONDS"] = "3";
        const run_result built = run_pelk({"build"}, limited);
        if (c.said.empty()) {
            EXPECT_EQ(built.status, 0) << built.err;
        } else {
            EXPECT_EQ(built.status, 1) << built.err;
            EXPECT_NE(built.err.find(c.said), std::string::npos) << built.err;
            fs::remove(c.fifo);
            write_file(root / "generated.hpp", "inline const int generated = 2;\n");
            const run_result next = run_pelk({"build"}, options);
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_EQ(defined(root, "V_app"), "2");
        }
    }
}

// A manifest pelk reads without a compiler is kept as a compiled one is: a no-op build
// or configure evaluates nothing and says nothing of it; -f reads it again, and so do
// other header directories.
TEST(configuration_cache, a_manifest_read_without_a_compiler_is_kept_until_its_key_changes) {
    temp_dir work;
    const fs::path root = work.path();
    fs::create_directories(root / ".git");
    write_file(root / "package.json", R"({"schema": 6, "members": ["a", "b"]})");
    for (const std::string name : {"a", "b"}) {
        write_file(root / name / "package.cpp", "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n"
                                                "auto package = ze::pm::target().name_set(\"" + name +
                                                    "\").type_set(\"static-library\").sources_append({\"" + name +
                                                    ".cpp\"}).create();\n"
                                                    "auto project = ze::pm::project().target_set(package).create();\n");
        write_file(root / name / (name + ".cpp"), "int " + name + "() { return 1; }\n");
    }
    // The same headers in another directory put first.
    const fs::path headers = work.path() / "headers";
    fs::create_directories(headers / "ze");
    fs::copy(prefix() / "include/ze/pm", headers / "ze/pm", fs::copy_options::recursive);
    run_options options = project_run(root);
    const auto evaluated = [&](const run_result& result) {
        int count = 0;
        for (std::size_t at = result.err.find("Evaluating "); at != std::string::npos;
             at = result.err.find("Evaluating ", at + 1)) {
            ++count;
        }
        return count;
    };
    const struct {
        std::string name;
        std::vector<std::string> arguments;
        std::function<void()> change;
        int evaluated;
    } steps[] = {
        {"the first build", {"build"}, [] {}, 2},
        {"a no-op build", {"build"}, [] {}, 0},
        {"a no-op configure", {"configure"}, [] {}, 0},
        {"a forced build", {"build", "-f"}, [] {}, 2},
        {"other header directories", {"build"}, [&] { options.set["PELK_HEADERS_PATH"] = headers.string(); }, 2},
        {"a no-op build with them", {"build"}, [] {}, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const run_result result = run_pelk(step.arguments, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(evaluated(result), step.evaluated) << result.err;
    }
}

// A header that appears where the manifest's compile only asked for its name gives, at the
// next build, configure or reconfiguring build, what a clean build gives: a __has_include
// into a directory that is there but holds nothing included, the same one level deeper
// beside an included header, and a member's shared header, reached through "..", that asks
// beside itself.
TEST(configuration_cache, a_header_appearing_where_its_name_was_only_asked_for_is_followed) {
    const std::string api = "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n";
    const auto asks = [](const std::string& name) {
        return "#if __has_include(\"" + name + "\")\n#include \"" + name + "\"\n#else\n#define LOCAL_VALUE 1\n#endif\n";
    };
    const std::string project = R"(auto project = ze::pm::project().target_set(ze::pm::target().name_set("app")
    .sources_append({"main.cpp"}).options_append("-DV_app=" + std::to_string(LOCAL_VALUE)).create()).create();
)";
    const struct {
        std::string name;
        std::map<std::string, std::string> files;  // relative to the workspace
        std::string app;                           // the project's directory, relative
        std::string header;                        // the header that appears, relative
    } cases[] = {
        {"a directory that is there, nothing included from it",
         {{"package.cpp", api + asks("conf/local.hpp") + project}, {"conf/readme.txt", "notes\n"}},
         ".", "conf/local.hpp"},
        {"one level deeper, beside an included header",
         {{"package.cpp", api + "#include \"conf/base.hpp\"\n" + asks("conf/deeper/local.hpp") + project},
          {"conf/base.hpp", "#pragma once\n"},
          {"conf/deeper/readme.txt", "notes\n"}},
         ".", "conf/deeper/local.hpp"},
        {"asked beside a member's shared header reached through ..",
         {{"package.json", R"({"schema": 6, "members": ["app"]})"},
          {"app/package.cpp", api + "#include \"../common/defs.hpp\"\n" + project},
          {"common/defs.hpp", "#pragma once\n" + asks("local.hpp")}},
         "app", "common/local.hpp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir work;
        const fs::path root = work.path();
        fs::create_directories(root / ".git");
        for (const auto& [name, text] : c.files) write_file(root / name, text);
        write_file(root / c.app / "main.cpp", "int main() { return V_app == 0; }\n");
        const run_options options = project_run(root);
        const run_result first = run_pelk({"build"}, options);
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(defined(root, "V_app"), "1");
        const struct {
            std::vector<std::string> arguments;
            bool header;  // whether the header is there
        } steps[] = {{{"build"}, true}, {{"configure"}, false}, {{"build", "-r"}, true}};
        for (const auto& step : steps) {
            SCOPED_TRACE(step.arguments.back() + (step.header ? " with the header" : " without it"));
            if (step.header) {
                write_file(root / c.header, "#define LOCAL_VALUE 2\n");
            } else {
                fs::remove(root / c.header);
            }
            const run_result result = run_pelk(step.arguments, options);
            ASSERT_EQ(result.status, 0) << result.err;
            const run_result built = run_pelk({"build"}, options);
            ASSERT_EQ(built.status, 0) << built.err;
            EXPECT_EQ(defined(root, "V_app"), step.header ? "2" : "1");
        }
    }
}

// What no lookup of the manifest's compile reaches never evaluates it again: notes, an
// editor's swap file as it comes and goes, a directory no include names, and an empty
// entry more on PATH, which finds the same compiler. The name it asks for does.
TEST(configuration_cache, names_no_lookup_asks_for_evaluate_nothing) {
    temp_dir work;
    const fs::path root = work.path();
    fs::create_directories(root / ".git");
    write_file(root / "package.cpp", R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
#if __has_include("local.hpp")
#include "local.hpp"
#else
#define LOCAL_VALUE 1
#endif
auto project = ze::pm::project().target_set(ze::pm::target().name_set("app").sources_append({"main.cpp"})
    .options_append("-DV_app=" + std::to_string(LOCAL_VALUE)).create()).create();
)");
    write_file(root / "main.cpp", "int main() { return 0; }\n");
    run_options options = project_run(root);
    const struct {
        std::string name;
        std::vector<std::string> arguments;
        std::function<void()> change;
        bool evaluated;
    } steps[] = {
        {"the first build", {"build"}, [] {}, true},
        {"notes beside the manifest", {"build"}, [&] { write_file(root / "notes.txt", "notes\n"); }, false},
        {"an editor opens the manifest", {"build"}, [&] { write_file(root / ".package.cpp.swp", "swap\n"); }, false},
        {"and closes it", {"configure"}, [&] { fs::remove(root / ".package.cpp.swp"); }, false},
        {"a directory no include names", {"build"}, [&] { fs::create_directories(root / "docs"); }, false},
        {"an empty entry more on PATH",
         {"build"},
         [&] {
             const char* path = std::getenv("PATH");
             options.set["PATH"] = std::string(path ? path : "/usr/bin:/bin") + ":";
         },
         false},
        {"the header its __has_include asks for", {"build"}, [&] { write_file(root / "local.hpp", "#define LOCAL_VALUE 2\n"); },
         true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const run_result result = run_pelk(step.arguments, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.find("Evaluating " + (root / "package.cpp").string()) != std::string::npos, step.evaluated)
            << result.err;
    }
    EXPECT_EQ(defined(root, "V_app"), "2");
}

// A name made by a function-like macro leaves the directories it may be searched in
// followed whole: in a workspace's root those are the root and what is below it, but not
// pelk's state directory, which every configure and build writes. The manifest and a
// source of the root that include so settle after one compile: a no-op configure or build
// evaluates and compiles nothing. A header the user puts where such a name is searched is
// still followed.
TEST(configuration_cache, a_name_made_by_a_macro_settles_at_the_workspace_root) {
    temp_dir work;
    const fs::path root = work.path();
    fs::create_directories(root / ".git");
    fs::create_directories(root / "inc");
    write_file(root / "package.cpp", R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
#define Q(x) #x
#include Q(cfg.hpp)
#if __has_include(Q(local.hpp))
#include Q(local.hpp)
#endif
auto project = ze::pm::project().target_set(ze::pm::target().name_set("app").sources_append({"main.cpp"})
    .include_directories_append({"inc", "."}).options_append("-DV_app=" + std::to_string(VALUE)).create()).create();
)");
    write_file(root / "cfg.hpp", "#define VALUE 1\n");
    write_file(root / "h.hpp", "#define H_VALUE 10\n");
    write_file(root / "main.cpp",
               "#include <cstdio>\n#define H(x) <x.hpp>\n#include H(h)\nint main() { std::printf(\"%d\\n\", V_app + H_VALUE); }\n");
    const run_options options = project_run(root);
    const struct {
        std::string name;
        std::vector<std::string> arguments;
        std::function<void()> change;
        bool evaluated;
        std::optional<bool> compiled;  // not said: either
        std::string printed;           // by the program, after a build
    } steps[] = {
        {"the first build", {"build"}, [] {}, true, true, "11\n"},
        {"a no-op configure", {"configure"}, [] {}, false, false, "11\n"},
        // The first build left compile_commands.json beside the sources, a name that came
        // after their compile: pelk's own, which no include means.
        {"the build after the first", {"build"}, [] {}, false, false, "11\n"},
        {"a no-op build", {"build"}, [] {}, false, false, "11\n"},
        {"another no-op build", {"build"}, [] {}, false, false, "11\n"},
        {"a no-op configure after them", {"configure"}, [] {}, false, false, "11\n"},
        {"the header the manifest asks about by a macro appears",
         {"build"},
         [&] { write_file(root / "local.hpp", "#undef VALUE\n#define VALUE 2\n"); },
         true,
         true,
         "12\n"},
        // Below the root, where a name made by a macro may lead the manifest's include too.
        {"a header appears ahead of the source's in the search order",
         {"build"},
         [&] { write_file(root / "inc/h.hpp", "#define H_VALUE 20\n"); },
         true,
         true,
         "22\n"},
        {"a no-op build after them", {"build"}, [] {}, false, false, "22\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const run_result result = run_pelk(step.arguments, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.find("Evaluating ") != std::string::npos, step.evaluated) << result.err;
        if (step.compiled) {
            EXPECT_EQ(result.err.find("Compiling ") != std::string::npos, *step.compiled) << result.err;
        }
        if (step.arguments.front() == "build") {
            EXPECT_EQ(run({(root / ".pelk/build/app/app").string()}).out, step.printed);
        }
    }
}

// Debian's clang++ predates the name c++23: a manifest compiles with it all the same, and
// a build that evaluates nothing runs no compiler, not even to ask it which name it knows.
// A command of several words in CXX is refused, saying what to write.
TEST(configuration_cache, a_compiled_manifest_builds_with_clang_and_a_no_op_runs_no_compiler) {
    const std::optional<fs::path> clang = [] () -> std::optional<fs::path> {
        for (const char* directory : {"/usr/bin", "/usr/local/bin"}) {
            if (fs::exists(fs::path(directory) / "clang++")) return fs::path(directory) / "clang++";
        }
        return std::nullopt;
    }();
    PELK_REQUIRE_PEER(clang.has_value(), "clang");
    temp_dir work;
    const fs::path root = work.path() / "app";
    fs::create_directories(root / ".git");
    write_file(root / "package.cpp", R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
#ifdef __clang__
#define BY 2
#else
#define BY 1
#endif
auto project = ze::pm::project().target_set(ze::pm::target().name_set("app").sources_append({"main.cpp"})
    .options_append("-DV_app=" + std::to_string(BY)).create()).create();
)");
    write_file(root / "main.cpp", "int main() { return 0; }\n");
    // clang++ first on PATH notes every run it can write down: those outside a manifest's
    // confinement, where pelk asks it what it knows.
    const fs::path tools = work.path() / "tools";
    write_file(tools / "clang++", "#!/bin/sh\n{ echo \"$*\" >> '" + (tools / "runs").string() + "'; } 2>/dev/null\nexec " +
                                      clang->string() + " \"$@\"\n");
    fs::permissions(tools / "clang++", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    write_file(tools / "ccache", "#!/bin/sh\nexec \"$@\"\n");
    fs::permissions(tools / "ccache", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    run_options options = project_run(root);
    const char* path = std::getenv("PATH");
    options.set["PATH"] = tools.string() + ":" + (path ? path : "/usr/bin:/bin");
    options.set["PELK_CONFINEMENT_READABLE"] = tools.string();
    options.set["PELK_HOST_CXX"] = "clang++";

    const run_result first = run_pelk({"build"}, options);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(defined(root, "V_app"), "2");
    const std::string asked = read_file(tools / "runs");
    EXPECT_NE(asked, "");
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{{"build"}, {"configure"}}) {
        SCOPED_TRACE(arguments.front());
        const run_result again = run_pelk(arguments, options);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.err.find("Evaluating"), std::string::npos) << again.err;
        EXPECT_EQ(read_file(tools / "runs"), asked);
    }

    options.set.erase("PELK_HOST_CXX");
    options.unset.push_back("PELK_HOST_CXX");
    options.set["CXX"] = "ccache c++";
    const run_result refused = run_pelk({"build"}, options);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("CXX holds 'ccache c++', a command of several words"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Set PELK_HOST_CXX to the compiler alone, as in PELK_HOST_CXX=c++"), std::string::npos)
        << refused.err;
}

}  // namespace
