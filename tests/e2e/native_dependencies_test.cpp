// What an install leaves must start and must say what went wrong: a member's install
// brings the workspace's shared library it runs with, the archive format keeps what its
// packages depend on, a package tool's warnings reach the user, and a runtime package
// depends on the system's runtime package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/native_packages.hpp"
#include "tests/support/program_root.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/shell_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;
using strings = std::vector<std::string>;

bool has_tool(const std::string& program) { return ze::test::have_program(program); }

bool err_says(const run_result& result, const std::string& text) { return result.err.find(text) != std::string::npos; }

// Makes the directory a git repository of one commit holding all it has; its status.
int committed(const fs::path& directory) {
    const std::string git = "git -c init.defaultBranch=main -c user.name=t -c user.email=t@t ";
    run_options in;
    in.directory = directory;
    return run({"sh", "-c", git + "init -q && " + git + "add -A && " + git + "commit -q -m first"}, in).status;
}

// A workspace whose program "app" links its shared library "lib".
class member_install : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(root / "package.json", R"({"schema": 6, "members": ["lib", "app"]})");
        write_file(root / "lib/package.json", R"({"schema": 6, "target": {"name": "lib", "type": "shared-library",
            "version": "1.0.0", "sources": ["lib.cpp"], "include_directories": ["include"]}})");
        write_file(root / "lib/include/greet.h", "#pragma once\nconst char* greeting();\n");
        write_file(root / "lib/lib.cpp", "#include \"greet.h\"\nconst char* greeting() { return \"from lib\"; }\n");
        write_file(root / "app/package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable",
            "version": "1.0.0", "sources": ["main.cpp"], "dependencies": ["lib"]}})");
        write_file(root / "app/main.cpp", "#include <greet.h>\n#include <cstdio>\nint main() { std::puts(greeting()); }\n");
    }

    temp_dir work;
    fs::path root = work.path() / "ws";
    fs::path prefix = work.path() / "prefix";
};

TEST_F(member_install, brings_the_shared_library_it_runs_with_and_keeps_it_while_needed) {
    const run_result installed = run_pelk({"install", "--prefix", prefix.string()}, project_run(root / "app"));
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_TRUE(err_says(installed, "app needs lib, which this workspace builds: installing it too")) << installed.err;
    run_options plainly;
    plainly.directory = "/";
    plainly.unset = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
    const run_result ran = run({(prefix / "bin/app").string()}, plainly);
    EXPECT_EQ(ran.out, "from lib\n") << ran.err;

    // Removing the library by name finds the archive install under the prefix, whatever
    // the distribution's own format, and keeps it while app needs it.
    run_options elsewhere = project_run(work.path());
    const run_result refused = run_pelk({"uninstall", "--prefix", prefix.string(), "lib"}, elsewhere);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(err_says(refused, "Can't uninstall lib: app in " + prefix.string() +
                                  " depends on it. Uninstall that first, or pass --force to remove lib all the same"))
        << refused.err;
    EXPECT_TRUE(fs::exists(prefix / "lib/liblib.so"));
    const run_result forced = run_pelk({"uninstall", "--prefix", prefix.string(), "--force", "lib"}, elsewhere);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(err_says(forced, "Uninstalling lib although app in " + prefix.string() + " depends on it (--force)"))
        << forced.err;
    EXPECT_FALSE(fs::exists(prefix / "lib/liblib.so"));

    // The workspace's own uninstall removes what depends on the library first.
    ASSERT_EQ(run_pelk({"install", "--prefix", prefix.string()}, project_run(root)).status, 0);
    const run_result removed = run_pelk({"uninstall", "--prefix", prefix.string()}, project_run(root));
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(fs::exists(prefix / "bin/app"));
    EXPECT_FALSE(fs::exists(prefix / "lib/liblib.so"));
}

// A program whose shared libpng is fetched from git, and libpng's shared zlib too: its
// install brings both, so it starts from the prefix with no library path.
TEST(fetched_install, brings_the_shared_libraries_fetched_for_it_and_what_they_need) {
    PELK_REQUIRE_PEER(has_tool("git"), "git");
    temp_dir work;
    const fs::path zlib = work.path() / "zlib";
    write_file(zlib / "package.json", R"({"schema": 6, "target": {"name": "zlib", "type": "shared-library",
        "version": "1.3.1", "sources": ["zlib.cpp"], "include_directories": ["include"]}})");
    write_file(zlib / "include/zlibver.h", "#pragma once\nconst char* zlib_version();\n");
    write_file(zlib / "zlib.cpp", "#include \"zlibver.h\"\nconst char* zlib_version() { return \"1.3.1\"; }\n");
    ASSERT_EQ(committed(zlib), 0);
    const fs::path libpng = work.path() / "libpng";
    write_file(libpng / "package.json", R"({"schema": 6, "target": {"name": "libpng", "type": "shared-library",
        "version": "1.6.43", "sources": ["png.cpp"], "include_directories": ["include"],
        "dependencies": [{"name": "zlib", "constraint": ">= 1.2", "repository": ")" + zlib.string() + R"("}]}})");
    write_file(libpng / "include/pngver.h", "#pragma once\nconst char* png_zlib_version();\n");
    write_file(libpng / "png.cpp", "#include <zlibver.h>\n#include \"pngver.h\"\n"
                                   "const char* png_zlib_version() { return zlib_version(); }\n");
    ASSERT_EQ(committed(libpng), 0);
    const fs::path app = work.path() / "app";
    write_file(app / "package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable",
        "version": "1.0.0", "sources": ["main.cpp"], "dependencies": [
        {"name": "libpng", "repository": ")" + libpng.string() + R"("}]}})");
    write_file(app / "main.cpp", "#include <pngver.h>\n#include <cstdio>\nint main() { std::puts(png_zlib_version()); }\n");

    const fs::path prefix = work.path() / "prefix";
    const run_result installed = run_pelk({"install", "--prefix", prefix.string()}, project_run(app));
    ASSERT_EQ(installed.status, 0) << installed.err;
    run_options plainly;
    plainly.directory = "/";
    plainly.unset = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
    const run_result ran = run({(prefix / "bin/app").string()}, plainly);
    EXPECT_EQ(ran.out, "1.3.1\n") << ran.err;
    EXPECT_TRUE(fs::exists(prefix / "lib/pelk/packages/zlib.json"));
    EXPECT_TRUE(fs::exists(prefix / "lib/pelk/packages/libpng.json"));
}

// A logger built on a formatting library, both fetched from git and laid out as their
// projects are: fmt a static library, spdlog a shared one that uses it. A program of both
// builds, runs from its build directory and, installed, from its prefix alone.
TEST(fetched_install, a_logger_on_a_formatting_library_builds_runs_and_installs) {
    PELK_REQUIRE_PEER(has_tool("git"), "git");
    // Their names are their own unless the system has development copies of its own.
    for (const std::string file : {"libfmt.so", "libfmt.a", "libspdlog.so", "libspdlog.a"}) {
        PELK_REQUIRE(run({"c++", "-print-file-name=" + file}).out == file + "\n", "no libfmt-dev or libspdlog-dev");
    }
    temp_dir work;
    const fs::path fmt = work.path() / "fmt";
    write_file(fmt / "package.json", R"({"schema": 6, "target": {"name": "fmt", "type": "static-library",
        "version": "10.2.1", "sources": ["src/format.cc"], "include_directories": ["include"]}})");
    write_file(fmt / "include/fmt/format.h", "#pragma once\n#include <string>\n"
                                             "namespace fmt { std::string format(const char* text, int value); }\n");
    write_file(fmt / "src/format.cc", "#include <fmt/format.h>\n"
                                      "std::string fmt::format(const char* text, int value) {\n"
                                      "  std::string s(text); return s.replace(s.find(\"{}\"), 2, std::to_string(value)); }\n");
    ASSERT_EQ(committed(fmt), 0);
    const fs::path spdlog = work.path() / "spdlog";
    write_file(spdlog / "package.json", R"({"schema": 6, "target": {"name": "spdlog", "type": "shared-library",
        "version": "1.12.0", "sources": ["src/spdlog.cpp"], "include_directories": ["include"],
        "dependencies": [{"name": "fmt", "constraint": ">= 10", "repository": ")" + fmt.string() + R"("}]}})");
    write_file(spdlog / "include/spdlog/spdlog.h", "#pragma once\n#include <string>\n"
                                                   "namespace spdlog { std::string info(const char* text, int value); }\n");
    write_file(spdlog / "src/spdlog.cpp", "#include <fmt/format.h>\n#include <spdlog/spdlog.h>\n"
                                          "std::string spdlog::info(const char* text, int value) {\n"
                                          "  return \"[info] \" + fmt::format(text, value); }\n");
    ASSERT_EQ(committed(spdlog), 0);
    const fs::path app = work.path() / "app";
    write_file(app / "package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable",
        "version": "1.0.0", "sources": ["main.cpp"], "dependencies": [
        {"name": "spdlog", "repository": ")" + spdlog.string() + R"("}, {"name": "fmt", "repository": ")" + fmt.string() + R"("}]}})");
    write_file(app / "main.cpp", "#include <fmt/format.h>\n#include <spdlog/spdlog.h>\n#include <cstdio>\n"
                                 "int main() { std::puts(spdlog::info(\"answer {}\", 42).c_str());"
                                 " std::puts(fmt::format(\"{} lines\", 2).c_str()); }\n");

    const run_result built = run_pelk({"build"}, project_run(app));
    ASSERT_EQ(built.status, 0) << built.err;
    run_options plainly;
    plainly.directory = "/";
    plainly.unset = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
    EXPECT_EQ(run({(app / ".pelk/build/app/app").string()}, plainly).out, "[info] answer 42\n2 lines\n");

    const fs::path prefix = work.path() / "prefix";
    const run_result installed = run_pelk({"install", "--prefix", prefix.string()}, project_run(app));
    ASSERT_EQ(installed.status, 0) << installed.err;
    fs::remove_all(app / ".pelk");
    const run_result ran = run({(prefix / "bin/app").string()}, plainly);
    EXPECT_EQ(ran.out, "[info] answer 42\n2 lines\n") << ran.err;
    EXPECT_TRUE(fs::exists(prefix / "lib/libspdlog.so"));
    EXPECT_TRUE(fs::exists(prefix / "lib/pelk/packages/spdlog.json"));
}

// A post-install script that prints a line and fails: rpm and pacman go on and pelk says
// which package's script failed, with the tool's own words; dpkg fails, and so does pelk.
TEST(package_tool_output, a_failing_post_install_script_is_said_by_every_format) {
    PELK_REQUIRE(::geteuid() == 0, "root");
    temp_dir work;
    const fs::path project = work.path() / "oops";
    write_file(project / "package.json", R"({"schema": 6, "target": {"name": "oops", "version": "1.0.0",
        "type": "header-library", "include_directories": ["include"]},
        "tasks": {"package_post_install": "echo POSTINST-BROKE-HERE; echo the script speaks >&2; exit 3"}})");
    write_file(project / "include/oops.h", "#pragma once\n");
    struct format {
        const char* name;
        const char* tool;
        int status;
        strings lines;
    };
    // The script's own lines, from its standard output and its error output, whether the
    // tool goes on or fails; pacman passes both on on its standard output.
    const format formats[] = {
        {"rpm", "rpmbuild", 0,
         {"warning: %post(oops-1.0.0-1.x86_64) scriptlet failed, exit status 3",
          "The post-install script of oops-1.0.0-1.x86_64 failed, exit status 3: rpm went on", "\nthe script speaks\n",
          "\nPOSTINST-BROKE-HERE\n"}},
        {"pacman", "pacman", 0,
         {"error: command failed to execute correctly", "The install script of oops failed: pacman went on",
          "\nthe script speaks\n", "\nPOSTINST-BROKE-HERE\n"}},
        {"deb", "dpkg", 1,
         {"post-installation script subprocess returned error exit status 3", "\nthe script speaks\n",
          "\nPOSTINST-BROKE-HERE\n"}},
    };
    for (const format& f : formats) {
        SCOPED_TRACE(f.name);
        if (!has_tool(f.tool)) continue;
        const fs::path target = work.path() / (std::string("root-") + f.name);
        ze::test::programs_copy(target, {"/bin/sh", "/bin/mktemp", "/bin/cat", "/bin/rm"});
        fs::create_directories(target / "tmp");
        const run_result result =
            run_pelk({"install", "--root", target.string(), "--package-manager", f.name}, project_run(project));
        EXPECT_EQ(result.status, f.status) << result.err;
        for (const std::string& line : f.lines) EXPECT_TRUE(err_says(result, line)) << line << "\n" << result.err;
        // The root holds no distribution: pelk says it installs without checking dependencies.
        EXPECT_TRUE(err_says(result, target.string() + " holds no distribution (no etc/os-release)")) << result.err;
    }
}

// A shared library that links the system's zlib: its runtime package depends on the
// package holding libz.so.1 at the version built against, not on the one with headers.
TEST(runtime_package, depends_on_the_systems_runtime_package_with_a_version) {
    PELK_REQUIRE_PEER(has_tool("dpkg-query") && run({"pkg-config", "--exists", "zlib"}).status == 0, "dpkg and zlib1g-dev");
    PELK_REQUIRE(fs::exists("/etc/debian_version"), "Debian");
    temp_dir work;
    const fs::path project = work.path() / "zpng";
    write_file(project / "package.json", R"({"schema": 6, "target": {"name": "zpng", "type": "shared-library",
        "version": "1.6.43", "description": "Compresses pictures", "sources": ["png.cpp"],
        "include_directories": ["include"], "dependencies": ["zlib >= 1.2"]}})");
    write_file(project / "include/zpng.h", "#pragma once\nconst char* zpng_zlib();\n");
    // It calls the C library too, as any real library does: lintian wants a library linked against it.
    write_file(project / "png.cpp", "#include <zlib.h>\n#include <cstdio>\n#include \"zpng.h\"\n"
                                    "const char* zpng_zlib() { static char text[64];\n"
                                    "    std::snprintf(text, sizeof text, \"zlib %s\", zlibVersion()); return text; }\n");
    const run_result packed = run_pelk({"pack", "--package-manager", "deb"}, project_run(project));
    ASSERT_EQ(packed.status, 0) << packed.err;
    const fs::path file = project / ".pelk/packages/zpng_1.6.43_amd64.deb";
    const std::string version = run({"dpkg-query", "--show", "--showformat", "${Version}", "zlib1g"}).out;
    EXPECT_EQ(run({"dpkg-deb", "-f", file.string(), "Depends"}).out, "zlib1g (>= " + version + ")\n");
    if (has_tool("lintian")) {
        EXPECT_EQ(ze::test::lintian_unexpected(file, {"missing-dependency-on-libc", "unstripped-binary-or-object"}),
                  strings{});
    }
}

// Packing a tests project says that nothing is packed, and a directory listed both as a
// member and as a tests project is named so, not taken for a cycle.
TEST(tests_project, pack_says_it_packs_nothing_and_a_directory_listed_twice_is_named) {
    temp_dir work;
    const fs::path root = work.path() / "ws";
    write_file(root / "package.json", R"({"schema": 6, "target": {"name": "png", "type": "header-library",
        "version": "1.0.0", "include_directories": ["include"]}, "tests": ["pngtest"]})");
    write_file(root / "include/png.h", "#pragma once\n");
    write_file(root / "pngtest/package.json", R"({"schema": 6, "target": {"name": "pngtest", "type": "executable",
        "sources": ["main.cpp"], "dependencies": ["png"]}})");
    write_file(root / "pngtest/main.cpp", "#include <png.h>\nint main() { return 0; }\n");
    for (const strings& command : {strings{"pack"}, strings{"install", "--root", (work.path() / "root").string()}}) {
        SCOPED_TRACE(command.front());
        const run_result result = run_pelk(command, project_run(root / "pngtest"));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(err_says(result, root.string() + "/pngtest is a tests project, which is built but never packed or "
                                                 "installed: nothing to pack or install here. `pelk test " +
                                     root.string() + "` runs it."))
            << result.err;
        EXPECT_FALSE(fs::exists(work.path() / "root"));
    }

    write_file(root / "package.json", R"({"schema": 6, "target": {"name": "png", "type": "header-library",
        "version": "1.0.0", "include_directories": ["include"]}, "members": ["pngtest"], "tests": ["pngtest"]})");
    const run_result twice = run_pelk({"build"}, project_run(root));
    EXPECT_EQ(twice.status, 1);
    EXPECT_FALSE(err_says(twice, "cycle")) << twice.err;
    EXPECT_TRUE(err_says(twice, "lists pngtest both as a member and as a tests project")) << twice.err;
}

}  // namespace
