// Building a workspace of real projects: dependency order, installs into the workspace
// sysroot and their pruning, compile_commands.json, and the configure stage.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/serialization/ordered_json.hpp"
#include "tests/support/directory_tree.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/session/build_workspace.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/project_manager.hpp"

namespace {

namespace fs = std::filesystem;
using ze::core::log::journal_level;
using ze::pm::build_options;
using ze::pm::compile_command_descriptor;
using ze::pm::install_location;
using ze::pm::project_manager;
using ze::test::run_shell;
using session = ze::pm::project_manager::session;

// Projects that don't depend on each other build side by side, so their messages come
// in either order: compared sorted.
std::vector<std::string> sorted(std::vector<std::string> values) {
    // The list is taken by value, so sorting leaves the caller's vector in the order the messages
    // came. The first test relies on that: it compares a sorted copy and then still asks which
    // message was last.
    std::sort(values.begin(), values.end());
    return values;
}

// The workspace the tests start from: a static alpha that returns 40, a shared beta that returns
// 2, and an executable app that prints their sum, 42. A test rewrites single files through write
// or app, runs build, and checks the messages and what lies below .pelk. It calls forget between
// builds, so that lines from an earlier build are not counted for the next one.
class session_build : public ze::pm::testing::build_workspace {
protected:
    void SetUp() override {
        build_workspace::SetUp();
        write("package.json", R"({"schema": 6, "members": ["alpha", "beta", "app"]})");
        // One static and one shared library take the two ways into app: alpha's code is copied in
        // at link time, while libbeta.so has to be found when app runs. That is why the tests that
        // run app set LD_LIBRARY_PATH to the sysroot's usr/lib.
        write("alpha/package.json", R"({"schema": 6, "target": {"name": "alpha", "type": "static-library",
            "version": "1.0.0", "sources": ["src/alpha.cpp"], "include_directories": ["include"]}})");
        write("alpha/include/alpha.hpp", "#pragma once\nint alpha();\n");
        write("alpha/src/alpha.cpp", "#include \"alpha.hpp\"\nint alpha() { return 40; }\n");
        write("beta/package.json", R"({"schema": 6, "target": {"name": "beta", "type": "shared-library",
            "version": "2.0.0", "sources": ["src/beta.cpp"], "include_directories": ["include"]}})");
        write("beta/include/beta.hpp", "#pragma once\nint beta();\n");
        write("beta/src/beta.cpp", "#include \"beta.hpp\"\nint beta() { return 2; }\n");
        app({"alpha", "beta"}, "#include <cstdio>\n#include \"alpha.hpp\"\n#include \"beta.hpp\"\n"
                               "int main() { std::printf(\"%d\\n\", alpha() + beta()); }\n");
    }

    // Writes app's manifest and its main source together, since the two have to agree: a header
    // that main includes is found through a dependency named in the list. Names go into the JSON
    // unescaped, so they must hold no quotes or backslashes. An empty list gives "dependencies":
    // [].
    void app(const std::vector<std::string>& dependencies, const std::string& main) {
        std::string list;
        // The separator goes before each name but the first, told by the list still being empty:
        // alpha and beta become "alpha", "beta" with no comma left over at either end.
        for (const auto& each : dependencies) list += (list.empty() ? "\"" : ", \"") + each + "\"";
        write("app/package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable",
            "sources": ["src/main.cpp"], "dependencies": [)" + list + "]}}");
        write("app/src/main.cpp", main);
    }

    fs::path sysroot() const { return root / ".pelk/sysroot"; }
    // The location is a pair: the directory that stands for the file system root, and the prefix
    // below it. Installed files are therefore looked up as sysroot() / "usr/...", and queries have
    // to use the same pair as the build's installs.
    install_location sysroot_location() const { return {sysroot(), "/usr"}; }

    // The build stage on a fresh session opened on the directory.
    int build(const fs::path& directory, const build_options& options = {}) {
        // The session lives for this one call, so whatever a second build skips cannot come from
        // the members of an earlier session object. A test that wants to keep session state
        // between builds makes its own session and calls build_all.
        session s(directory, options);
        return project_manager::build_project(s);
    }

    // Maps each file name in the sysroot's package directory to its contents, so comparing two
    // results finds added, missing and changed packages alike. The directory iterator throws when
    // the directory is missing, so call this only after a build that installed something.
    std::map<std::string, std::string> packages() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(root / ".pelk/packages/sysroot")) {
            files[entry.path().filename().string()] = read(entry.path());
        }
        return files;
    }
};

TEST_F(session_build, dependencies_are_built_first_installed_once_and_pruned_when_unused) {
    ASSERT_EQ(build(root), 0);
    const std::vector<std::string> building = infos_starting("Building");
    EXPECT_EQ(sorted(building),
              (std::vector<std::string>{"Building alpha (static-library) with g++", "Building app (executable) with g++",
                                        "Building beta (shared-library) with g++"}));
    // back() on an empty vector is undefined, so the test stops here if nothing was built. The
    // next check uses the unsorted list: alpha and beta may come in either order, but app uses
    // both and has to come last.
    ASSERT_FALSE(building.empty());
    EXPECT_EQ(building.back(), "Building app (executable) with g++");
    EXPECT_EQ(sorted(infos_starting("Installing")),
              (std::vector<std::string>{"Installing alpha into " + sysroot().string(),
                                        "Installing beta into " + sysroot().string()}));
    // Headers land in a directory named after their project, include/alpha/alpha.hpp, while the
    // sources include plain "alpha.hpp". The compiler finds them only because the .pc file points
    // at that directory.
    for (const char* installed : {"usr/lib/libalpha.a", "usr/lib/libbeta.so", "usr/include/alpha/alpha.hpp",
                                  "usr/include/beta/beta.hpp", "usr/lib/pkgconfig/alpha.pc", "usr/lib/pkgconfig/beta.pc"}) {
        EXPECT_TRUE(fs::exists(sysroot() / installed)) << installed;
    }
    // The executable found both libraries through their .pc files.
    const auto [status, output] =
        run_shell("LD_LIBRARY_PATH='" + (sysroot() / "usr/lib").string() + "' '" + (root / ".pelk/build/app/app").string() + "'");
    // 40 from the archive linked into app plus 2 from libbeta.so gives 42. Status 0 comes from
    // main running off its end, which C++ treats as return 0.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "42\n");

    // compile_commands.json: the three sources (no link or archive records, no package.json), and clangd reads it.
    const auto database = ze::pm::parse_json(read(root / "compile_commands.json"));
    std::vector<std::string> files;
    for (const auto& entry : database.as_array()) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : entry.as_object()) keys.push_back(key);
        // The key list is compared in order and in full, so a record that also carried another
        // field of the descriptor, such as command, would fail here.
        EXPECT_EQ(keys, (std::vector<std::string>{"directory", "file", "output", "arguments"}));
        files.push_back(entry.get_string("file", ""));
    }
    // This list is compared unsorted: alpha comes before beta in the database even when beta's
    // compile ended first.
    EXPECT_EQ(files, (std::vector<std::string>{(root / "alpha/src/alpha.cpp").string(), (root / "beta/src/beta.cpp").string(),
                                               (root / "app/src/main.cpp").string()}));
    const auto [clangd_status, clangd_output] =
        run_shell("cd '" + root.string() + "' && clangd --check='" + (root / "app/src/main.cpp").string() + "' 2>&1");
    // Standard error was folded into the output above, so a failing check prints clangd's own
    // diagnostics with the test failure.
    EXPECT_EQ(clangd_status, 0) << clangd_output;

    // A second build compiles nothing and installs nothing: the packages come out the same.
    const auto first_packages = packages();
    // The first build's Compiling, Linking and Installing lines have to go first, or the three
    // checks for empty lists would find them.
    forget();
    ASSERT_EQ(build(root), 0);
    EXPECT_EQ(infos_starting("Compiling"), std::vector<std::string>{});
    EXPECT_EQ(infos_starting("Linking"), std::vector<std::string>{});
    EXPECT_EQ(infos_starting("Installing"), std::vector<std::string>{});
    EXPECT_EQ(packages(), first_packages);

    // app stops using alpha: a failing build leaves alpha installed, the next good one removes it.
    app({"beta"}, "#include \"beta.hpp\"\nint main() { return beta() - 2 }\n");
    forget();
    // The main written above lacks the semicolon after beta() - 2, so app fails to compile and the
    // build returns 1. Removal of unused packages waits for a build that succeeds: alpha is still
    // in the sysroot and no Removing line appears.
    EXPECT_EQ(build(root), 1);
    EXPECT_EQ(messages(journal_level::error).back(), "Failed to build app");
    EXPECT_TRUE(session(root, {}).sysroot_manager.query("alpha", sysroot_location()).has_value());
    EXPECT_EQ(infos_starting("Removing"), std::vector<std::string>{});

    // The same program with its semicolon. It returns 2 - 2 = 0 and no longer names alpha, so
    // after this build no member of the workspace depends on alpha.
    app({"beta"}, "#include \"beta.hpp\"\nint main() { return beta() - 2; }\n");
    ASSERT_EQ(build(root), 0);
    EXPECT_EQ(infos_starting("Removing"),
              (std::vector<std::string>{"Removing alpha from " + sysroot().string() +
                                        ": nothing depends on it any more"}));
    // A session opened after the build reads the package records from disk. The file checks below
    // are needed as well, since a record could go while its library or headers stayed behind.
    session after(root, {});
    EXPECT_FALSE(after.sysroot_manager.query("alpha", sysroot_location()).has_value());
    EXPECT_TRUE(after.sysroot_manager.query("beta", sysroot_location()).has_value());
    EXPECT_FALSE(fs::exists(sysroot() / "usr/lib/libalpha.a"));
    EXPECT_FALSE(fs::exists(sysroot() / "usr/include/alpha"));
}

TEST_F(session_build, a_member_directory_gets_its_own_compile_commands_and_a_changed_dependency_is_reinstalled) {
    // The path ends in a slash here and has none in the builds further down; both have to mean the
    // member app. The database goes to the directory the build was started in, so the workspace
    // root gets none.
    ASSERT_EQ(build(root / "app/"), 0);
    EXPECT_TRUE(fs::exists(root / "app/compile_commands.json"));
    EXPECT_FALSE(fs::exists(root / "compile_commands.json"));

    // alpha changes: it is rebuilt and installed again. pkg-config's answers come from its
    // .pc file alone, which is the same: app is relinked but not configured again.
    write("alpha/src/alpha.cpp", "#include \"alpha.hpp\"\nint alpha() { return 41; }\n");
    // The result is dropped on purpose. Calling this takes the runs of the first build out of the
    // record, so the check after the next build sees only that build's own runs.
    pkg_config_runs();
    forget();
    ASSERT_EQ(build(root / "app"), 0);
    EXPECT_EQ(infos_starting("Installing"), (std::vector<std::string>{"Installing alpha into " + sysroot().string()}));
    EXPECT_EQ(pkg_config_runs(), std::vector<std::string>{});
    const auto [status, output] =
        run_shell("LD_LIBRARY_PATH='" + (sysroot() / "usr/lib").string() + "' '" + (root / ".pelk/build/app/app").string() + "'");
    // 41 + 2 = 43. alpha is linked in statically, so its new value can show only if app was linked
    // again; a build that merely reinstalled alpha would still print 42.
    EXPECT_EQ(output, "43\n");

    // A new version changes the .pc file: app asks pkg-config again.
    write("alpha/package.json", R"({"schema": 6, "target": {"name": "alpha", "type": "static-library",
        "version": "1.1.0", "sources": ["src/alpha.cpp"], "include_directories": ["include"]}})");
    forget();
    ASSERT_EQ(build(root / "app"), 0);
    EXPECT_FALSE(pkg_config_runs().empty());
}

// The sysroot serves the whole workspace: a build started in a member whose graph
// reaches neither library removes neither, and an unchanged library is neither staged
// nor packed again.
TEST_F(session_build, a_member_build_keeps_what_the_workspace_needs_and_unchanged_libraries_are_not_staged) {
    ASSERT_EQ(build(root), 0);
    // With both directories gone after a full build, their absence at the end shows that neither
    // of the next two builds staged or packed anything. The installed files in the sysroot stay,
    // and they are what the builds have to recognize as current.
    fs::remove_all(root / ".pelk/staging");
    fs::remove_all(root / ".pelk/packages");
    forget();
    // alpha's own graph holds neither beta nor app, so seen from there nothing uses either
    // library. Pruning has to go by the whole workspace, or this build would remove them and the
    // next one would install them again.
    ASSERT_EQ(build(root / "alpha"), 0);
    ASSERT_EQ(build(root), 0);
    EXPECT_EQ(infos_starting("Removing"), std::vector<std::string>{});
    EXPECT_EQ(infos_starting("Installing"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root / ".pelk/staging"));
    EXPECT_FALSE(fs::exists(root / ".pelk/packages"));

    // A header that changes is staged, packed and installed again; the other library is not.
    write("beta/include/beta.hpp", "#pragma once\nint beta(); // documented\n");
    forget();
    ASSERT_EQ(build(root), 0);
    EXPECT_EQ(infos_starting("Installing"), (std::vector<std::string>{"Installing beta into " + sysroot().string()}));
    EXPECT_EQ(read(sysroot() / "usr/include/beta/beta.hpp"), "#pragma once\nint beta(); // documented\n");
    // The staging and package directories were deleted earlier in this test, so what they hold now
    // comes from this build alone: nothing for alpha, and one package, beta's.
    EXPECT_FALSE(fs::exists(root / ".pelk/staging/alpha"));
    EXPECT_EQ(packages().size(), 1u);
}

TEST_F(session_build, a_node_that_failed_is_tried_again_in_the_same_session_and_a_built_one_is_not) {
    write("beta/src/beta.cpp", "int beta() { return }\n");
    build_options one_job;  // alpha builds, then beta fails, and app never starts
    // One job makes the order certain. With more, app could have begun to compile beside beta, and
    // the list of Building messages would vary from run to run.
    one_job.jobs = 1;
    session s(root, one_job);
    // The graph has to be filled before build_all, which works on its nodes. Building through
    // build_project needs no such step in the test; here the session is driven directly so that it
    // outlives the failure.
    s.graph.insert(s.directory);
    EXPECT_EQ(s.build_all(), 1);
    // A node enters built only when it succeeded. That set is what lets the second build_all on
    // this session skip alpha and take up beta, which failed, and app, which was never started.
    EXPECT_EQ(s.built, (std::set<std::string>{"alpha"}));
    EXPECT_EQ(sorted(infos_starting("Building")),
              (std::vector<std::string>{"Building alpha (static-library) with g++",
                                        "Building beta (shared-library) with g++"}));
    // The failure still wrote the database, with what was compiled so far.
    EXPECT_TRUE(fs::exists(root / "compile_commands.json"));

    write("beta/src/beta.cpp", "#include \"beta.hpp\"\nint beta() { return 2; }\n");
    forget();
    EXPECT_EQ(s.build_all(), 0);
    // Not sorted, as the single job fixes the order: beta first, then app. alpha is absent because
    // this session already counts it as built.
    EXPECT_EQ(infos_starting("Building"),
              (std::vector<std::string>{"Building beta (shared-library) with g++", "Building app (executable) with g++"}));
    // installed covers both calls, alpha from the first and beta from the second. app is an
    // executable that no other member uses, so it does not go into the sysroot.
    EXPECT_EQ(s.installed, (std::set<std::string>{"alpha", "beta"}));
}

TEST_F(session_build, the_toolchain_option_builds_everything_with_clang) {
    build_options options;
    options.toolchain = "clang++";
    ASSERT_EQ(build(root, options), 0);
    EXPECT_EQ(sorted(infos_starting("Building")),
              (std::vector<std::string>{"Building alpha (static-library) with clang++",
                                        "Building app (executable) with clang++",
                                        "Building beta (shared-library) with clang++"}));
    const auto database = ze::pm::parse_json(read(root / "compile_commands.json"));
    for (const auto& entry : database.as_array()) {
        // The option gives a bare name, while the records hold the compiler's full path as their
        // first argument. The check therefore needs clang++ to be found in /usr/bin on the machine
        // that runs the test.
        EXPECT_EQ(entry["arguments"].as_array().front().as_string(), "/usr/bin/clang++");
    }
    const auto [status, output] =
        run_shell("LD_LIBRARY_PATH='" + (sysroot() / "usr/lib").string() + "' '" + (root / ".pelk/build/app/app").string() + "'");
    EXPECT_EQ(output, "42\n");
}

TEST_F(session_build, the_configure_stage_builds_only_what_others_depend_on) {
    // alpha does not compile now. Configuring app needs alpha installed, since its .pc file is
    // what pkg-config answers from, so the configure stage has to build alpha and fails with it.
    write("alpha/src/alpha.cpp", "int alpha() { return }\n");
    {
        // The block ends this session before the next one opens on the same workspace, so the
        // second attempt starts from the files on disk and not from a session that remembers the
        // failure.
        session s(root, {});
        EXPECT_EQ(project_manager::configure(s), 1);
        EXPECT_EQ(messages(journal_level::error).back(), "Failed to build alpha");
    }
    write("alpha/src/alpha.cpp", "#include \"alpha.hpp\"\nint alpha() { return 40; }\n");
    forget();
    build_options options;
    // Asking for a new configure makes all three projects report Configuring below, whatever the
    // failed attempt had already left on disk.
    options.reconfigure = true;
    session s(root, options);
    EXPECT_EQ(project_manager::configure(s), 0);
    EXPECT_EQ(infos_starting("Building"),
              (std::vector<std::string>{"Building alpha (static-library) with g++",
                                        "Building beta (shared-library) with g++"}));
    EXPECT_EQ(infos_starting("Configuring"),
              (std::vector<std::string>{"Configuring alpha", "Configuring beta", "Configuring app"}));
    EXPECT_TRUE(s.sysroot_manager.query("alpha", sysroot_location()).has_value());
    // app is configured but not built: no other project depends on it, so the stage stops short of
    // its executable.
    EXPECT_FALSE(fs::exists(root / ".pelk/build/app/app"));
    // Nothing is locked, so no lock file appears.
    EXPECT_FALSE(fs::exists(root / ".pelk/lock.json"));
}

TEST_F(session_build, package_metadata_lists_dependencies_for_the_sysroot_and_for_packing) {
    // hdr has no sources and names no version, and "system-only", used by app below, is made by no
    // member. Together with static alpha and shared beta this gives app one dependency of each
    // kind that the metadata treats differently.
    write("hdr/package.json", R"({"schema": 6, "target": {"name": "hdr", "type": "header-library"}})");
    write("package.json", R"({"schema": 6, "members": ["alpha", "beta", "hdr", "app"]})");
    write("app/package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable", "version": "",
        "description": "the app", "url": "https://example.org/app", "sources": ["src/main.cpp"],
        "dependencies": ["alpha >= 1", "beta", "hdr", "system-only >= 1.2"],
        "runtime_dependencies": ["beta", "tzdata"]}})");
    session s(root, {});
    s.graph.insert(s.directory);
    // The pointer refers to an element inside s.graph.nodes, so it stays valid only as long as the
    // session lives and no node is added or removed.
    const session::node* app = nullptr;
    for (const auto& each : s.graph.nodes) {
        if (each.descriptor.targets.front().name == "app") app = &each;
    }
    ASSERT_NE(app, nullptr);

    const ze::pm::package_metadata installed = s.metadata(*app, "/usr", false);
    EXPECT_EQ(installed.name, "app");
    // The manifest's version is the empty string, and the package still needs one, so it becomes
    // 0.0.0.
    EXPECT_EQ(installed.version, "0.0.0");
    EXPECT_EQ(installed.description, "the app");
    EXPECT_EQ(installed.url, "https://example.org/app");
    EXPECT_EQ(installed.prefix, "/usr");
    EXPECT_FALSE(installed.architecture.empty());
    // For the sysroot the declared dependencies stay as written, with their version conditions,
    // and the runtime-only tzdata is left out. Packed for /opt, the same project gives another
    // list: alpha and hdr drop out, beta is named once though both lists hold it, and tzdata is
    // added.
    EXPECT_EQ(installed.dependencies, (std::vector<std::string>{"alpha >= 1", "beta", "hdr", "system-only >= 1.2"}));
    // Packed, the executable carries its static and header-only libraries inside.
    EXPECT_EQ(s.metadata(*app, "/opt", true).dependencies,
              (std::vector<std::string>{"beta", "system-only >= 1.2", "tzdata"}));
}

// A header library whose headers have no extension goes into the sysroot and into its
// package with one warning that names them and how to carry them; carried with data,
// they land where its .pc file points.
TEST_F(session_build, a_pack_that_would_leave_the_headers_out_says_so_once) {
    write("package.json", R"({"schema": 6, "members": ["gsl", "guide"]})");
    // The text stops inside the target object, so that each use can add to it: "}}" closes target
    // and manifest as they are, while the later use first appends a data entry and then closes
    // both.
    const std::string gsl = R"({"schema": 6, "target": {"name": "gsl", "type": "header-library", "version": "4.0.0",
        "include_directories": ["include"])";
    write("gsl/package.json", gsl + "}}");
    write("gsl/include/gsl/span", "#pragma once\n");
    write("gsl/include/gsl/assert", "#pragma once\n");
    // guide depends on gsl, so packing the workspace handles gsl twice, once for the sysroot and
    // once for its own package. Each pass could give the warning; the check below allows one in
    // all.
    write("guide/package.json", R"({"schema": 6, "target": {"name": "guide", "type": "data", "version": "1.0.0",
        "dependencies": ["gsl"], "data": [{"source": "guide.txt", "destination": "share/doc"}]}})");
    write("guide/guide.txt", "read me\n");

    ASSERT_EQ(project_manager::pack(root, {}).status, 0);
    EXPECT_EQ(messages(journal_level::warn),
              std::vector<std::string>{
                  "gsl installs no header, leaving out include/gsl/assert, include/gsl/span below its "
                  "include_directories: only files with the extensions .h, .hpp, .hxx, .hh, .ipp, .def and .inc are "
                  "installed as headers. Carry the others with data, for example the source 'include' with the "
                  "destination 'include/gsl' (a directory's contents land below the destination)"});
    // The package is staged under /usr/local while the sysroot uses /usr. With no file counted as
    // a header, not even an empty include directory is made.
    EXPECT_FALSE(fs::exists(root / ".pelk/staging/gsl/usr/local/include"));

    forget();
    write("gsl/package.json", gsl + R"(, "data": [{"source": "include", "destination": "include/gsl"}]}})");
    ASSERT_EQ(project_manager::pack(root, {}).status, 0);
    EXPECT_EQ(messages(journal_level::warn), std::vector<std::string>{});
    // The contents of include are gsl/span and gsl/assert, and they land below include/gsl, so the
    // name appears twice: include/gsl/gsl/span. A user who adds include/gsl to the search path can
    // then write gsl/span. Both the package and the sysroot have to hold the same layout.
    EXPECT_EQ(read(root / ".pelk/staging/gsl/usr/local/include/gsl/gsl/span"), "#pragma once\n");
    EXPECT_EQ(read(sysroot() / "usr/include/gsl/gsl/span"), "#pragma once\n");
}

TEST_F(session_build, compile_commands_json_holds_only_compiled_files) {
    // Every field is filled in, also command and out, which must not reach the file. The expected
    // text below holds just directory, file, output and arguments.
    compile_command_descriptor compiled;
    compiled.directory = "/w/a";
    compiled.command = "g++ -c x.cpp";
    compiled.file = "x.cpp";
    compiled.output = "/w/.pelk/build/a/objects/x.o";
    compiled.out = "ignored";
    compiled.arguments = {"g++", "-c", "x.cpp", "-o", "/w/.pelk/build/a/objects/x.o"};
    // A record with an empty file stands for a step that compiles no source, such as a link. Its
    // other fields stay filled, so the empty file alone has to keep it out.
    compile_command_descriptor linked = compiled;
    linked.file.clear();

    // The test creates no directory "sub", so the path has to be simplified to the root before the
    // file is opened; the system would fail to walk through a missing directory. Records to be
    // skipped stand both before and after the one kept, which would show a stray comma at either
    // end.
    project_manager::compile_commands_write(root / "sub/..", {linked, compiled, linked});
    EXPECT_EQ(read(root / "compile_commands.json"),
              "[\n  {\n    \"directory\": \"/w/a\",\n    \"file\": \"x.cpp\",\n"
              "    \"output\": \"/w/.pelk/build/a/objects/x.o\",\n    \"arguments\": [\n      \"g++\",\n"
              "      \"-c\",\n      \"x.cpp\",\n      \"-o\",\n      \"/w/.pelk/build/a/objects/x.o\"\n    ]\n  }\n]\n");
    // With no record left the file becomes an empty array. It replaces the earlier contents, so
    // entries of an older build do not linger.
    project_manager::compile_commands_write(root, {linked});
    EXPECT_EQ(read(root / "compile_commands.json"), "[]\n");
}

// The file is written as text directly: it must read back as the records' JSON, with
// every character that JSON escapes, exactly as the JSON writer lays it out.
TEST_F(session_build, compile_commands_json_is_the_json_writers_text_of_the_records) {
    using ze::core::serialization::ordered_json;
    // The lists hold quotes, a backslash, a tab, a line break, control characters, UTF-8 bytes and
    // a list with no arguments at all. The length 9 is given because a plain C string would end at
    // the first NUL: it counts n, u, l, NUL, a, n, d, byte 1 and the literal's own closing NUL.
    const std::vector<std::vector<std::string>> argument_lists = {
        {"g++", "-DNAME=\"quoted\"", "-DPATH=C:\\dir", "tab\there", std::string("nul\0and\x01", 9)},
        {},
        {"line\nbreak", "caf\xc3\xa9", "/w/a b/x.cpp"},
    };
    std::vector<compile_command_descriptor> records;
    ordered_json::array_t expected;
    // Each record is built twice, as a descriptor for the writer and as a JSON object for the
    // comparison. The directory and file names need escaping too: for i = 1 they are /w/dir "1"
    // and x\1.cpp.
    for (std::size_t i = 0; i < argument_lists.size(); ++i) {
        compile_command_descriptor record;
        record.directory = "/w/dir \"" + std::to_string(i) + "\"";
        record.file = "x\\" + std::to_string(i) + ".cpp";
        record.output = "/w/.pelk/build/a/objects/x" + std::to_string(i) + ".o";
        record.arguments = argument_lists[i];
        records.push_back(record);
        ordered_json::array_t arguments;
        for (const auto& argument : record.arguments) arguments.emplace_back(argument);
        // The object keeps its entries in the order they are added, so the four calls below have
        // to follow the order in which the writer puts the fields, or the texts would differ.
        ordered_json::object_t entry;
        entry.emplace_back("directory", ordered_json(record.directory));
        entry.emplace_back("file", ordered_json(record.file));
        entry.emplace_back("output", ordered_json(record.output));
        entry.emplace_back("arguments", ordered_json(std::move(arguments)));
        expected.emplace_back(std::move(entry));
    }
    project_manager::compile_commands_write(root, records);
    const std::string text = read(root / "compile_commands.json");
    // The comparison is byte for byte: an indent of two spaces and one line break at the end. A
    // change to the layout in either the direct writer or the JSON writer shows up here.
    EXPECT_EQ(text, ordered_json(std::move(expected)).dump(2) + "\n");
    // Reading the text back gives the argument with the NULs and the control character unharmed,
    // so the escapes are not only equal to the JSON writer's but also mean the same string.
    EXPECT_EQ(ze::pm::parse_json(text).as_array().at(0)["arguments"].as_array().at(4).as_string(),
              argument_lists[0][4]);
}

TEST_F(session_build, a_package_cpp_manifest_is_listed_once_in_compile_commands) {
    // The package.json from SetUp has to go, so that package.cpp is the one manifest at the root.
    // It names alpha as its sole member, which leaves beta and app out of the build and of the
    // expected list.
    fs::remove(root / "package.json");
    write("package.cpp",
          "#include <ze/pm/project.hpp>\n"
          "ze::pm::project_descriptor project = ze::pm::project().members_set({\"alpha\"}).create();\n");
    ASSERT_EQ(build(root), 0);
    const auto database = ze::pm::parse_json(read(root / "compile_commands.json"));
    std::vector<std::string> files;
    for (const auto& entry : database.as_array()) files.push_back(entry.get_string("file", ""));
    // The manifest is itself compiled, so it gets a record like a source. It comes after alpha's
    // source, and once.
    EXPECT_EQ(files, (std::vector<std::string>{(root / "alpha/src/alpha.cpp").string(), (root / "package.cpp").string()}));
}

// A flat project lists its sources as "*.cpp": its package.cpp lies among them but is
// the manifest, not a source.
TEST_F(session_build, a_flat_project_compiles_every_source_but_its_manifest) {
    write("package.json", R"({"schema": 6, "members": ["flat"]})");
    write("flat/package.cpp",
          "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n"
          "auto flat = ze::pm::target().name_set(\"flat\").type_set(\"executable\").sources_append({\"*.cpp\"})"
          ".create();\n"
          "auto project = ze::pm::project().target_set(flat).create();\n");
    write("flat/main.cpp", "#include <cstdio>\nint six();\nint main() { std::printf(\"%d\\n\", six()); }\n");
    write("flat/six.cpp", "int six() { return 6; }\n");
    ASSERT_EQ(build(root / "flat"), 0);
    EXPECT_EQ(run_shell("'" + (root / ".pelk/build/flat/flat").string() + "'").output, "6\n");
    // "*.cpp" matches three files in this directory, but only two are reported as compiled for the
    // target. six() returns 6 and main prints it, so the output above shows that both went into
    // the executable.
    EXPECT_EQ(sorted(infos_starting("Compiling")),
              (std::vector<std::string>{"Compiling main.cpp", "Compiling six.cpp"}));
}

}  // namespace

namespace {

// A diamond: left and right use base, top uses both, and app uses all four.
class diamond_build : public session_build {
protected:
    // The base SetUp still writes alpha and beta, but the new member list leaves them out, so they
    // lie unused on disk. The values add up along the edges: base is 1, left 1 + 10 = 11, right 1
    // + 100 = 101, and top 11 + 101 = 112, which app prints.
    void SetUp() override {
        session_build::SetUp();
        write("package.json", R"({"schema": 6, "members": ["base", "left", "right", "top", "app"]})");
        library("base", {}, "return 1;");
        library("left", {"base"}, "return base() + 10;");
        library("right", {"base"}, "return base() + 100;");
        library("top", {"left", "right"}, "return left() + right();");
        app({"top", "left", "right", "base"}, "#include <cstdio>\n#include \"top.hpp\"\n"
                                              "int main() { std::printf(\"%d\\n\", top()); }\n");
    }

    // Writes a static library with one function of its own name. The dependencies go both into the
    // manifest and into the source as includes, so the two cannot drift apart: left with base gets
    // "dependencies": ["base"] and #include "base.hpp". The body is pasted between braces and has
    // to be complete statements.
    void library(const std::string& name, const std::vector<std::string>& dependencies, const std::string& body) {
        std::string list;
        std::string includes;
        for (const auto& each : dependencies) {
            list += (list.empty() ? "\"" : ", \"") + each + "\"";
            includes += "#include \"" + each + ".hpp\"\n";
        }
        write(name + "/package.json", R"({"schema": 6, "target": {"name": ")" + name +
                                          R"(", "type": "static-library", "version": "1.0.0", "sources": ["src/)" +
                                          name + R"(.cpp"], "include_directories": ["include"], "dependencies": [)" +
                                          list + "]}}");
        write(name + "/include/" + name + ".hpp", "#pragma once\nint " + name + "();\n");
        write(name + "/src/" + name + ".cpp",
              includes + "#include \"" + name + ".hpp\"\nint " + name + "() { " + body + " }\n");
    }

    // The position of the project's "Building" message, or -1.
    static long position(const std::vector<std::string>& building, const std::string& name) {
        for (std::size_t i = 0; i < building.size(); ++i) {
            // rfind with position 0 looks at the start of the message alone, so it tests for a
            // prefix. The space after the name keeps a project from matching another whose name
            // merely begins the same way.
            if (building[i].rfind("Building " + name + " ", 0) == 0) return static_cast<long>(i);
        }
        return -1;
    }
};

TEST_F(diamond_build, builds_each_project_after_what_it_uses_and_then_does_nothing) {
    build_options options;
    options.jobs = 4;
    ASSERT_EQ(build(root, options), 0);
    const std::vector<std::string> building = infos_starting("Building");
    // The count has to hold before positions are compared: a project with no message gets -1,
    // which is less than any real position and would pass as having been built first.
    ASSERT_EQ(building.size(), 5u);
    for (const auto& [user, used] : std::vector<std::pair<std::string, std::string>>{
             {"left", "base"}, {"right", "base"}, {"top", "left"}, {"top", "right"}, {"app", "top"}}) {
        EXPECT_LT(position(building, used), position(building, user)) << user << " before " << used;
    }
    const auto [status, output] = run_shell("'" + (root / ".pelk/build/app/app").string() + "'");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "112\n");
    const std::string database = read(root / "compile_commands.json");

    // The four libraries go into the sysroot; app does not.
    EXPECT_EQ(infos_starting("Installing").size(), 4u);
    const auto built = ze::test::stamped_tree_of(root / ".pelk");
    // Takes the first build's runs out of the record, so that the later check for an empty list
    // speaks of the second build alone.
    pkg_config_runs();

    // A build after it starts nothing and writes nothing, though the libraries went
    // into the sysroot in two steps.
    forget();
    ASSERT_EQ(build(root, options), 0);
    EXPECT_EQ(infos_starting("Compiling"), std::vector<std::string>{});
    EXPECT_EQ(infos_starting("Linking"), std::vector<std::string>{});
    EXPECT_EQ(infos_starting("Installing"), std::vector<std::string>{});
    EXPECT_EQ(pkg_config_runs(), std::vector<std::string>{});
    // The messages show only what the build reports. Comparing the tree below .pelk also finds
    // files that were written without a message.
    EXPECT_EQ(ze::test::stamped_tree_of(root / ".pelk"), built);
    // The database lists the projects in build order whichever finished first.
    EXPECT_EQ(read(root / "compile_commands.json"), database);
}

// With two jobs, base's compile lets go only once left's has begun: left compiles while
// base does, before base is archived, and links after it.
TEST_F(diamond_build, a_dependent_compiles_beside_what_it_uses_and_links_after_it) {
    write("bin/waiting-g++", "#!/bin/sh\n"
                             "case \"$*\" in\n"
                             "*src/left.cpp*)\n"
                             "  test -e '" + (root / ".pelk/build/base/libbase.a").string() +
                             "' && echo 'left compiled after libbase.a' >> '" + (root / "order.log").string() + "'\n"
                             "  test -e '" + (root / ".pelk/build/base/libbase.a").string() +
                             "' || echo 'left compiled before libbase.a' >> '" + (root / "order.log").string() + "'\n"
                             "  touch '" + (root / "left-started").string() + "' ;;\n"
                             "*src/base.cpp*)\n"
                             "  i=0; while [ ! -e '" + (root / "left-started").string() +
                             "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done ;;\n"
                             "esac\n"
                             "exec /usr/bin/g++ \"$@\"\n");
    fs::permissions(root / "bin/waiting-g++", fs::perms::owner_all);
    // A toolchain of its own: the registry of toolchains lasts as long as the process.
    toolchain_write("waiting-g++", (root / "bin/waiting-g++").string());
    build_options options;
    options.toolchain = "waiting-g++";
    // Two jobs are the fewest that work here: base's compile holds one while it waits, and left
    // needs the other to begin.
    options.jobs = 2;
    ASSERT_EQ(build(root, options), 0);
    // The log holds exactly one line, so left was also compiled just once.
    EXPECT_EQ(read(root / "order.log"), "left compiled before libbase.a\n");
    const auto [status, output] = run_shell("'" + (root / ".pelk/build/app/app").string() + "'");
    EXPECT_EQ(output, "112\n");
    // Each project says what it always said, once.
    EXPECT_EQ(sorted(infos_starting("Installing")),
              (std::vector<std::string>{"Installing base into " + sysroot().string(),
                                        "Installing left into " + sysroot().string(),
                                        "Installing right into " + sysroot().string(),
                                        "Installing top into " + sysroot().string()}));
    // The count takes in making archives as well: four libraries and app give five. Each project
    // has one source, so there are five compiles too.
    EXPECT_EQ(infos_starting("Linking").size(), 5u);
    EXPECT_EQ(infos_starting("Compiling").size(), 5u);
}

// A library whose link fails leaves nothing in the sysroot that it put there ahead of
// itself: neither its headers nor those of what uses it; an installed version of it
// is put back as it was.
TEST_F(diamond_build, a_failed_link_leaves_no_library_half_installed) {
    // An ar that fails for libleft.a as long as the file fail-left exists and otherwise runs the
    // real one. Creating or deleting that file switches the failure on and off without a change of
    // toolchain, which could itself cause a rebuild.
    write("bin/failing-ar", "#!/bin/sh\n"
                            "case \"$*\" in *libleft.a*) test -e '" + (root / "fail-left").string() +
                            "' && exit 1 ;; esac\n"
                            "exec /usr/bin/ar \"$@\"\n");
    fs::permissions(root / "bin/failing-ar", fs::perms::owner_all);
    toolchain_write("failing-ar", "/usr/bin/g++", (root / "bin/failing-ar").string());
    build_options options;
    options.toolchain = "failing-ar";
    options.jobs = 4;
    const ze::pm::archive_package_manager manager;
    // The first pass fails in an empty sysroot, where left has to vanish. The second builds well
    // first and then fails on a changed left, where the earlier version has to come back.
    for (const bool installed_before : {false, true}) {
        SCOPED_TRACE(installed_before);
        // Each pass starts with no build results and an empty sysroot. The second could not tell a
        // restored package from a leftover of the first otherwise.
        fs::remove_all(root / ".pelk");
        std::string checksum;
        if (installed_before) {
            ASSERT_EQ(build(root, options), 0);
            checksum = manager.query("left", sysroot_location())->checksum;
            // A header that goes into the sysroot ahead of the library, and a source
            // that changes what the archive holds.
            write("left/include/left.hpp", "#pragma once\nint left(); // changed\n");
            // The extra function changes the object's bytes and so forces a new archive. With only
            // the comment in the header changed, the object could come out the same, ar would not
            // run for left, and nothing would fail.
            write("left/src/left.cpp", read(root / "left/src/left.cpp") + "int left_more() { return 1; }\n");
        }
        write("fail-left", "");
        forget();
        EXPECT_EQ(build(root, options), 1);
        EXPECT_EQ(messages(journal_level::error).back(), "Failed to build left");
        // Whatever packages remain, a record without its archive would be a half-finished install:
        // libraries may put headers into the sysroot before their archive exists.
        for (const auto& package : manager.list(sysroot_location())) {
            EXPECT_TRUE(fs::exists(sysroot() / ("usr/lib/lib" + package.name + ".a"))) << package.name;
        }
        const auto left = manager.query("left", sysroot_location());
        EXPECT_EQ(left.has_value(), installed_before);
        if (installed_before) {
            // The same checksum and the old header text show that the package from before the
            // failure is back, not a mix of the old archive with the new header.
            EXPECT_EQ(left->checksum, checksum);
            EXPECT_EQ(read(sysroot() / "usr/include/left/left.hpp"), "#pragma once\nint left();\n");
        } else {
            // With no earlier version to return to, left's headers are gone, and so is top, which
            // uses left, together with the archive in its build directory.
            EXPECT_FALSE(fs::exists(sysroot() / "usr/include/left"));
            EXPECT_FALSE(manager.query("top", sysroot_location()).has_value());
            EXPECT_FALSE(fs::exists(root / ".pelk/build/top/libtop.a"));
        }

        // With the cause removed, the same workspace has to build again from what the failure left
        // behind. The header goes back to its first text; left_more stays in the second pass's
        // source but does not change the result, 112.
        fs::remove(root / "fail-left");
        write("left/include/left.hpp", "#pragma once\nint left();\n");
        forget();
        EXPECT_EQ(build(root, options), 0);
        EXPECT_EQ(run_shell("'" + (root / ".pelk/build/app/app").string() + "'").output, "112\n");
    }
}

// An archive needs only its own objects: top's is made, and installed as the sysroot
// had none, while base's is still being made. When base's then fails, top goes again:
// nothing of it is left, in the sysroot or beside it.
TEST_F(diamond_build, a_library_is_archived_and_installed_ahead_of_what_it_uses_and_goes_if_that_fails) {
    const std::string top_archive = (sysroot() / "usr/lib/libtop.a").string();
    // An ar that, asked for libbase.a, waits up to 300 rounds of 0.1 seconds for top's archive to
    // appear in the sysroot, and logs it if it came. The test for fail-base stands after the wait,
    // so base fails only once top is installed or the wait ran out; failing at once would leave no
    // installed top to take back.
    write("bin/waiting-ar", "#!/bin/sh\n"
                            "case \"$*\" in *libbase.a*)\n"
                            "  i=0; while [ ! -e '" + top_archive + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                            "  test -e '" + top_archive + "' && echo 'libtop.a installed before libbase.a' >> '" +
                            (root / "order.log").string() + "'\n"
                            "  test -e '" + (root / "fail-base").string() + "' && exit 1 ;;\n"
                            "esac\n"
                            "exec /usr/bin/ar \"$@\"\n");
    fs::permissions(root / "bin/waiting-ar", fs::perms::owner_all);
    toolchain_write("waiting-ar", "/usr/bin/g++", (root / "bin/waiting-ar").string());
    build_options options;
    options.toolchain = "waiting-ar";
    options.jobs = 4;
    ASSERT_EQ(build(root, options), 0);
    EXPECT_EQ(read(root / "order.log"), "libtop.a installed before libbase.a\n");
    EXPECT_EQ(run_shell("'" + (root / ".pelk/build/app/app").string() + "'").output, "112\n");

    // The sysroot has to be empty again. With libtop.a left over from the good build, the wait
    // would end at once, and top would not be a library newly installed ahead of base.
    fs::remove_all(root / ".pelk");
    write("fail-base", "");
    forget();
    EXPECT_EQ(build(root, options), 1);
    EXPECT_EQ(messages(journal_level::error).back(), "Failed to build base");
    for (const char* name : {"base", "left", "right", "top"}) {
        const fs::path archive = root / ".pelk/build" / name / ("lib" + std::string(name) + ".a");
        EXPECT_FALSE(fs::exists(archive)) << name;
        // The .cmd file beside the archive has to go along with it, so that no trace of the
        // withdrawn archive stays in the build directory.
        EXPECT_FALSE(fs::exists(archive.string() + ".cmd")) << name;
        EXPECT_FALSE(session(root, {}).sysroot_manager.query(name, sysroot_location()).has_value()) << name;
        EXPECT_FALSE(fs::exists(sysroot() / "usr/include" / name)) << name;
    }
    EXPECT_FALSE(fs::exists(top_archive));
    const fs::path packages = root / ".pelk/packages/sysroot";
    // The package directory may be missing or empty, and either is right. exists comes first
    // because is_empty throws on a missing path.
    EXPECT_TRUE(!fs::exists(packages) || fs::is_empty(packages));
}

TEST_F(diamond_build, a_failing_dependency_stops_what_uses_it_with_the_same_messages) {
    write("left/src/left.cpp", "int left() { return }\n");
    // The second round starts from what the first left below .pelk, so it also checks that a
    // failure met a second time is reported the same way.
    for (const std::uint32_t jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        forget();
        build_options options;
        options.jobs = jobs;
        EXPECT_EQ(build(root, options), 1);
        const std::vector<std::string> building = infos_starting("Building");
        EXPECT_NE(position(building, "left"), -1);
        EXPECT_EQ(messages(journal_level::error).back(), "Failed to build left");
        // What uses left may have compiled beside it, but nothing links against it.
        if (jobs == 1) {
            // With one job left fails before top's turn comes. With four, top may or may not have
            // started to compile by then, so its message is not checked.
            EXPECT_EQ(position(building, "top"), -1);
        }
        EXPECT_FALSE(fs::exists(root / ".pelk/build/top/libtop.a"));
        EXPECT_FALSE(fs::exists(root / ".pelk/build/app/app"));
        for (const char* name : {"left", "top"}) {
            EXPECT_FALSE(session(root, {}).sysroot_manager.query(name, sysroot_location()).has_value()) << name;
        }
    }
}

// Each change to a built diamond rebuilds what depends on it and nothing else: the
// caches a build answers from (descriptors, toolchains, pkg-config answers, staged
// packages, object records) follow headers, sources, manifests and .pc files. An
// archive or link is made again only when the bytes of what it reads change: an object
// compiled again to the same bytes, or a library installed again the same, changes
// nothing; and an archive holds nothing of the libraries its users link with it.
TEST_F(diamond_build, a_change_rebuilds_exactly_what_depends_on_it) {
    // Changes the first match only. A text that isn't found fails the test, but ASSERT_NE leaves
    // just this lambda, so the steps that follow still run on an unchanged file.
    const auto replace_in = [this](const std::string& file, const std::string& from, const std::string& to) {
        std::string text = read(root / file);
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << file;
        write(file, text.replace(at, from.size(), to));
    };
    const std::string into = " into " + sysroot().string();
    // One change and all that the next build may say and do about it. The steps run in order on
    // the same workspace, so each starts from what the ones before it left.
    struct step {
        const char* change;
        std::function<void()> make;
        // Only the messages seen are sorted before the comparison, so these lists have to be
        // written in sorted order.
        std::vector<std::string> messages;  // Configuring, Compiling, Linking and Installing, sorted
        const char* output = "112\n";      // of app, built from it all
    };
    // The changes add up. Once left returns base() + 11 the output is 1 + 11 + 101 = 113, and it
    // stays so to the end. A comment added to base's header recompiles base, left and right, but
    // their objects come out the same, so nothing is linked. A new description for right changes
    // its .pc file, so right and its users top and app configure again while left does not.
    const std::vector<step> steps = {
        {"nothing", [] {}, {}},
        {"a header of base, installed into the sysroot and read by left and right",
         [&] { write("base/include/base.hpp", "#pragma once\nint base(); // more\n"); },
         {"Compiling src/base.cpp", "Compiling src/left.cpp", "Compiling src/right.cpp", "Installing base" + into}},
        {"a source of left", [&] { write("left/src/left.cpp", "#include \"base.hpp\"\n#include \"left.hpp\"\n"
                                                               "int left() { return base() + 11; }\n"); },
         {"Compiling src/left.cpp", "Installing left" + into, "Linking app", "Linking libleft.a"},
         "113\n"},
        {"the description in right's manifest, which its .pc file carries",
         [&] { replace_in("right/package.json", R"("version": "1.0.0")", R"("version": "1.0.0", "description": "r")"); },
         {"Configuring app", "Configuring right", "Configuring top", "Installing right" + into},
         "113\n"},
        {"base's version",
         [&] { replace_in("base/package.json", R"("version": "1.0.0")", R"("version": "1.1.0")"); },
         {"Configuring app", "Configuring base", "Configuring left", "Configuring right", "Configuring top",
          "Installing base" + into},
         "113\n"},
        {"the header of top", [&] { write("top/include/top.hpp", "#pragma once\nint top(); // more\n"); },
         {"Compiling src/main.cpp", "Compiling src/top.cpp", "Installing top" + into},
         "113\n"},
        {"the time of a source alone", [&] { fs::last_write_time(root / "left/src/left.cpp", fs::file_time_type::clock::now()); },
         {"Compiling src/left.cpp"},
         "113\n"},
        {"an option in app's manifest",
         [&] { replace_in("app/package.json", R"("sources")", R"("options": ["-DAPP_FLAG"], "sources")"); },
         {"Compiling src/main.cpp", "Configuring app", "Linking app"},
         "113\n"},
        {"nothing after all that", [] {}, {}, "113\n"},
    };
    build_options options;
    options.jobs = 4;
    ASSERT_EQ(build(root, options), 0);
    for (const step& s : steps) {
        SCOPED_TRACE(s.change);
        s.make();
        forget();
        ASSERT_EQ(build(root, options), 0);
        std::vector<std::string> seen;
        // Removing is collected as well, though no step lists one, so a change that made the build
        // prune a library would show up as an extra line.
        for (const char* start : {"Configuring", "Compiling", "Linking", "Installing", "Removing"}) {
            for (auto& message : infos_starting(start)) seen.push_back(std::move(message));
        }
        EXPECT_EQ(sorted(seen), s.messages);
        EXPECT_EQ(run_shell("'" + (root / ".pelk/build/app/app").string() + "'").output, s.output);
    }
}

// What each node waits for, by name: the names it depends on that a node builds, whether
// the graph resolved them to that node or left them to the system, never closing a circle.
TEST(build_prerequisites, every_dependency_another_node_builds_is_waited_for) {
    // A node as the graph would hold it: declared becomes the target's dependencies, resolved the
    // node's dependency_names. A name in declared but not in resolved is one the graph left to the
    // system.
    struct project {
        std::string name;
        std::vector<std::string> declared;  // the target's dependencies
        std::vector<std::string> resolved;  // those the graph made nodes of
    };
    struct row {
        std::string what;
        std::vector<project> projects;  // in build order
        // One list per project, in the same order as projects, with the names that project waits
        // for.
        std::vector<std::vector<std::string>> waits;
    };
    // Where waiting both ways would close a circle, the resolved edge stays and the other gives
    // way: a is resolved to b and waits for it, so b does not wait for a, though it declares it.
    // The longer circle works the same way: a waits for b and b for c, so c's wish for a is
    // dropped. Order in the list alone is no obstacle: tool waits for lib even when lib comes
    // later.
    const std::vector<row> rows = {
        {"resolved", {{"lib", {}, {}}, {"app", {"lib"}, {"lib"}}}, {{}, {"lib"}}},
        {"left to the system but built here", {{"lib", {}, {}}, {"tool", {"lib"}, {}}}, {{}, {"lib"}}},
        {"left to the system and built nowhere", {{"lib", {}, {}}, {"tool", {"lib", "z"}, {}}}, {{}, {"lib"}}},
        {"both ways, once", {{"lib", {}, {}}, {"app", {"lib", "lib"}, {"lib"}}}, {{}, {"lib"}}},
        {"a provider later in the order", {{"tool", {"lib"}, {}}, {"lib", {}, {}}}, {{"lib"}, {}}},
        {"a circle is not closed", {{"b", {"a"}, {}}, {"a", {"b"}, {"b"}}}, {{}, {"b"}}},
        {"nor a longer one", {{"c", {"a"}, {}}, {"b", {"c"}, {"c"}}, {"a", {"b"}, {"b"}}}, {{}, {"c"}, {"b"}}},
        {"its own name", {{"self", {"self"}, {}}}, {{}}},
    };
    for (const row& r : rows) {
        // The graph is filled by hand, with no manifests read: nodes are pushed straight in, in
        // the row's order. That order matters further down, where positions in the graph are used
        // as positions in r.projects.
        ze::pm::project_graph graph(ze::pm::workspace::at("/w"), {}, nullptr);
        for (const project& p : r.projects) {
            ze::pm::project_graph::node n;
            n.directory = "/w/" + p.name;
            ze::pm::target_descriptor target;
            target.name = p.name;
            for (const std::string& name : p.declared) target.dependencies.emplace_back(name);
            n.descriptor.targets.push_back(target);
            n.dependency_names = p.resolved;
            graph.nodes.push_back(n);
        }
        std::vector<std::vector<std::string>> waits;
        for (const auto& each : session::build_prerequisites(graph)) {
            waits.emplace_back();
            // The result gives each node the positions of the nodes it waits for. They are turned
            // into names, so that a failing row prints something readable.
            for (std::size_t p : each) waits.back().push_back(r.projects[p].name);
        }
        EXPECT_EQ(waits, r.waits) << r.what;
    }
}

}  // namespace
