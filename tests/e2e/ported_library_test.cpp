// What porting a library meets: headers kept beside the sources and installed by name, a
// member manifest that includes a header its workspace shares, and an install prefix
// copied elsewhere and uninstalled there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/e2e.hpp"
#include "tests/support/directory_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

bool mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A library whose public header zl.hpp and private header tables.hpp sit beside its
// source; its manifest takes its version from the workspace's common.hpp.
void library_write(const fs::path& library) {
    write_file(library / "package.cpp", R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
#include "../common.hpp"
auto project = ze::pm::project()
                   .target_set(ze::pm::target()
                                   .name_set("zl")
                                   .type_set("static-library")
                                   .version_set(ZL_VERSION)
                                   .sources_set({"zl.cpp"})
                                   .data_append({"zl.hpp", "include/zl"})
                                   .create())
                   .create();
)");
    write_file(library / "zl.hpp", "#pragma once\nint zl_answer();\n");
    write_file(library / "tables.hpp", "#pragma once\nconstexpr int table[] = {40, 2};\n");
    write_file(library / "zl.cpp", "#include \"zl.hpp\"\n#include \"tables.hpp\"\nint zl_answer() { return table[0] + table[1]; }\n");
}

TEST(ported_library, public_headers_beside_the_sources_install_by_name_and_members_share_a_header) {
    temp_dir work;
    const fs::path root = work.path();
    write_file(root / "package.json", R"({"schema": 6, "members": ["zl", "app"]})");
    write_file(root / "common.hpp", "#pragma once\n#define ZL_VERSION \"1.3.1\"\n");
    library_write(root / "zl");
    write_file(root / "app/package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable",
        "sources": ["main.cpp"], "dependencies": ["zl"]}})");
    write_file(root / "app/main.cpp", "#include <zl.hpp>\nint main() { return zl_answer() == 42 ? 0 : 1; }\n");

    const run_result built = run_pelk({"build"}, project_run(root));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_FALSE(mentions(built.err, "warning")) << built.err;
    EXPECT_EQ(run({(root / ".pelk/build/app/app").string()}).status, 0);
    const fs::path include = root / ".pelk/sysroot/usr/include/zl";
    EXPECT_EQ(ze::test::tree_of(include), std::vector<std::string>{"zl.hpp"}) << "only the public header";

    // The shared header is followed like any file the manifest's compile read.
    write_file(root / "common.hpp", "#pragma once\n#define ZL_VERSION \"1.3.2\"\n");
    const run_result again = run_pelk({"build"}, project_run(root));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(mentions(read_file(root / ".pelk/sysroot/usr/lib/pkgconfig/zl.pc"), "Version: 1.3.2"));
}

// A prefix looks movable (its .pc files name ${pcfiledir}): copied, each copy's uninstall
// removes its own files, and a record naming anything outside its prefix removes nothing.
TEST(ported_library, uninstall_removes_only_what_lies_below_its_prefix) {
    temp_dir work;
    const fs::path library = work.path() / "zl";
    write_file(work.path() / "package.json", R"({"schema": 6, "members": ["zl"]})");
    write_file(work.path() / "common.hpp", "#pragma once\n#define ZL_VERSION \"1.0.0\"\n");
    library_write(library);
    const fs::path a = work.path() / "a";
    const fs::path b = work.path() / "b";
    const run_result installed = run_pelk({"install", "--prefix", a.string()}, project_run(library));
    ASSERT_EQ(installed.status, 0) << installed.err;
    fs::copy(a, b, fs::copy_options::recursive);
    const auto whole = ze::test::tree_of(a);
    ASSERT_TRUE(fs::exists(b / "lib/libzl.a"));

    const run_result removed = run_pelk({"uninstall", "--prefix", b.string()}, project_run(library));
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(ze::test::tree_of(a), whole) << "the prefix it was copied from is whole";
    for (const char* file : {"lib/libzl.a", "include/zl/zl.hpp", "lib/pkgconfig/zl.pc", "lib/pelk/packages/zl.json"})
        EXPECT_FALSE(fs::exists(b / file)) << file;

    // A record (put there by hand, or damaged) that names a file outside its prefix.
    const fs::path victim = work.path() / "victim.txt";
    write_file(victim, "keep me");
    std::string record = read_file(a / "lib/pelk/packages/zl.json");
    const std::string own = (a / "lib/libzl.a").relative_path().string();
    ASSERT_NE(record.find(own), std::string::npos) << record;
    record.replace(record.find(own), own.size(), victim.relative_path().string());
    write_file(a / "lib/pelk/packages/zl.json", record);
    const run_result refused = run_pelk({"uninstall", "--prefix", a.string()}, project_run(library));
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(mentions(refused.err, "The install record " + (a / "lib/pelk/packages/zl.json").string() + " is damaged")) << refused.err;
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(fs::exists(a / "lib/libzl.a"));
}

// C that C++ refuses, under the default C++ toolchain: the compiler's error comes with the
// cause and the way out.
TEST(ported_library, a_c_source_that_fails_as_cpp_names_the_c_toolchain) {
    temp_dir work;
    write_file(work.path() / "package.json", R"({"schema": 6, "target": {"name": "minigzip", "type": "executable",
        "sources": ["minigzip.c"]}})");
    write_file(work.path() / "minigzip.c", "#include <stdlib.h>\nint main(void) { int *p = malloc(4); free(p); return 0; }\n");
    const run_result built = run_pelk({"build"}, project_run(work.path()));
    EXPECT_EQ(built.status, 1);
    EXPECT_TRUE(mentions(built.err, "warning: minigzip.c is a C source, which the toolchain 'g++' compiles as c++")) << built.err;
    EXPECT_TRUE(mentions(built.err, "selects a C toolchain")) << built.err;
}

}  // namespace
