#include "ze/pm/workspace/system_libraries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using paths = std::vector<fs::path>;

// A root of another system: its built-in directories, multiarch ones among them, and an
// ld.so.conf in each form the loader's cache reads: comments, an include by an absolute
// pattern and one relative to the including file, several directories on a line, the old
// "dir=libc6" and hwcap lines.
TEST(system_libraries, the_loader_directories_of_a_root) {
    test::scratch_directory dir;
    const fs::path root = dir.path() / "r[oo]t";  // no pattern of its own for the includes
    for (const char* directory : {"lib/x86_64-linux-gnu", "usr/lib/i386-linux-gnu", "usr/lib/python3", "usr/lib64"}) {
        fs::create_directories(root / directory);
    }
    test::write_file(root / "etc/ld.so.conf", "# the system's\ninclude /etc/ld.so.conf.d/*.conf\n/opt/one # one\n"
                                              "hwcap 0 nosegneg\n  /opt/two=libc6,/opt/three:/opt/four\trelative/dir\n"
                                              "include more/*.conf\n/opt/one\n");
    test::write_file(root / "etc/ld.so.conf.d/a.conf", "/usr/local/lib\n");
    test::write_file(root / "etc/ld.so.conf.d/b.conf", "/usr/local/lib/x86_64-linux-gnu/\n");
    test::write_file(root / "etc/ld.so.conf.d/c.txt", "/not/read\n");
    test::write_file(root / "etc/more/x.conf", "/opt/more\n");
    const paths found = system_libraries::loader_directories(root);
    EXPECT_EQ(found, (paths{root / "lib/x86_64-linux-gnu", root / "usr/lib/i386-linux-gnu", root / "lib64",
                            root / "usr/lib64", root / "lib", root / "usr/lib", root / "usr/local/lib",
                            root / "usr/local/lib/x86_64-linux-gnu", root / "opt/one", root / "opt/two",
                            root / "opt/three", root / "opt/four", root / "opt/more"}));

    // An include that comes back to itself ends.
    const fs::path looped = dir.path() / "looped";
    test::write_file(looped / "etc/ld.so.conf", "/opt/a\ninclude /etc/*.conf\n/opt/b\n");
    EXPECT_EQ(system_libraries::loader_directories(looped),
              (paths{looped / "lib64", looped / "usr/lib64", looped / "lib", looped / "usr/lib", looped / "opt/a",
                     looped / "opt/b"}));

    // No configuration: the built-in directories.
    const fs::path bare = dir.path() / "bare";
    fs::create_directories(bare);
    EXPECT_EQ(system_libraries::loader_directories(bare),
              (paths{bare / "lib64", bare / "usr/lib64", bare / "lib", bare / "usr/lib"}));
}

TEST(system_libraries, the_running_systems_loader_searches_its_own_directories_only) {
    EXPECT_TRUE(system_libraries::loader_searches("/usr/lib"));
    EXPECT_TRUE(system_libraries::loader_searches("/usr/lib/"));
    EXPECT_TRUE(system_libraries::loader_searches("/usr/lib/../lib"));
    test::scratch_directory dir;
    EXPECT_FALSE(system_libraries::loader_searches(dir.path()));
    EXPECT_FALSE(system_libraries::loader_searches("/nonexistent/lib"));
}

TEST(system_libraries, what_a_compiler_driver_says_it_searches) {
    test::scratch_directory dir;
    const fs::path driver = dir.path() / "cc";
    // Its words in the user's language unless told otherwise: pelk tells it.
    test::write_file(driver,
                     "#!/bin/sh\n[ \"$LC_ALL\" = C ] || exit 1\n[ \"$1 $2\" = \"-m64 -print-search-dirs\" ] || exit 1\n"
                     "echo 'install: /x/'\necho 'programs: =/p/'\n"
                     "echo 'libraries: =/usr/lib/gcc/12/:/usr/lib/gcc/12/../../../lib/:relative:/usr/lib/:/usr/lib'\n",
                     fs::perms(0755));
    EXPECT_EQ(system_libraries::compiler_directories({driver.string(), "-m64"}), (paths{"/usr/lib/gcc/12", "/usr/lib"}));
    // One that fails, says nothing understood, or isn't there.
    EXPECT_EQ(system_libraries::compiler_directories({driver.string()}), paths{});
    test::write_file(dir.path() / "mute", "#!/bin/sh\necho built\n", fs::perms(0755));
    EXPECT_EQ(system_libraries::compiler_directories({(dir.path() / "mute").string()}), paths{});
    EXPECT_EQ(system_libraries::compiler_directories({(dir.path() / "none").string()}), paths{});
    EXPECT_EQ(system_libraries::compiler_directories({}), paths{});
}

TEST(system_libraries, a_real_compiler_searches_where_its_libraries_are) {
    PELK_REQUIRE_PEER(test::run_shell("c++ --version").status == 0, "a C++ compiler");
    system_libraries system;
    system.add(system_libraries::compiler_directories({"c++"}));
    ASSERT_FALSE(system.directories.empty());
    const auto found = system.find({"libstdc++.so"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "libstdc++.so");
    const std::string said = test::run_shell("c++ -print-file-name=libstdc++.so").output;
    EXPECT_EQ(found->file, fs::path(said.substr(0, said.find('\n'))).lexically_normal());
}

TEST(system_libraries, the_first_name_found_in_the_first_directory_that_has_it) {
    test::scratch_directory dir;
    for (const char* file : {"a/libz.so.1", "b/libz.a", "b/libz.so.1", "c/libm.a"}) test::write_file(dir.path() / file, "");
    fs::create_directories(dir.path() / "d/libq.so");
    system_libraries system;
    system.add({dir.path() / "a", dir.path() / "b/", dir.path() / "a/../a", dir.path() / "c", dir.path() / "d"});
    EXPECT_EQ(system.directories, (paths{dir.path() / "a", dir.path() / "b", dir.path() / "c", dir.path() / "d"}));

    const auto z = system.find({"libz.a", "libz.so.1"});
    ASSERT_TRUE(z);
    EXPECT_EQ(z->name, "libz.a");
    EXPECT_EQ(z->file, dir.path() / "b/libz.a");
    EXPECT_EQ(system.find({"libz.so.1"})->file, dir.path() / "a/libz.so.1");
    // A copy that doesn't count is passed over for the next.
    const auto other = system.find({"libz.so.1"}, [&](const fs::path& file) { return file.parent_path() == dir.path() / "a"; });
    EXPECT_EQ(other->file, dir.path() / "b/libz.so.1");
    EXPECT_EQ(system.find({"libm.so", "libx.a"}), std::nullopt);
    EXPECT_EQ(system.find({"libq.so"}), std::nullopt);  // a directory is no library
    // No name that leaves its directory, nor one that names it.
    for (const std::string odd : {"../c/libm.a", "", ".", "..", "/c/libm.a"}) EXPECT_EQ(system.find({odd}), std::nullopt) << odd;
}

}  // namespace
}  // namespace ze::pm
