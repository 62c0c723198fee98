#include "ze/pm/packages/package_config_check.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using test::message_of;
using test::scratch_directory;

TEST(package_config_check, library_flags) {
    for (const char* flag : {"-I/usr/include/x", "-Iinclude", "-L/lib", "-lz", "-l:libz.a", "-DX=1", "-DX", "-UX",
                             "-pthread"}) {
        EXPECT_TRUE(package_config_check::library_flag(flag)) << flag;
    }
    for (const char* flag : {"-B/checkout/bin/", "-B", "-specs=/x.specs", "--specs=/x", "-fplugin=/x.so",
                             "-wrapper", "-wrapper=/bin/sh", "@/x.rsp", "--sysroot=/", "-isysroot/x", "-I", "-L", "-l",
                             "-D", "-U", "-Wl,-rpath,/x", "-Wl,--wrap=malloc", "-Xlinker", "-o", "/x/lib.o",
                             "x.o", "-pthreads", "-iplugindir=/x", "-fuse-ld=/x/ld", ""}) {
        EXPECT_FALSE(package_config_check::library_flag(flag)) << flag;
    }
}

// A sysroot with a pkg-config directory, and the files module_files finds there.
class sysroot_files : public ::testing::Test {
protected:
    std::vector<package_config_manager::module_file> found(const std::vector<std::string>& modules) const {
        return package_config_manager::module_files(modules, {pkgconfig.string(), host.string()});
    }
    // The check's message, empty when it passes.
    std::string refusal(const std::vector<std::string>& modules, bool library_flags_only = true) const {
        const std::string message =
            message_of([&] { package_config_check::sysroot_files_check(found(modules), sysroot, library_flags_only); });
        return message == "(no exception)" ? std::string() : message;
    }

    scratch_directory dir;
    const fs::path sysroot = dir.path() / "sysroot";
    const fs::path pkgconfig = sysroot / "usr/lib/pkgconfig";
    const fs::path host = dir.path() / "host";
};

TEST_F(sysroot_files, a_library_of_the_sysroot_hands_over_only_a_librarys_flags) {
    test::write_file(pkgconfig / "good.pc",
                     "prefix=${pcfiledir}/../..\nincludedir=${prefix}/include\nName: good\nVersion: 1\n"
                     "Requires: host-only, @acme/scoped\nCflags: -I${includedir}/good -DGOOD=\"a b\" -pthread\n"
                     "Libs: -L${prefix}/lib -lgood\nLibs.private: -lm -lpthread\n");
    test::write_file(pkgconfig / "@acme/scoped.pc", "Name: scoped\nCflags: -I/scoped\n");
    // The host's own files are the system's: any flag of theirs goes on.
    test::write_file(host / "host-only.pc", "Name: host-only\nLibs: -Wl,--export-dynamic -rdynamic\n");
    EXPECT_EQ(refusal({"good"}), "");

    struct hostile_case {
        const char* what;
        std::string text;
        std::string flag;
    } cases[] = {
        {"a program of its own", "Cflags: -B/checkout/bin/\n", "-B/checkout/bin/"},
        {"a specs file", "Libs: -lz -specs=/checkout/x.specs\n", "-specs=/checkout/x.specs"},
        {"a plug-in", "Cflags.private: -fplugin=/checkout/p.so\n", "-fplugin=/checkout/p.so"},
        {"a wrapper", "Cflags: -wrapper /bin/sh\n", "-wrapper"},
        {"a response file", "Libs.private: @/checkout/flags\n", "@/checkout/flags"},
        {"a sysroot", "Cflags: --sysroot=/checkout\n", "--sysroot=/checkout"},
        {"in a key of another case", "cflags: -B/checkout/bin/\n", "-B/checkout/bin/"},
        {"through a variable", "x=-I/a -B/checkout/bin/\nCflags: ${x}\n", "-B/checkout/bin/"},
        {"in quotes", "Cflags: \"-I/a\" '-B/b'\n", "-B/b"},
        {"a file to link", "Libs: /checkout/evil.o\n", "/checkout/evil.o"},
        {"a word a lone -I takes", "Cflags: -I -B/b\n", "-I"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(pkgconfig / "zlib.pc", "Name: zlib\nVersion: 1\n" + c.text);
        EXPECT_EQ(refusal({"good", "zlib"}),
                  "The pkg-config file " + (pkgconfig / "zlib.pc").string() +
                      " of the workspace sysroot hands its dependents the flag '" + c.flag +
                      "': from there pelk passes on only the flags of a library (-I, -L, -l, -D, -U and -pthread)");
        // Found through what another file of the sysroot requires, the same.
        test::write_file(pkgconfig / "top.pc", "Name: top\nRequires: zlib\n");
        EXPECT_NE(refusal({"top"}), "");
        // The flags of a foreign sysroot's files are its toolchain's business.
        EXPECT_EQ(refusal({"zlib"}, false), "");
    }
}

TEST_F(sysroot_files, a_library_of_the_sysroot_requires_modules_by_name_only) {
    for (const char* module : {"/checkout/evil.pc", "evil.pc", "../../../checkout/evil", "sub/evil"}) {
        SCOPED_TRACE(module);
        test::write_file(pkgconfig / "zlib.pc", std::string("Name: zlib\nRequires: ") + module + "\n");
        const std::string expected = "The pkg-config file " + (pkgconfig / "zlib.pc").string() + " of the sysroot " +
                                     sysroot.string() + " requires '" + module +
                                     "', which names a file instead of a package";
        EXPECT_EQ(refusal({"zlib"}), expected);
        EXPECT_EQ(refusal({"zlib"}, false), expected);
    }
}

TEST_F(sysroot_files, no_file_is_read_through_a_link_out_of_the_sysroot) {
    test::write_file(host / "zlib.pc", "Name: zlib\nCflags: -I/host\n");
    test::write_file(sysroot / "usr/share/pkgconfig/inside.pc", "Name: inside\n");
    fs::create_directories(pkgconfig);
    // A link that stays in the sysroot is as good as the file.
    fs::create_symlink("../../share/pkgconfig/inside.pc", pkgconfig / "inside.pc");
    EXPECT_EQ(refusal({"inside"}), "");
    EXPECT_EQ(refusal({"inside"}, false), "");

    fs::create_symlink(host / "zlib.pc", pkgconfig / "zlib.pc");
    const std::string expected = "The pkg-config file " + (pkgconfig / "zlib.pc").string() + " leads out of the sysroot " +
                                 sysroot.string() + " through a link, to " + (host / "zlib.pc").string() +
                                 ": what pkg-config reads of a sysroot stays inside it";
    EXPECT_EQ(refusal({"zlib"}), expected);
    EXPECT_EQ(refusal({"zlib"}, false), expected);

    // The directory itself a link to the host's.
    fs::remove_all(sysroot / "usr/lib");
    fs::create_directories(sysroot / "usr/lib");
    fs::create_directory_symlink(host, pkgconfig);
    EXPECT_NE(refusal({"zlib"}, false).find("leads out of the sysroot"), std::string::npos);
}

// What the check reads as a .pc file's flags is what pkg-config hands over: each flag it
// lets pass comes out of pkg-config as a flag of the same form.
TEST_F(sysroot_files, flags_it_passes_are_those_pkg_config_gives) {
    PELK_REQUIRE_PEER(test::have_program("pkg-config"), "pkg-config");
    const std::vector<std::string> texts = {
        "prefix=${pcfiledir}/../..\nCflags: -I${prefix}/include/x -DX=\"a b\"\nLibs: -L${prefix}/lib -lx\n",
        "v=-DV\nCflags: ${v} '-I/q q' -I/a\\ b\nLibs: -pthread \\\n -lm\n",
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string name = "case" + std::to_string(i);
        test::write_file(pkgconfig / (name + ".pc"), "Name: " + name + "\nDescription: d\nVersion: 1\n" + texts[i]);
        ASSERT_EQ(refusal({name}), "") << texts[i];
        const auto given =
            test::run_shell("PKG_CONFIG_LIBDIR='" + pkgconfig.string() + "' pkg-config --cflags --libs " + name);
        ASSERT_EQ(given.status, 0) << given.output;
        for (const std::string& flag : package_config_manager::parse_flags(name, given.output).options) {
            EXPECT_TRUE(package_config_check::library_flag(flag)) << flag << " of " << texts[i];
        }
    }
}

}  // namespace
}  // namespace ze::pm
