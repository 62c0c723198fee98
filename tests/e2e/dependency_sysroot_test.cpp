// What fetched dependencies put into the workspace sysroot is theirs alone: a program
// named like a system program never runs in its place in the user's hooks, tasks and
// tests, a library never loads into a program that is not the workspace's own, and a name
// the workspace fetches for one project is never the system's for another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/require_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

void git_commit(const fs::path& directory) {
    run_options options;
    options.directory = directory;
    const auto result = run({"sh", "-c",
                             "git -c init.defaultBranch=main init -q && git add -A && "
                             "git -c user.name=t -c user.email=t@t commit -q -m one"},
                            options);
    ASSERT_EQ(result.status, 0) << result.err;
}

std::string fetched(const std::string& name, const fs::path& repository) {
    return R"({"name": ")" + name + R"(", "repository": ")" + repository.string() + R"(", "revision": "main"})";
}

// The repositories: sed, an executable that says it is the dependency's; pelkdemo, a
// shared library built as libpelkdemo.so whose constructor leaves a mark; helper, a
// library that depends on both. Outside them, a program of the system's own that finds
// its own libpelkdemo.so by its run path (which LD_LIBRARY_PATH goes before) and prints
// what that library says.
class dependency_sysroot : public ::testing::Test {
protected:
    void SetUp() override {
        PELK_REQUIRE_PEER(run({"git", "--version"}).status == 0, "git");
        write_file(work.path() / "sed/main.cpp", "#include <cstdio>\nint main() { std::puts(\"dependency's sed\"); }\n");
        write_file(work.path() / "sed/package.json", R"({"schema": 6, "target": {"name": "sed", "type": "executable",
            "version": "1.0.0", "sources": ["main.cpp"]}})");
        git_commit(work.path() / "sed");

        write_file(work.path() / "pelkdemo/demo.cpp",
                   "#include <cstdio>\n"
                   "__attribute__((constructor)) static void mark() {\n"
                   "  if (FILE* f = std::fopen(\"" + mark.string() + "\", \"a\")) { std::fputs(\"loaded\\n\", f); std::fclose(f); }\n"
                   "}\n"
                   "extern \"C\" const char* pelkdemo_says() { return \"dependency's library\"; }\n");
        write_file(work.path() / "pelkdemo/package.json", R"({"schema": 6,
            "target": {"name": "pelkdemo", "type": "shared-library", "version": "1.0.0", "sources": ["demo.cpp"]}})");
        git_commit(work.path() / "pelkdemo");

        write_file(work.path() / "helper/include/helper.hpp", "#pragma once\ninline int helper() { return 0; }\n");
        write_file(work.path() / "helper/package.json",
                   R"({"schema": 6, "target": {"name": "helper", "type": "header-library", "version": "1.0.0",
            "include_directories": ["include"], "dependencies": [)" +
                       fetched("sed", work.path() / "sed") + ", " + fetched("pelkdemo", work.path() / "pelkdemo") +
                       "]}}");
        git_commit(work.path() / "helper");

        const fs::path system = work.path() / "system";
        write_file(system / "demo.cpp", "extern \"C\" const char* pelkdemo_says() { return \"system's library\"; }\n");
        write_file(system / "show.cpp", "#include <cstdio>\nextern \"C\" const char* pelkdemo_says();\n"
                                        "int main() { std::puts(pelkdemo_says()); }\n");
        run_options in_system;
        in_system.directory = system;
        const auto built = run({"sh", "-c",
                                "g++ -fPIC -shared -o libpelkdemo.so demo.cpp && "
                                "g++ -o show show.cpp -Wl,--enable-new-dtags,-rpath," + system.string() +
                                    " -L. -lpelkdemo"},
                               in_system);
        ASSERT_EQ(built.status, 0) << built.err;
        show = system / "show";
        ASSERT_EQ(run({show.string()}).out, "system's library\n");
    }

    temp_dir work;
    const fs::path mark = work.path() / "loaded";
    fs::path show;
};

// Every way the user's code runs: the pre_build hook, `pelk run` and the test program.
// Each runs sed and the system's program by their names; the dependency's sed is still
// there by its path in the sysroot.
TEST_F(dependency_sysroot, its_program_and_library_never_stand_in_for_the_systems) {
    const fs::path root = work.path() / "app";
    const std::string uses = "echo x | sed s/x/y/; " + show.string();
    write_file(root / "main.cpp", "#include <helper.hpp>\nint main() { return helper(); }\n");
    write_file(root / "package.json",
               R"({"schema": 6, "tests": ["tests"], "target": {"name": "app", "type": "executable",
        "version": "1.0.0", "sources": ["main.cpp"], "dependencies": [)" +
                   fetched("helper", work.path() / "helper") + R"(]},
        "tasks": {"pre_build": "()" + uses + R"() > hook.txt", "lint": ")" + uses +
                   R"(; \"$PELK_SYSROOT/usr/bin/sed\""}})");
    write_file(root / "tests/main.cpp", "#include <cstdlib>\nint main() { return std::system(\"(" + uses +
                                            ") > test.txt\"); }\n");
    write_file(root / "tests/package.json", R"({"schema": 6, "target": {"name": "app-tests", "type": "executable",
        "version": "1.0.0", "sources": ["main.cpp"]}})");

    const run_result built = run_pelk({"build"}, project_run(root));
    ASSERT_EQ(built.status, 0) << built.err;
    const fs::path sysroot = root / ".pelk/sysroot";
    ASSERT_TRUE(fs::exists(sysroot / "usr/bin/sed"));
    ASSERT_TRUE(fs::exists(sysroot / "usr/lib/libpelkdemo.so"));
    EXPECT_NE(built.err.find("The dependency sed installs the program sed, and the system has one of that name"),
              std::string::npos)
        << built.err;
    // The hook ran with the sysroot there from an earlier build.
    ASSERT_EQ(run_pelk({"build"}, project_run(root)).status, 0);
    EXPECT_EQ(read_file(root / "hook.txt"), "y\nsystem's library\n");

    const run_result linted = run_pelk({"run", "lint"}, project_run(root));
    EXPECT_EQ(linted.status, 0) << linted.err;
    EXPECT_EQ(linted.out, "y\nsystem's library\ndependency's sed\n");

    const run_result tested = run_pelk({"test"}, project_run(root));
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(read_file(root / "tests/test.txt"), "y\nsystem's library\n");

    EXPECT_FALSE(fs::exists(mark)) << read_file(mark);
}

// Member a takes zlib through the fetched helper, which fetches a library of that name;
// member b takes zlib from the system. The build stops naming the name, both sources and
// who asked, and b never compiles against the fetched zlib.
TEST_F(dependency_sysroot, a_name_fetched_for_one_project_is_never_the_systems_for_another) {
    write_file(work.path() / "zlib/include/zlib.h", "#error the fetched zlib\n");
    write_file(work.path() / "zlib/package.json", R"({"schema": 6, "target": {"name": "zlib",
        "type": "header-library", "version": "9.9.9", "include_directories": ["include"]}})");
    git_commit(work.path() / "zlib");
    write_file(work.path() / "helper2/package.json",
               R"({"schema": 6, "target": {"name": "helper", "type": "header-library", "version": "1.0.0",
        "dependencies": [)" + fetched("zlib", work.path() / "zlib") + "]}}");
    git_commit(work.path() / "helper2");

    const fs::path root = work.path() / "w";
    write_file(root / "package.json", R"({"schema": 6, "members": ["a", "b"]})");
    write_file(root / "a/main.cpp", "int main() { return 0; }\n");
    write_file(root / "a/package.json", R"({"schema": 6, "target": {"name": "a", "type": "executable",
        "version": "1.0.0", "sources": ["main.cpp"], "dependencies": [)" +
                                            fetched("helper", work.path() / "helper2") + "]}}");
    write_file(root / "b/main.cpp", "#include <zlib.h>\nint main() { return 0; }\n");
    write_file(root / "b/package.json", R"({"schema": 6, "target": {"name": "b", "type": "executable",
        "version": "1.0.0", "sources": ["main.cpp"], "dependencies": ["zlib"]}})");

    for (const char* command : {"fetch", "build"}) {
        SCOPED_TRACE(command);
        const run_result result = run_pelk({command}, project_run(root));
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("zlib comes from two sources: " + (root / ".pelk/sources/zlib").string() +
                                  " for helper, and the system's package (found by pkg-config) for b"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("the fetched zlib"), std::string::npos) << result.err;
    }
}

// A package's dependencies on the system's libraries are those of the system's packages,
// whatever an earlier build left in the workspace sysroot under the same name.
TEST(dependency_sysroot_pack, a_system_library_is_the_systems_whatever_the_sysroot_holds) {
    PELK_REQUIRE_PEER(run({"dpkg-query", "--show", "zlib1g"}).status == 0, "dpkg");
    PELK_REQUIRE(::geteuid() == 0, "root");
    temp_dir work;
    const fs::path root = work.path() / "app";
    write_file(root / "main.cpp", "#include <zlib.h>\nint main() { return zlibVersion()[0] == 0; }\n");
    write_file(root / "package.json", R"({"schema": 6, "target": {"name": "zapp", "type": "executable",
        "version": "1.0.0", "sources": ["main.cpp"], "dependencies": ["zlib"]}})");
    ASSERT_EQ(run_pelk({"build"}, project_run(root)).status, 0);
    // What a fetched zlib of an earlier build installed.
    const fs::path sysroot = root / ".pelk/sysroot";
    write_file(sysroot / "usr/lib/pkgconfig/zlib.pc",
               "Name: zlib\nDescription: d\nVersion: 9.9.9\nLibs: -L${pcfiledir}/.. -lz\n");
    const run_result copied = run({"sh", "-c", "g++ -fPIC -shared -o '" + (sysroot / "usr/lib/libz.so").string() +
                                                   "' -x c++ - <<'E'\nint stale;\nE"});
    ASSERT_EQ(copied.status, 0) << copied.err;

    const run_result packed = run_pelk({"pack", "--package-manager", "deb"}, project_run(root));
    ASSERT_EQ(packed.status, 0) << packed.err;
    const fs::path file = root / ".pelk/packages/zapp_1.0.0_amd64.deb";
    const std::string zlib = run({"dpkg-query", "--show", "--showformat", "${Version}", "zlib1g"}).out;
    EXPECT_EQ(run({"dpkg-deb", "-f", file.string(), "Depends"}).out, "zlib1g (>= " + zlib + ")\n");
}

}  // namespace
