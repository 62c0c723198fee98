// A library installed under a prefix of its own and built against from another project
// through PKG_CONFIG_PATH, as a user who keeps such libraries outside /usr and /opt does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/e2e.hpp"
#include "tests/support/require_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// The project "app": a program of main.cpp that depends on the library of the prefix.
void app_write(const fs::path& app, const std::string& library, const std::string& main) {
    write_file(app / "package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable",
        "version": "1.0.0", "sources": ["main.cpp"], "dependencies": [")" + library + R"("]}})");
    write_file(app / "main.cpp", main);
}

// The prefix lies under /tmp, which a confined compile sees as an empty directory of its
// own: before anything compiles pelk names the directory, the package and the remedy,
// and with the prefix made readable the same build goes through.
TEST(installed_dependency, a_prefix_hidden_from_confined_compiles_is_named_before_compiling) {
    PELK_REQUIRE_PEER(run({"bwrap", "--unshare-user", "--unshare-net", "--ro-bind", "/", "/", "true"}).status == 0,
                      "bubblewrap");
    PELK_REQUIRE_PEER(run({"pkg-config", "--version"}).status == 0, "pkg-config");
    temp_dir work;
    const fs::path prefix = work.path() / "prefix";
    const fs::path hello = work.path() / "hello";
    const fs::path app = work.path() / "app";
    write_file(hello / "package.json", R"({"schema": 6, "target": {"name": "hello", "type": "header-library",
        "version": "1.0.0", "include_directories": ["include"]}})");
    write_file(hello / "include/hello/hello.h", "#pragma once\ninline int hello() { return 42; }\n");
    const run_result installed = run_pelk({"install", "--prefix", prefix.string()}, project_run(hello));
    ASSERT_EQ(installed.status, 0) << installed.err;

    app_write(app, "hello", "#include <hello/hello.h>\nint main() { return hello() == 42 ? 0 : 1; }\n");
    run_options options = project_run(app);
    options.set["PKG_CONFIG_PATH"] = (prefix / "lib/pkgconfig").string();
    options.set["PELK_CONFINEMENT"] = "required";
    options.unset.push_back("PELK_CONFINEMENT_READABLE");

    const run_result hidden = run_pelk({"build"}, options);
    EXPECT_EQ(hidden.status, 1);
    const std::string note = "warning: Dependency 'hello' of app hands the build " + (prefix / "include/hello").string() +
                             ", which confined compiles can't see: add it to PELK_CONFINEMENT_READABLE, or set "
                             "PELK_CONFINEMENT=off\n";
    const std::size_t at = hidden.err.find(note);
    ASSERT_NE(at, std::string::npos) << hidden.err;
    EXPECT_LT(at, hidden.err.find("Compiling main.cpp")) << hidden.err;

    options.set["PELK_CONFINEMENT_READABLE"] = prefix.string();
    const run_result seen = run_pelk({"build"}, options);
    ASSERT_EQ(seen.status, 0) << seen.err;
    EXPECT_EQ(seen.err.find("PELK_CONFINEMENT_READABLE"), std::string::npos) << seen.err;
    EXPECT_EQ(run({(app / ".pelk/build/app/app").string()}).status, 0);
}

// A program linked against a shared library of such a prefix runs from its build
// directory, as it was linked, with no library path: the link gives it a run path to the
// prefix's library directory, which the loader doesn't search by itself. An installed copy
// goes without that run path: in the same prefix it finds the library beside it, elsewhere
// it needs the loader to know the prefix.
TEST(installed_dependency, a_program_linked_against_a_shared_library_of_the_prefix_runs_from_its_build_directory) {
    PELK_REQUIRE_PEER(run({"pkg-config", "--version"}).status == 0, "pkg-config");
    temp_dir work;
    const fs::path prefix = work.path() / "prefix";
    const fs::path greet = work.path() / "greet";
    const fs::path app = work.path() / "app";
    write_file(greet / "package.json", R"({"schema": 6, "target": {"name": "greet", "type": "shared-library",
        "version": "1.0.0", "sources": ["greet.cpp"], "include_directories": ["include"]}})");
    write_file(greet / "include/greet.h", "#pragma once\nconst char* greet();\n");
    write_file(greet / "greet.cpp", "#include \"greet.h\"\nconst char* greet() { return \"from the prefix\"; }\n");
    const run_result installed = run_pelk({"install", "--prefix", prefix.string()}, project_run(greet));
    ASSERT_EQ(installed.status, 0) << installed.err;

    app_write(app, "greet", "#include <greet.h>\n#include <cstdio>\nint main() { std::puts(greet()); }\n");
    run_options options = project_run(app);
    options.set["PKG_CONFIG_PATH"] = (prefix / "lib/pkgconfig").string();
    options.set["PELK_CONFINEMENT_READABLE"] = prefix.string();
    const run_result built = run_pelk({"build"}, options);
    ASSERT_EQ(built.status, 0) << built.err;
    run_options plainly;
    plainly.directory = "/";
    plainly.unset = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
    const run_result ran = run({(app / ".pelk/build/app/app").string()}, plainly);
    EXPECT_EQ(ran.out, "from the prefix\n") << ran.err;
    EXPECT_EQ(run_pelk({"build"}, options).err.find("Linking"), std::string::npos);  // and stays up to date

    // Into another prefix: nothing of it names the prefix; it runs once the loader is told.
    const fs::path elsewhere = work.path() / "elsewhere";
    ASSERT_EQ(run_pelk({"install", "--prefix", elsewhere.string()}, options).status, 0);
    EXPECT_EQ(read_file(elsewhere / "bin/app").find((prefix / "lib").string()), std::string::npos);
    EXPECT_NE(run({(elsewhere / "bin/app").string()}, plainly).status, 0);
    run_options told = plainly;
    told.set["LD_LIBRARY_PATH"] = (prefix / "lib").string();
    told.unset = {"LD_PRELOAD"};
    EXPECT_EQ(run({(elsewhere / "bin/app").string()}, told).out, "from the prefix\n");
    // Into the prefix of the library: beside it.
    ASSERT_EQ(run_pelk({"install", "--prefix", prefix.string()}, options).status, 0);
    EXPECT_EQ(read_file(prefix / "bin/app").find((prefix / "lib").string()), std::string::npos);
    EXPECT_EQ(run({(prefix / "bin/app").string()}, plainly).out, "from the prefix\n");
}

}  // namespace
