// Workspace builds that stay put: a build after a build changes nothing, whichever
// directory it starts in, however the sources are laid out, and beside another pelk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/directory_tree.hpp"
#include "tests/support/require_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;
using ze::test::stamped_tree_of;
using strings = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a build that had nothing to do must not have said.
void expect_nothing_done(const run_result& result) {
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char* word : {"Compiling", "Linking", "Archiving", "Installing", "Removing"}) {
        EXPECT_FALSE(has(result.err, word)) << word << " in:\n" << result.err;
    }
}

std::size_t files_below(const fs::path& directory) {
    std::size_t count = 0;
    for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) count += it->is_regular_file() ? 1 : 0;
    return count;
}

// A library with the tests project that `project create --tests` makes: the tests
// depend on the library, so the library stays in the sysroot between runs.
TEST(workspace_builds, a_library_tested_twice_does_nothing_the_second_time) {
    temp_dir work;
    ASSERT_EQ(run_pelk({"project", "create", "mylib", "--type", "static-library", "--tests"}, project_run(work.path()))
                  .status,
              0);
    const fs::path library = work.path() / "mylib";
    auto first = run_pelk({"test"}, project_run(library));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(has(first.err, "Installing mylib into")) << first.err;
    EXPECT_FALSE(has(first.err, "Removing")) << first.err;
    auto second = run_pelk({"test"}, project_run(library));
    expect_nothing_done(second);
    EXPECT_TRUE(has(second.err, "1 of 1 tests projects passed")) << second.err;
    // Nor does a build of the library alone take it out of the sysroot.
    expect_nothing_done(run_pelk({"build"}, project_run(library)));
    expect_nothing_done(run_pelk({"test"}, project_run(library)));
}

std::string library_manifest(const std::string& name, const std::string& members = "") {
    return R"({"schema": 6, "target": {"name": ")" + name + R"(", "type": "static-library", "sources": [")" + name +
           R"(.cpp"], "include_directories": ["."]})" + members + "}\n";
}

void write_library(const fs::path& directory, const std::string& name, const std::string& members = "") {
    write_file(directory / (name + ".h"), "#pragma once\nint " + name + "();\n");
    write_file(directory / (name + ".cpp"), "#include \"" + name + ".h\"\nint " + name + "() { return 7; }\n");
    write_file(directory / "package.json", library_manifest(name, members));
}

void write_program(const fs::path& directory, const std::string& name, const std::string& library) {
    write_file(directory / "main.cpp",
               "#include <" + library + ".h>\nint main() { return " + library + "() == 7 ? 0 : 1; }\n");
    write_file(directory / "package.json", R"({"schema": 6, "target": {"name": ")" + name +
                                               R"(", "type": "executable", "sources": ["main.cpp"], "dependencies": [")" +
                                               library + R"("]}})" + "\n");
}

// A library whose headers sit at its root (include_directories "."), as many small
// libraries are laid out, at the root of its workspace: staging leaves the workspace
// state directory out, so the sysroot does not grow; and a member built alone keeps the
// packages the other members need.
TEST(workspace_builds, root_laid_out_libraries_and_member_builds_keep_the_sysroot) {
    temp_dir work;
    const fs::path& root = work.path();
    write_library(root, "flat", R"(, "members": ["app", "tool", "other"])");
    write_program(root / "app", "app", "flat");
    write_library(root / "other", "other");
    write_program(root / "tool", "tool", "other");

    auto first = run_pelk({"build"}, project_run(root));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(has(first.err, "Installing flat into")) << first.err;
    EXPECT_TRUE(fs::exists(root / ".pelk/sysroot/usr/include/flat/flat.h"));
    EXPECT_FALSE(fs::exists(root / ".pelk/sysroot/usr/include/flat/.pelk"));
    const std::size_t sysroot_files = files_below(root / ".pelk/sysroot");
    const auto built = stamped_tree_of(root / ".pelk");

    auto second = run_pelk({"build"}, project_run(root));
    expect_nothing_done(second);
    EXPECT_EQ(files_below(root / ".pelk/sysroot"), sysroot_files);
    // A no-op build writes nothing under .pelk at all.
    EXPECT_EQ(stamped_tree_of(root / ".pelk"), built);

    // Building one member prunes nothing the others need.
    expect_nothing_done(run_pelk({"build"}, project_run(root / "tool")));
    EXPECT_TRUE(fs::exists(root / ".pelk/sysroot/usr/include/flat/flat.h"));
    expect_nothing_done(run_pelk({"build"}, project_run(root)));
    EXPECT_EQ(stamped_tree_of(root / ".pelk"), built);

    // A built workspace mounted read-only builds as long as nothing changed.
    PELK_REQUIRE(run({"unshare", "-m", "true"}).status == 0, "mount namespaces");
    auto read_only = run({"unshare", "-m", "sh", "-c",
                          "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && cd \"$1\" && \"$2\" build",
                          "sh", root.string(), (prefix() / "bin" / "pelk").string()},
                         project_run(root));
    expect_nothing_done(read_only);
}

// The workspace root is itself the library its member program uses (a library with its
// test program beside it): the member builds, packs and installs on its own, named from the
// root or from its own directory, and no other member is built with it.
TEST(workspace_builds, a_member_of_the_root_library_builds_packs_and_installs_on_its_own) {
    temp_dir work;
    const fs::path root = work.path() / "lib";
    write_library(root, "lib", R"(, "members": ["app", "unfinished"])");
    write_program(root / "app", "app", "lib");
    // A member in the middle of its work, which a build of app never compiles.
    write_program(root / "unfinished", "unfinished", "lib");
    write_file(root / "unfinished/main.cpp", "int main() { return }\n");

    const run_result named = run_pelk({"build", "app"}, project_run(root));
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_FALSE(has(named.err, "cycle")) << named.err;
    EXPECT_FALSE(has(named.err, "unfinished")) << named.err;
    EXPECT_EQ(run({(root / ".pelk/build/app/app").string()}).status, 0);
    expect_nothing_done(run_pelk({"build"}, project_run(root / "app")));

    for (const fs::path& from : {root, root / "app"}) {
        SCOPED_TRACE(from.string());
        const strings directory = from == root ? strings{"app"} : strings{};
        strings pack{"pack"};
        pack.insert(pack.end(), directory.begin(), directory.end());
        pack.insert(pack.end(), {"--package-manager", "archive"});
        const run_result packed = run_pelk(pack, project_run(from));
        EXPECT_EQ(packed.status, 0) << packed.err;
        EXPECT_TRUE(has(packed.err, "Packed ")) << packed.err;
        EXPECT_FALSE(has(packed.err, "unfinished")) << packed.err;

        const fs::path target = work.path() / ("root-" + from.filename().string());
        strings install{"install"};
        install.insert(install.end(), directory.begin(), directory.end());
        install.insert(install.end(), {"--root", target.string(), "--package-manager", "archive"});
        const run_result installed = run_pelk(install, project_run(from));
        EXPECT_EQ(installed.status, 0) << installed.err;
        EXPECT_TRUE(fs::exists(target / "usr/local/bin/app")) << installed.err;
    }

    // Run in its directory with the library edited, the member builds both again.
    write_file(root / "lib.cpp", "#include \"lib.h\"\nint lib() { return 6 + 1; }\n");
    const run_result again = run_pelk({"build"}, project_run(root / "app"));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(has(again.err, "Compiling")) << again.err;
    EXPECT_FALSE(has(again.err, "unfinished")) << again.err;
}

// A git repository that is a workspace: its root builds the library "big" from 40
// sources, its member "tool" is one source that uses the library, and its root declares
// hooks. A project that depends on big fetches it and builds it with its members.
class fetched_workspace : public testing::Test {
protected:
    void SetUp() override {
        const fs::path repository = work.path() / "big";
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            // Small sources: forty compiles and an archive keep the library well behind
            // the consumer's one compile, which links only once the library is in place.
            write_file(repository / "src" / ("part" + n + ".cpp"),
                       "#include <big/big.h>\nint part" + n + "() { return " + n + "; }\n");
        }
        write_file(repository / "include/big/big.h", "#pragma once\nint big();\n");
        std::string sum = "#include <big/big.h>\n";
        for (int i = 0; i < 40; ++i) sum += "int part" + std::to_string(i) + "();\n";
        sum += "int big() { return part7() + part0() + 35; }\n";
        write_file(repository / "big.cpp", sum);
        write_file(repository / "package.json",
                   R"({"schema": 6, "target": {"name": "big", "type": "static-library", "sources": ["big.cpp", "src/*.cpp"], )"
                   R"("include_directories": ["include"]}, "members": ["tool"], )"
                   R"("tasks": {"pre_build": "touch generated.h", "post_build": "true", "lint": "true"}})"
                   "\n");
        write_program(repository / "tool", "tool", "big");
        write_file(repository / "tool/main.cpp", "#include <big/big.h>\nint main() { return big() == 42 ? 0 : 1; }\n");
        ASSERT_EQ(git(repository, "init -q && git add -A && git commit -q -m big"), 0);
        bare = work.path() / "big.git";
        ASSERT_EQ(git(work.path(), "clone -q --bare big " + bare.string()), 0);
    }

    static int git(const fs::path& directory, const std::string& arguments) {
        run_options options;
        options.directory = directory;
        options.set = {{"GIT_AUTHOR_NAME", "Ann"}, {"GIT_AUTHOR_EMAIL", "ann@example.org"},
                       {"GIT_COMMITTER_NAME", "Ann"}, {"GIT_COMMITTER_EMAIL", "ann@example.org"}};
        const run_result result = run({"sh", "-c", "git -c init.defaultBranch=main " + arguments}, options);
        EXPECT_EQ(result.status, 0) << arguments << "\n" << result.err;
        return result.status;
    }

    // A program depending on big through git, in a directory of its own.
    fs::path consumer(const std::string& name) const {
        const fs::path directory = work.path() / name;
        write_file(directory / "main.cpp", "#include <big/big.h>\nint main() { return big() == 42 ? 0 : 1; }\n");
        write_file(directory / "package.json",
                   R"({"schema": 6, "target": {"name": ")" + name + R"(", "type": "executable", "sources": ["main.cpp"], )"
                   R"("dependencies": [{"name": "big", "repository": ")" + bare.string() + R"(", "revision": "main"}]}})" "\n");
        return directory;
    }

    temp_dir work;
    fs::path bare;
};

// The consumer builds the project that builds its dependency's name, and nothing else of
// the fetched workspace (its member tool is no dependency of anyone here): every clean
// build succeeds the first time.
TEST_F(fetched_workspace, builds_on_the_first_clean_build) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const fs::path app = consumer("app" + std::to_string(attempt));
        ASSERT_EQ(run_pelk({"fetch"}, project_run(app)).status, 0);
        const run_result built = run_pelk({"build", "--jobs", "8"}, project_run(app));
        ASSERT_EQ(built.status, 0) << built.err;
        EXPECT_FALSE(has(built.err, "Failed")) << built.err;
        EXPECT_FALSE(fs::exists(app / ".pelk/build/tool")) << built.err;
        EXPECT_EQ(run({(app / ".pelk/build" / app.filename() / app.filename()).string()}).status, 0);
    }
}

// The hooks of a fetched project don't run, and the build says so once, naming them.
TEST_F(fetched_workspace, a_fetched_projects_hooks_are_named_as_not_run) {
    const fs::path app = consumer("app");
    ASSERT_EQ(run_pelk({"fetch"}, project_run(app)).status, 0);
    const run_result built = run_pelk({"build"}, project_run(app));
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string warning = "warning: big in " + (app / ".pelk/sources/big").string() +
                                " is fetched, so its hooks pre_build and post_build do not run: files they would "
                                "generate must be committed to its repository";
    const auto first = built.err.find(warning);
    EXPECT_NE(first, std::string::npos) << built.err;
    EXPECT_EQ(built.err.find(warning, first + 1), std::string::npos) << built.err;
    EXPECT_FALSE(fs::exists(app / ".pelk/sources/big/generated.h"));
    // A test stage builds more than once; it still says so once.
    const run_result tested = run_pelk({"test", "--force"}, project_run(app));
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_NE(tested.err.find(warning), std::string::npos) << tested.err;
    EXPECT_EQ(tested.err.find(warning), tested.err.rfind(warning)) << tested.err;
}

// Sources listed through "..": every object lands in its own target's objects
// directory, whatever the depth, and two targets over one file keep two objects.
TEST(workspace_builds, objects_of_sources_above_the_project_stay_in_its_build_tree) {
    temp_dir work;
    const fs::path& root = work.path();
    write_file(root / "package.json", R"({"schema": 6, "members": ["a/b", "c/d/e/f", "static", "shared"]})" "\n");
    write_file(root / "x.cpp", "int x() { return 1; }\n");
    write_file(root / "lib.cpp", "int lib() { return 2; }\n");
    write_file(root / "a/b/main.cpp", "int x();\nint main() { return x() - 1; }\n");
    write_file(root / "a/b/package.json",
               R"({"schema": 6, "target": {"name": "two", "type": "executable", "sources": ["main.cpp", "../../x.cpp"]}})");
    write_file(root / "c/d/e/f/main.cpp", "int x();\nint main() { return x() - 1; }\n");
    write_file(root / "c/d/e/f/package.json",
               R"({"schema": 6, "target": {"name": "four", "type": "executable", "sources": ["main.cpp", "../../../../x.cpp"]}})");
    write_file(root / "static/package.json",
               R"({"schema": 6, "target": {"name": "lib_static", "type": "static-library", "sources": ["../lib.cpp"]}})");
    write_file(root / "shared/package.json",
               R"({"schema": 6, "target": {"name": "lib_shared", "type": "shared-library", "sources": ["../lib.cpp"]}})");
    const auto sources = stamped_tree_of(root);

    auto first = run_pelk({"build"}, project_run(root));
    ASSERT_EQ(first.status, 0) << first.err;
    // Nothing but .pelk and compile_commands.json was written in the source tree.
    fs::remove(root / "compile_commands.json");
    EXPECT_EQ(stamped_tree_of(root, {".pelk"}), sources);
    EXPECT_FALSE(fs::exists(root / ".pelk/build/x.cpp.o"));
    for (const char* object : {".pelk/build/two/objects/__/__/x.cpp.o", ".pelk/build/four/objects/__/__/__/__/x.cpp.o",
                               ".pelk/build/lib_static/objects/__/lib.cpp.o", ".pelk/build/lib_shared/objects/__/lib.cpp.o"}) {
        EXPECT_TRUE(fs::exists(root / object)) << object;
    }
    expect_nothing_done(run_pelk({"build"}, project_run(root)));
}

// Two commands started together in one workspace: the second waits for the first, both
// succeed, and what they built stays built.
TEST(workspace_builds, commands_started_together_take_turns) {
    temp_dir work;
    ASSERT_EQ(run_pelk({"project", "create", "mylib", "--type", "static-library", "--tests"}, project_run(work.path()))
                  .status,
              0);
    const fs::path library = work.path() / "mylib";
    auto both = run({"sh", "-c",
                     "\"$1\" build > build.log 2>&1 & \"$1\" test > test.log 2>&1; t=$?; wait $!; echo $? $t", "sh",
                     (prefix() / "bin" / "pelk").string()},
                    project_run(library));
    const std::string build_log = read_file(library / "build.log");
    const std::string test_log = read_file(library / "test.log");
    EXPECT_EQ(both.out, "0 0\n") << build_log << "\n" << test_log;
    EXPECT_TRUE(has(test_log, "1 of 1 tests projects passed")) << test_log;
    expect_nothing_done(run_pelk({"build"}, project_run(library)));
    expect_nothing_done(run_pelk({"test"}, project_run(library)));
}

}  // namespace
