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
    // The check's message, empty when it passes: with `library_flags_only`, as for the
    // workspace sysroot (every file of it, and the words pkg-config prints for each), else
    // as for a toolchain's own sysroot (the files of the answer, read before pkg-config runs).
    std::string refusal(const std::vector<std::string>& modules, bool library_flags_only = true) const {
        const std::string message = message_of([&] {
            package_config_check::sysroot_files_check(found(modules), sysroot);
            if (!library_flags_only) return;
            const auto all = package_config_check::directory_files(pkgconfig);
            package_config_check::sysroot_files_check(all, sysroot);
            std::vector<fs::path> paths;
            for (const auto& each : all) paths.push_back(each.file);
            package_config_manager::environment environment;
            environment.libdir_directories = {pkgconfig.string(), host.string()};
            package_config_check::sysroot_flags_check(paths, environment);
        });
        return message == "(no exception)" ? std::string() : message;
    }

    scratch_directory dir;
    const fs::path sysroot = dir.path() / "sysroot";
    const fs::path pkgconfig = sysroot / "usr/lib/pkgconfig";
    const fs::path host = dir.path() / "host";
};

TEST_F(sysroot_files, a_library_of_the_sysroot_hands_over_only_a_librarys_flags) {
    PELK_REQUIRE_PEER(test::have_program("pkg-config"), "pkg-config");
    const std::string head = "Description: d\nVersion: 1\n";
    test::write_file(pkgconfig / "good.pc",
                     "prefix=${pcfiledir}/../..\nincludedir=${prefix}/include\nName: good\n" + head +
                     "Requires: host-only, @acme/scoped\nCflags: -I${includedir}/good -DGOOD=\"a b\" -pthread\n"
                     "Libs: -L${prefix}/lib -lgood\nLibs.private: -lm -lpthread\n");
    test::write_file(pkgconfig / "@acme/scoped.pc", "Name: scoped\n" + head + "Cflags: -I/scoped\n");
    // The host's own files are the system's: any flag of theirs goes on.
    test::write_file(host / "host-only.pc", "Name: host-only\n" + head + "Libs: -Wl,--export-dynamic -rdynamic\n");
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(pkgconfig / "zlib.pc", "Name: zlib\n" + head + c.text);
        const std::string expected = "The pkg-config file " + (pkgconfig / "zlib.pc").string() +
                                     " of the workspace sysroot hands its dependents the flag '" + c.flag +
                                     "': from there pelk passes on only the flags of a library (-I, -L, -l, -D, -U "
                                     "and -pthread)";
        EXPECT_EQ(refusal({"good", "zlib"}), expected);
        // A file of the sysroot that no dependency names is judged too: pkg-config may
        // read any of them.
        EXPECT_EQ(refusal({"good"}), expected);
        // The flags of a foreign sysroot's files are its toolchain's business.
        EXPECT_EQ(refusal({"zlib"}, false), "");
    }
}

TEST_F(sysroot_files, a_library_of_the_sysroot_requires_modules_by_name_only) {
    // The last: pkg-config takes an operator without a blank before it for part of the
    // name, so the name is a path to it.
    for (const char* module : {"/checkout/evil.pc", "evil.pc", "../../../checkout/evil", "sub/evil",
                               "x>=/checkout/evil.pc"}) {
        SCOPED_TRACE(module);
        test::write_file(pkgconfig / "zlib.pc", std::string("Name: zlib\nRequires: ") + module + "\n");
        fs::remove(pkgconfig / "good.pc");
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

// Every spelling that once passed the check while pkg-config handed dependents a flag
// that runs a program (-B), or read a .pc file outside the sysroot, and spellings that
// mean no harm: the check refuses exactly those whose answer from pkg-config itself
// carries what it must not.
TEST_F(sysroot_files, the_check_agrees_with_what_pkg_config_reads_and_prints) {
    PELK_REQUIRE_PEER(test::have_program("pkg-config"), "pkg-config");
    const std::string bin = (dir.path() / "bin").string();
    const std::string outside = (host / "outside.pc").string();
    // Read, it hands on a flag of its own: what reading it looks like in the answer.
    test::write_file(host / "outside.pc", "Name: outside\nDescription: d\nVersion: 1\nCflags: -DREAD_OUTSIDE\n");
    test::write_file(pkgconfig / "plain.pc", "Name: plain\nDescription: d\nVersion: 1\nCflags: -DPLAIN\n");
    fs::create_symlink(host / "outside.pc", dir.path() / "outside-link.pc");
    const std::string head = "Name: zlib\nDescription: d\nVersion: 1\n";
    struct spelling {
        const char* what;
        std::string text;
    } spellings[] = {
        {"a variable in double quotes", "v=\"-DX -B" + bin + "/\"\n" + head + "Cflags: ${v}\n"},
        {"a variable in single quotes", "v='-DX -B" + bin + "/'\n" + head + "Cflags: ${v}\n"},
        {"a lone carriage return before Cflags", head + "URL: u\rCflags: -B" + bin + "/\n"},
        {"a form feed before the key", head + "\fCflags: -B" + bin + "/\n"},
        {"a form feed before the colon", head + "Cflags\f: -B" + bin + "/\n"},
        {"a vertical tab before the key", head + "\vCflags: -B" + bin + "/\n"},
        {"two dollars before a variable", "v=a -B" + bin + "/\n" + head + "Cflags: -DX$${v}\n"},
        {"a Requires naming a file after a carriage return", head + "URL: u\rRequires: " + outside + "\n"},
        {"a Requires after a vertical tab, to a link out", head + "\vRequires: " + (dir.path() / "outside-link.pc").string() + "\n"},
        {"a Requires through a quoted variable", "r=\"" + outside + "\"\n" + head + "Requires: ${r}\n"},
        {"a variable expanded twice", "x={y}\nv=$${x}\ny=-B" + bin + "/\n" + head + "Cflags: ${v}\n"},
        // Harmless ones pass.
        {"quotes that keep a definition whole", "v=\"-DX=1\"\n" + head + "Cflags: ${v} -I/a\n"},
        {"a continued line", head + "Cflags: -DA \\\n  -DB\nRequires: plain\n"},
        {"line ends of another system", "Name: zlib\r\nDescription: d\r\nVersion: 1\r\nCflags: -DA\r\n"},
        {"an escaped comment sign", head + "Cflags: -DA=\\#1\n"},
        {"a dollar before no brace", head + "Cflags: -DA=$x\n"},
    };
    for (const auto& s : spellings) {
        SCOPED_TRACE(s.what);
        test::write_file(pkgconfig / "zlib.pc", s.text);
        const auto answer = test::run_shell("PKG_CONFIG_LIBDIR='" + pkgconfig.string() +
                                            "' pkg-config --cflags --libs --static zlib 2>&1");
        const bool harmful = answer.output.find("-B" + bin) != std::string::npos ||
                             answer.output.find("-DREAD_OUTSIDE") != std::string::npos;
        const std::string refused = refusal({"zlib"});
        EXPECT_EQ(!refused.empty(), harmful) << "pkg-config said: " << answer.output << "\nthe check: " << refused;
        // The same of a toolchain's own sysroot, as far as which files are read.
        if (answer.output.find("-DREAD_OUTSIDE") != std::string::npos) {
            EXPECT_NE(refusal({"zlib"}, false), "");
        }
    }

    // A carriage return alone is refused wherever it stands, also where pkg-config reads
    // past it (the end of a comment is a line feed only): no line of the file may read
    // one way to pelk and another to pkg-config.
    test::write_file(pkgconfig / "zlib.pc", head + "# c\rCflags: -B" + bin + "/\n");
    EXPECT_EQ(refusal({"zlib"}, false), "The pkg-config file " + (pkgconfig / "zlib.pc").string() + " of the sysroot " +
                                            sysroot.string() + " holds the control character 0x0d: pelk can't tell "
                                            "for sure what pkg-config reads of it");
}

}  // namespace
}  // namespace ze::pm
