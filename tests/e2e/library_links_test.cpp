// What a library of the workspace means to what links it: a program runs with the shared
// library it was linked against wherever it is started, a C program takes a static
// library together with what that library links, and a package depends on the package
// made for the library it was built against.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/native_packages.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/shell_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;
using strings = std::vector<std::string>;

// Runs the program with an environment that points it to no library directory.
run_result run_plainly(const fs::path& program) {
    run_options options;
    options.directory = "/";
    options.unset = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
    return run({program.string()}, options);
}

// A dpkg database in a fresh root, for installs with no forcing option.
fs::path fresh_root(const fs::path& root) {
    for (const char* directory : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) fs::create_directories(root / directory);
    write_file(root / "var/lib/dpkg/status", "");
    return root;
}

// A gcc toolchain for C, as docs/building.md shows it.
const char* c_toolchain = R"("toolchains": [{"schema": 6, "name": "gcc", "language": "c",
    "compiler_executable": "/usr/bin/gcc", "archiver_executable": "/usr/bin/ar", "archiver_options": ["rcs"],
    "linker_options": ["-fPIC", "-shared"], "object_build_options": ["-fPIC"]}])";

// zlib ported as the shared library "z" (libz.so, like the system's), and a program of
// the workspace that prints the version of the library it runs with.
class shared_library_named_like_the_systems : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(root / "package.json", R"({"schema": 6, "members": ["z", "zv"]})");
        write_file(root / "z/package.json", R"({"schema": 6, "target": {"name": "z", "type": "shared-library",
            "version": "1.3.1", "description": "Compression library ported", "sources": ["z.cpp"],
            "include_directories": ["include"]}})");
        write_file(root / "z/include/zversion.h", "#pragma once\nextern \"C\" const char* zlibVersion();\n");
        write_file(root / "z/z.cpp", "#include \"zversion.h\"\nextern \"C\" const char* zlibVersion() { return \"workspace\"; }\n");
        write_file(root / "zv/package.json", R"({"schema": 6, "target": {"name": "zv", "type": "executable",
            "version": "1.0.0", "description": "Prints the version of zlib", "sources": ["main.cpp"], "dependencies": ["z"]}})");
        write_file(root / "zv/main.cpp", "#include <zversion.h>\n#include <cstdio>\nint main() { std::puts(zlibVersion()); }\n");
    }

    run_result pelk(const strings& arguments) { return run_pelk(arguments, project_run(root)); }

    // Nothing of the file names the workspace: no run path leads back into it.
    void free_of_the_workspace(const fs::path& file) {
        const std::string bytes = read_file(file);
        EXPECT_EQ(bytes.find(root.string()), std::string::npos) << file;
        EXPECT_EQ(bytes.find("sysroot"), std::string::npos) << file;
    }

    temp_dir work;
    fs::path root = work.path() / "ws";
};

TEST_F(shared_library_named_like_the_systems, runs_from_the_build_directory_and_from_an_installed_prefix) {
    const run_result built = pelk({"build"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(run_plainly(root / ".pelk/build/zv/zv").out, "workspace\n");

    const fs::path prefix = work.path() / "prefix";
    const run_result installed = pelk({"install", "--prefix", prefix.string()});
    ASSERT_EQ(installed.status, 0) << installed.err;
    for (const char* file : {"bin/zv", "lib/libz.so"}) free_of_the_workspace(prefix / file);
    // The prefix stands alone: moved, and with the workspace gone.
    const fs::path moved = work.path() / "moved";
    fs::rename(prefix, moved);
    fs::remove_all(root);
    EXPECT_EQ(run_plainly(moved / "bin/zv").out, "workspace\n");
}

TEST_F(shared_library_named_like_the_systems, runs_from_installed_deb_packages) {
    PELK_REQUIRE_PEER(ze::test::have_program("dpkg"), "dpkg");
    PELK_REQUIRE(::geteuid() == 0, "root");
    const run_result packed = pelk({"pack", "--package-manager", "deb"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const fs::path library = root / ".pelk/packages/z_1.3.1_amd64.deb";
    const fs::path program = root / ".pelk/packages/zv_1.0.0_amd64.deb";
    EXPECT_EQ(run({"dpkg-deb", "-f", program.string(), "Depends"}).out, "z\n");
    if (ze::test::have_program("lintian")) {
        // "z" is no name Debian gives a package; the rest is what every package of pelk's accepts.
        for (const fs::path& file : {library, program}) {
            EXPECT_EQ(ze::test::lintian_unexpected(file, {"bad-package-name", "bad-provided-package-name",
                                                          "missing-dependency-on-libc", "unstripped-binary-or-object"}),
                      strings{})
                << file;
        }
    }

    const fs::path target = fresh_root(work.path() / "root");
    const run_result installed =
        run({"dpkg", "--root", target.string(), "--install", library.string(), program.string()});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    for (const char* file : {"usr/local/bin/zv", "usr/local/lib/libz.so"}) free_of_the_workspace(target / file);
    fs::remove_all(root);
    EXPECT_EQ(run_plainly(target / "usr/local/bin/zv").out, "workspace\n");
}

TEST_F(shared_library_named_like_the_systems, runs_from_an_installed_rpm_package) {
    PELK_REQUIRE_PEER(ze::test::have_program("rpmbuild"), "rpm");
    PELK_REQUIRE(::geteuid() == 0, "root");
    const fs::path target = work.path() / "root";
    fs::create_directories(target);
    const run_result installed =
        pelk({"install", "--root", target.string(), "--prefix", "/usr", "--package-manager", "rpm"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    if (ze::test::have_program("rpmlint")) {
        // Neither a run path outside the system's directories nor a library without a name.
        const run_result checked = run({"rpmlint", (root / ".pelk/packages/z-1.3.1-1.x86_64.rpm").string(),
                                        (root / ".pelk/packages/zv-1.0.0-1.x86_64.rpm").string()});
        for (const char* tag : {"binary-or-shlib-defines-rpath", "no-soname"}) {
            EXPECT_EQ(checked.out.find(tag), std::string::npos) << checked.out;
        }
    }
    for (const char* file : {"usr/bin/zv", "usr/lib/libz.so"}) free_of_the_workspace(target / file);
    fs::remove_all(root);
    EXPECT_EQ(run_plainly(target / "usr/bin/zv").out, "workspace\n");
}

// libpng's case in C: a static library that calls pow() declares the math library, and a
// C program takes it, under a link editor that drops a library nothing before it needs.
TEST(library_links, a_c_program_links_a_static_library_that_needs_the_math_library) {
    PELK_REQUIRE_PEER(ze::test::have_program("gcc") && ze::test::have_program("pkg-config"), "gcc and pkg-config");
    temp_dir work;
    const fs::path root = work.path() / "ws";
    write_file(root / "package.json", R"({"schema": 6, "members": ["png", "size"]})");
    write_file(root / "png/package.json", std::string(R"({"schema": 6, "target": {"name": "png", "type": "static-library",
        "language": "c", "toolchain": "gcc", "sources": ["png.c"], "include_directories": ["include"],
        "link_libraries": ["m"]}, )") + c_toolchain + "}");
    write_file(root / "png/include/pngpow.h", "double png_gamma(double base, double exponent);\n");
    write_file(root / "png/png.c", "#include <math.h>\n#include \"pngpow.h\"\n"
                                   "double png_gamma(double base, double exponent) { return pow(base, exponent); }\n");
    write_file(root / "size/size.c", "#include <stdio.h>\n#include <pngpow.h>\n"
                                     "int main(int argc, char** argv) { (void)argv; printf(\"%g\\n\", png_gamma(argc + 1, 10)); return 0; }\n");
    // The program declares the math library too, ahead of the library that needs it.
    for (const std::string own : {"", R"("link_libraries": ["m"], "options": ["-Wl,--as-needed"], )"}) {
        SCOPED_TRACE(own);
        write_file(root / "size/package.json", R"({"schema": 6, "target": {"name": "size", "type": "executable",
            "language": "c", "toolchain": "gcc", "sources": ["size.c"], )" + own + R"("dependencies": ["png"]}, )" +
                                                   c_toolchain + "}");
        const run_result built = run_pelk({"build"}, project_run(root));
        ASSERT_EQ(built.status, 0) << built.err;
        EXPECT_EQ(run_plainly(root / ".pelk/build/size/size").out, "1024\n");
    }

    // The installed pkg-config file is all that a plain link outside pelk needs.
    const fs::path prefix = work.path() / "prefix";
    const run_result installed = run_pelk({"install", "--prefix", prefix.string()}, project_run(root / "png"));
    ASSERT_EQ(installed.status, 0) << installed.err;
    run_options options;
    options.directory = root / "size";
    options.set = {{"PKG_CONFIG_PATH", (prefix / "lib/pkgconfig").string()}};
    const run_result linked =
        run({"sh", "-c", "gcc -Wl,--as-needed -o size size.c $(pkg-config --cflags --libs png)"}, options);
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(run_plainly(root / "size/size").out, "1024\n");
}

// libpng built against a zlib fetched from git: its package depends on the zlib package
// pelk makes of that repository, not on the system's package that owns a zlib.pc, and
// plain dpkg installs the two into a fresh root.
TEST(library_links, a_package_depends_on_the_package_of_the_library_fetched_for_it) {
    PELK_REQUIRE_PEER(ze::test::have_program("git") && ze::test::have_program("dpkg"), "git and dpkg");
    PELK_REQUIRE(::geteuid() == 0, "root");
    temp_dir work;
    const fs::path zlib = work.path() / "zlib";
    write_file(zlib / "package.json", R"({"schema": 6, "target": {"name": "zlib", "type": "shared-library",
        "version": "1.3.1", "description": "Compression library", "sources": ["zlib.cpp"],
        "include_directories": ["include"]}})");
    write_file(zlib / "include/zlibver.h", "#pragma once\nextern \"C\" const char* zlibVersion();\n");
    write_file(zlib / "zlib.cpp", "#include \"zlibver.h\"\nextern \"C\" const char* zlibVersion() { return \"1.3.1\"; }\n");
    run_options in_zlib;
    in_zlib.directory = zlib;
    const std::string git = "git -c init.defaultBranch=main -c user.name=t -c user.email=t@t ";
    const run_result committed = run({"sh", "-c", git + "init -q && " + git + "add -A && " + git + "commit -q -m zlib"}, in_zlib);
    ASSERT_EQ(committed.status, 0) << committed.err;

    const fs::path libpng = work.path() / "libpng";
    write_file(libpng / "package.json", R"({"schema": 6, "target": {"name": "libpng", "type": "static-library",
        "version": "1.6.43", "description": "PNG library", "sources": ["png.cpp"], "include_directories": ["include"],
        "link_libraries": ["m"], "dependencies": [{"name": "zlib", "constraint": ">= 1.2", "repository": ")" +
                                            zlib.string() + R"("}]}})");
    write_file(libpng / "include/pngzlib.h", "const char* png_zlib();\n");
    write_file(libpng / "png.cpp", "#include <zlibver.h>\n#include \"pngzlib.h\"\nconst char* png_zlib() { return zlibVersion(); }\n");

    const run_result packed = run_pelk({"pack", "--package-manager", "deb"}, project_run(libpng));
    ASSERT_EQ(packed.status, 0) << packed.err;
    const fs::path png_deb = libpng / ".pelk/packages/libpng_1.6.43_amd64.deb";
    EXPECT_EQ(run({"dpkg-deb", "-f", png_deb.string(), "Depends"}).out, "zlib (>= 1.2)\n");
    const run_result zlib_packed = run_pelk({"pack", "--package-manager", "deb"}, project_run(zlib));
    ASSERT_EQ(zlib_packed.status, 0) << zlib_packed.err;

    const fs::path target = fresh_root(work.path() / "root");
    const run_result installed = run({"dpkg", "--root", target.string(), "--install",
                                      (zlib / ".pelk/packages/zlib_1.3.1_amd64.deb").string(), png_deb.string()});
    EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ(run({"dpkg-query", "--admindir", (target / "var/lib/dpkg").string(), "-W", "-f",
                   "${Package} ${db:Status-Status}\n"})
                  .out,
              "libpng installed\nzlib installed\n");
}

}  // namespace
