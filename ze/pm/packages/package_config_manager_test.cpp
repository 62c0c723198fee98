/*
 * Pins down how .pc text is written, how flags and .pc files are read, and how pkg-config is
 * queried, down to the exact wording of errors. The plain tests compare results with literal
 * tables and scratch files. The package_config_queries fixture runs the installed pkg-config over
 * files written for the occasion, so that pelk's own reading and writing are held against the
 * program's behaviour. codec() supplies the target that the emission tests alter one row at a
 * time. The last test puts a fake pkg-config first in PATH, which is process-wide state, and has
 * to put the saved value back after each query.
 */
#include "ze/pm/packages/package_config_manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {
namespace {

using strings = std::vector<std::string>;
using test::message_of;
using test::scratch_directory;

// A shared library with every field filled that the emitter prints, so that a row can show the
// effect of a field by clearing it. Changing a value here changes the expected text of nearly
// every emission row.
target_descriptor codec() {
    target_descriptor target;
    target.name = "codec";
    target.type = "shared-library";
    target.version = "2.1.0";
    target.description = "Encodes and decodes";
    target.url = "https://example.org/codec";
    target.dependencies = {dependency_descriptor("zlib >= 1.2")};
    target.link_libraries = {"m"};
    // Having sources is what earns the target its own -lcodec: the rows that clear them expect no
    // -L${libdir} -lcodec, whatever the library type.
    target.sources = {"codec.cpp"};
    return target;
}

TEST(package_config_manager, emit_configuration_of_a_library) {
    // The prefix goes into the text verbatim, and pkg-config expands ${pcfiledir} when it reads
    // the file. For a file in /opt/c/lib/pkgconfig, two levels up gives /opt/c, so the tree can be
    // moved without rewriting the file.
    EXPECT_EQ(package_config_manager::emit_configuration(codec(), "${pcfiledir}/../.."),
              "prefix=${pcfiledir}/../..\n"
              "exec_prefix=${prefix}\n"
              "libdir=${exec_prefix}/lib\n"
              "includedir=${prefix}/include\n"
              "\n"
              "Name: codec\n"
              "Description: Encodes and decodes\n"
              "Version: 2.1.0\n"
              "URL: https://example.org/codec\n"
              "Requires: zlib >= 1.2\n"
              "Cflags: -I${includedir}/codec\n"
              "Libs: -L${libdir} -lcodec\n"
              "Libs.private: -lm\n");
}

TEST(package_config_manager, emit_configuration_lines_by_type_and_fields) {
    // The variable block is the same for every type, even for an executable or data target that
    // has no Cflags or Libs line to use it.
    const std::string head = "prefix=/usr\nexec_prefix=${prefix}\nlibdir=${exec_prefix}/lib\nincludedir=${prefix}/include\n\n";
    struct row {
        std::string what;
        std::function<void(target_descriptor&)> change;
        std::string tail;  // the lines after the head
    };
    // The type decides the last lines. Executables and data get neither Cflags nor Libs; every
    // library gets Cflags. Link libraries go to Libs.private for a shared library, and to Libs for
    // a static or header library. A line with nothing to say is left out, not written empty:
    // without URL and dependencies, Version is followed directly by Cflags.
    const std::vector<row> rows = {
        {"executable", [](target_descriptor& t) { t.type = "executable"; },
         "Name: codec\nDescription: Encodes and decodes\nVersion: 2.1.0\nURL: https://example.org/codec\nRequires: zlib >= 1.2\n"},
        {"data", [](target_descriptor& t) { t.type = "data"; t.url.clear(); t.dependencies.clear(); },
         "Name: codec\nDescription: Encodes and decodes\nVersion: 2.1.0\n"},
        {"header library", [](target_descriptor& t) { t.type = "header-library"; t.sources.clear(); t.link_libraries.clear(); },
         "Name: codec\nDescription: Encodes and decodes\nVersion: 2.1.0\nURL: https://example.org/codec\nRequires: zlib >= 1.2\n"
         "Cflags: -I${includedir}/codec\n"},
        {"bare static library",
         [](target_descriptor& t) {
             t.type = "static-library";
             // Name, Description and Version are written even when the target lacks them: an empty
             // version becomes 0 and an empty description becomes the name.
             t.version.clear();
             t.description.clear();
             t.url.clear();
             t.link_libraries.clear();
             // Requires joins the dependencies with a comma and a blank, in their given order. A
             // scoped name keeps its scope, and a constraint follows its name only where there is
             // one.
             t.dependencies = {dependency_descriptor("@acme/json"), dependency_descriptor("@acme/fmt >= 10"), dependency_descriptor("z")};
             // Runtime dependencies must stay out of Requires, or everyone compiling or linking
             // against the target would need them too.
             t.runtime_dependencies = {dependency_descriptor("not-listed")};
         },
         "Name: codec\nDescription: codec\nVersion: 0\nRequires: @acme/json, @acme/fmt >= 10, z\n"
         "Cflags: -I${includedir}/codec\nLibs: -L${libdir} -lcodec\n"},
        {"several link libraries", [](target_descriptor& t) { t.link_libraries = {"m", "pthread"}; t.url.clear(); t.dependencies.clear(); },
         "Name: codec\nDescription: Encodes and decodes\nVersion: 2.1.0\nCflags: -I${includedir}/codec\n"
         "Libs: -L${libdir} -lcodec\nLibs.private: -lm -lpthread\n"},
        // Nothing of a static or header library carries its link libraries along: every
        // link that takes it names them, after it.
        {"static library with link libraries",
         [](target_descriptor& t) { t.type = "static-library"; t.link_libraries = {"m", "pthread"}; t.url.clear(); t.dependencies.clear(); },
         "Name: codec\nDescription: Encodes and decodes\nVersion: 2.1.0\nCflags: -I${includedir}/codec\n"
         "Libs: -L${libdir} -lcodec -lm -lpthread\n"},
        {"header library with link libraries",
         [](target_descriptor& t) { t.type = "header-library"; t.sources.clear(); t.url.clear(); t.dependencies.clear(); },
         "Name: codec\nDescription: Encodes and decodes\nVersion: 2.1.0\nCflags: -I${includedir}/codec\nLibs: -lm\n"},
        {"static library without sources",
         [](target_descriptor& t) { t.type = "static-library"; t.sources.clear(); t.url.clear(); t.dependencies.clear(); },
         "Name: codec\nDescription: Encodes and decodes\nVersion: 2.1.0\nCflags: -I${includedir}/codec\nLibs: -lm\n"},
        {"shared library without sources",
         [](target_descriptor& t) { t.sources.clear(); t.url.clear(); t.dependencies.clear(); },
         "Name: codec\nDescription: Encodes and decodes\nVersion: 2.1.0\nCflags: -I${includedir}/codec\n"
         "Libs.private: -lm\n"},
    };
    for (const auto& r : rows) {
        // Each row starts from a fresh codec(), so one row's change can't leak into the next.
        target_descriptor target = codec();
        r.change(target);
        EXPECT_EQ(package_config_manager::emit_configuration(target, "/usr"), head + r.tail) << r.what;
    }
}

TEST(package_config_manager, parse_flags_sorts_shell_words) {
    struct row {
        std::string flags;
        strings includes, link_directories, libraries, options;
    };
    const std::vector<row> rows = {
        {"-I/usr/include/a -L/usr/lib -la -lb -pthread", {"/usr/include/a"}, {"/usr/lib"}, {"a", "b"}, {"-pthread"}},
        {"", {}, {}, {}, {}},
        {" \t\r\n ", {}, {}, {}, {}},
        {"-I\"/opt/my dir/include\" -DX=1 -Wl,-rpath,/x", {"/opt/my dir/include"}, {}, {}, {"-DX=1", "-Wl,-rpath,/x"}},
        {"-I -L -l", {}, {""}, {""}, {"-I"}},
        {"'' \"\" x", {}, {}, {}, {"", "", "x"}},
        {"-I'a\\b' -Ic\\ d -I\\", {"a\\b", "c d", "\\"}, {}, {}, {}},
        {"-l'unterminated stretch", {}, {}, {"unterminated stretch"}, {}},
        {"-DA=\"x\"'y'z", {}, {}, {}, {"-DA=xyz"}},
        {"  -lm\n", {}, {}, {"m"}, {}},
    };
    for (const auto& r : rows) {
        const package_descriptor package = package_config_manager::parse_flags("mod", r.flags);
        EXPECT_EQ(package.name, "mod");
        // Flags carry no version, so the parser leaves it empty; find_package is what returns a
        // package with one.
        EXPECT_EQ(package.version, "");
        EXPECT_EQ(package.include_directories, r.includes) << r.flags;
        EXPECT_EQ(package.link_directories, r.link_directories) << r.flags;
        EXPECT_EQ(package.link_libraries, r.libraries) << r.flags;
        EXPECT_EQ(package.options, r.options) << r.flags;
    }
}

TEST(package_config_manager, environment_and_trimming) {
    using pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(package_config_manager::environment{}.process_options().environment, pairs{});
    // A sysroot of "/" means no sysroot, so the variable isn't set at all, just as for an empty
    // one.
    EXPECT_EQ((package_config_manager::environment{{}, {}, "/"}.process_options().environment), pairs{});
    // Directories are joined with colons, and the variables come in a fixed order: path, libdir,
    // sysroot. The comparison is of ordered lists, so reordering them in process_options() fails
    // here.
    EXPECT_EQ((package_config_manager::environment{{"/a", "/b"}, {"/c"}, "/sys"}.process_options().environment),
              (pairs{{"PKG_CONFIG_PATH", "/a:/b"}, {"PKG_CONFIG_LIBDIR", "/c"}, {"PKG_CONFIG_SYSROOT_DIR", "/sys"}}));
    // With search_path_set left false, an empty search list produces no PKG_CONFIG_PATH entry, so
    // the caller's own setting stays in force.
    EXPECT_EQ((package_config_manager::environment{{}, {"/c"}, ""}.process_options().environment),
              (pairs{{"PKG_CONFIG_LIBDIR", "/c"}}));

    EXPECT_EQ(package_config_manager::trimmed("1.2.3 \r\n\n"), "1.2.3");
    // Only blanks, carriage returns and line feeds are cut, and only at the end. A tab is not
    // among them, so the trailing one stays and leading space is untouched.
    EXPECT_EQ(package_config_manager::trimmed(" \tkeep\t"), " \tkeep\t");
    EXPECT_EQ(package_config_manager::trimmed(" \n"), "");
}

TEST(package_config_manager, required_modules_of_a_pc_text) {
    // Order of definition matters: with dep=lib${x} before x=z, x is still unknown and dep is
    // "lib"; the other way round it is "libz". The second expansion shows in the x={y} row:
    // v=$${x} is stored as "${y}", and using ${v} later, once y is known, gives "deep". In "a >=2
    // c, d" the operator word is ">=2" and c its version, so only a and d are names. Keys match in
    // any letter case but must match entirely, so RequiresX and _Requires don't count. Results
    // follow the text's order, whichever of the two fields comes first.
    const std::vector<std::pair<std::string, strings>> rows{
        {"Name: a\nVersion: 1\n", {}},
        {"Requires: b\n", {"b"}},
        // An operator after blanks and the word after it are the name's version, never a
        // name; an operator joined to a name is part of it to pkg-config.
        {"Requires: b >= 1.0, c,d e = 2 f<3 g!=4\n", {"b", "c", "d", "e", "f<3", "g!=4"}},
        {"Requires: low >= 2\n", {"low"}},
        {"Requires: a >=2 c, d\n", {"a", "d"}},
        {"Requires: a = = b\n", {"a", "b"}},
        {"Requires: a\t<\v1\fb , c\n", {"a", "b", "c"}},
        // An operator where a name goes is a name.
        {"Requires: a, >= 2\n", {"a", ">=", "2"}},
        {"Requires.private: p\nRequires: r\n", {"p", "r"}},
        {"  Requires  :  spaced \t\r\n", {"spaced"}},
        // "$$" is no escape: a dollar, then the variable.
        {"dep=lib${x}\nx=z\nRequires: ${dep} $${dep}\n", {"lib", "$lib"}},
        {"x=z\ndep=lib${x}\nRequires: ${dep}\n", {"libz"}},
        {"Requires: a \\\n b\n", {"a", "b"}},
        {"Requires: a # b\n# Requires: c\n", {"a"}},
        {"Requires: a\\#b\n", {"a#b"}},
        {"Requires.internal: i\nrequires: j\nRequiresX: k\nCflags: -I/x\n", {"j"}},
        {"REQUIRES.PRIVATE: p\n", {"p"}},
        {"Requires: ${unterminated\n", {}},
        {"Requires:\nRequires: >= 1\n", {">=", "1"}},
        {"Requires: last", {"last"}},
        // Read as pkg-config reads them: a carriage return ends a line, a form feed or a
        // vertical tab is a blank, a quoted variable loses its quotes, a value is expanded
        // again where it is used.
        {"Description: d\rRequires: cr\n", {"cr"}},
        {"\fRequires\v:\fff\n", {"ff"}},
        {"v=\"q1 q2\"\nw='q3'\nRequires: ${v},${w}\n", {"q1", "q2", "q3"}},
        {"x={y}\nv=$${x}\ny=deep\nRequires: ${v}\n", {"deep"}},
        {"1Requires: n\n_Requires: n\nRequires: a\\\rb\n", {"a", "b"}},
    };
    for (const auto& [text, modules] : rows) EXPECT_EQ(package_config_manager::required_modules(text), modules) << text;
}

TEST(package_config_manager, module_files_follow_what_each_requires) {
    scratch_directory dir;
    test::write_file(dir.path() / "first/top.pc", "Requires: mid, gone\n");
    // Must never be read, since first/top.pc is found earlier; if it were, "shadowed" would turn
    // up in the result.
    test::write_file(dir.path() / "second/top.pc", "Requires: shadowed\n");
    // Requires top again, which closes a loop: top, mid, top. Taking each module once is what ends
    // the walk.
    test::write_file(dir.path() / "second/mid.pc", "Requires.private: low >= 2\nRequires: top\n");
    test::write_file(dir.path() / "second/low.pc", "Name: low\n");
    test::write_file(dir.path() / "second/shadowed.pc", "Name: shadowed\n");
    // The middle directory doesn't exist and has to be passed over without an error.
    const strings directories{(dir.path() / "first").string(), (dir.path() / "missing").string(),
                              (dir.path() / "second").string()};
    std::vector<std::string> seen;
    for (const auto& each : package_config_manager::module_files({"top", "../second/low", "low"}, directories)) {
        // The path is shown relative to the scratch directory, whose own location varies. The byte
        // count shows that the text came along: "Requires: mid, gone" and its line feed make 20.
        seen.push_back(each.module + " " +
                       (each.file.empty() ? std::string("-") : each.file.lexically_relative(dir.path()).string()) + " " +
                       std::to_string(each.text.size()));
    }
    // The walk goes depth first: top, then mid and mid's low, and only then top's second
    // requirement, gone. The low asked for last is already listed and isn't repeated.
    // "../second/low" comes back without a file although first/../second/low.pc would lead to one:
    // a name that climbs out of a directory is not looked up.
    EXPECT_EQ(seen, (strings{"top first/top.pc 20", "mid second/mid.pc 41", "low second/low.pc 10", "gone - 0",
                             "../second/low - 0"}));
    EXPECT_TRUE(package_config_manager::module_files({}, directories).empty());
}

// pkg-config takes a module's "-uninstalled" file before its own, and looks a scoped
// package's name up below each directory: so does the list of what it reads.
TEST(package_config_manager, module_files_are_those_pkg_config_reads) {
    scratch_directory dir;
    test::write_file(dir.path() / "pc/top.pc", "Requires: @acme/scoped\n");
    // Only this variant requires other, so other in the result proves which of the two files was
    // read. The module is still reported as top, not top-uninstalled.
    test::write_file(dir.path() / "pc/top-uninstalled.pc", "Requires: @acme/scoped, other\n");
    test::write_file(dir.path() / "pc/@acme/scoped.pc", "Name: scoped\n");
    test::write_file(dir.path() / "pc/other.pc", "Name: other\n");
    std::vector<std::string> seen;
    for (const auto& each : package_config_manager::module_files({"top"}, {(dir.path() / "pc").string()})) {
        seen.push_back(each.module + " " + each.file.lexically_relative(dir.path()).string());
    }
    EXPECT_EQ(seen, (strings{"top pc/top-uninstalled.pc", "@acme/scoped pc/@acme/scoped.pc", "other pc/other.pc"}));

    // One larger than any real one is refused, never read whole.
    ASSERT_EQ(::truncate((dir.path() / "pc/other.pc").c_str(), off_t{1} << 30), 0);
    // truncate has grown the file to 1 GiB without writing that data, far past file_limit (1 << 20
    // bytes, 1 MiB). The message begins with the file's path, so a user can tell which package to
    // look at.
    EXPECT_EQ(message_of([&] { package_config_manager::module_files({"other"}, {(dir.path() / "pc").string()}); }),
              (dir.path() / "pc/other.pc").string() + ": larger than 1 MiB, more than such a file ever holds");
}

// Queries against the real pkg-config over .pc files of the test's own.
class package_config_queries : public ::testing::Test {
protected:
    void SetUp() override {
        PELK_REQUIRE_PEER(test::have_program("pkg-config"), "pkg-config");
        test::write_file(dir / "pc/demo.pc",
                         "prefix=/opt/demo\nincludedir=${prefix}/include\nlibdir=${prefix}/lib\n\n"
                         "Name: demo\nDescription: demo\nVersion: 1.5\n"
                         "Cflags: -I${includedir} -DDEMO\nLibs: -L${libdir} -ldemo\n");
        // PKG_CONFIG_LIBDIR replaces pkg-config's default directories, so packages installed on
        // the machine don't answer from there in place of the test's files.
        env.libdir_directories = {(dir / "pc").string()};
    }

    scratch_directory dir;
    package_config_manager::environment env;
};

TEST_F(package_config_queries, versions_and_flags) {
    EXPECT_EQ(package_config_manager::module_version("demo", env), "1.5");
    const package_descriptor found = package_config_manager::find_package(dependency_descriptor("demo >= 1.0"), env);
    EXPECT_EQ(found.name, "demo");
    EXPECT_EQ(found.version, "1.5");
    // pkg-config expands the variables itself: ${includedir} is ${prefix}/include, hence
    // /opt/demo/include. The directory need not exist.
    EXPECT_EQ(found.include_directories, strings{"/opt/demo/include"});
    EXPECT_EQ(found.link_directories, strings{"/opt/demo/lib"});
    EXPECT_EQ(found.link_libraries, strings{"demo"});
    EXPECT_EQ(found.options, strings{"-DDEMO"});
    EXPECT_EQ(package_config_manager::find_package(dependency_descriptor("demo"), env).version, "1.5");

    const auto libraries = package_config_manager::linked_libraries("demo", env);
    ASSERT_TRUE(libraries);
    EXPECT_EQ(libraries->link_libraries, strings{"demo"});
    // Only linker flags are asked for here, so the -I and -DDEMO of demo's Cflags must not appear.
    EXPECT_TRUE(libraries->include_directories.empty());
    // A module pkg-config doesn't know gives an empty optional here, where module_version throws
    // for the same name.
    EXPECT_FALSE(package_config_manager::linked_libraries("absent", env));

    package_config_manager::environment sysroot = env;
    sysroot.sysroot = "/sysroot";
    // pkg-config puts the sysroot in front of the -I path: /sysroot plus /opt/demo/include.
    EXPECT_EQ(package_config_manager::find_package(dependency_descriptor("demo"), sysroot).include_directories,
              strings{"/sysroot/opt/demo/include"});
}

// The modules a .pc file requires are those pkg-config itself names.
TEST_F(package_config_queries, required_modules_agree_with_pkg_config) {
    const strings texts{
        "Requires: demo >= 1.0, demo\nRequires.private: demo = 1.5\n",
        "v=de\nRequires: ${v}mo \\\n  demo\n# Requires: absent\n",
        "requires: demo\nREQUIRES.private: demo\n",
        "v=\"de\"\nURL: u\rRequires\f: ${v}mo\n",
        "x={v}\nw=$${x}\nv=demo\nRequires: ${w}\n",
        "Requires: a >= 1, b c\n",
        "Requires: a >=1 c\n",
        "Requires: a\t<=\t1\fb\nRequires.private: c = 1\n",
        "Requires: a>=1, b\n",
    };
    // Modules named in the texts need files, or pkg-config could not resolve them; demo comes from
    // SetUp. Version 1 meets the constraints used on them, such as a >= 1 and c = 1. The file
    // called a>=1.pc serves the text where the operator is joined to the name and so belongs to
    // it.
    for (const char* module : {"a", "b", "c", "a>=1"}) {
        test::write_file(dir / "pc" / (std::string(module) + ".pc"),
                         std::string("Name: ") + module + "\nDescription: d\nVersion: 1\n");
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string name = "case" + std::to_string(i);
        test::write_file(dir / "pc" / (name + ".pc"), "Name: " + name + "\nDescription: d\nVersion: 1\n" + texts[i]);
        strings named;
        for (const char* option : {"--print-requires", "--print-requires-private"}) {
            const auto listed =
                test::run_shell("PKG_CONFIG_LIBDIR='" + (dir / "pc").string() + "' pkg-config " + option + " " + name);
            ASSERT_EQ(listed.status, 0) << listed.output;
            std::istringstream lines(listed.output);
            // A line may carry a constraint, as in "demo >= 1.0"; cutting at the first blank
            // leaves the name. Without a blank, find gives npos and the line is kept as it is.
            for (std::string line; std::getline(lines, line);) named.push_back(line.substr(0, line.find(' ')));
        }
        strings ours = package_config_manager::required_modules(texts[i]);
        // The two sides differ in order and repetition: pkg-config is asked field by field, while
        // required_modules follows the text and keeps duplicates. The first text names demo three
        // times. Sorting and removing duplicates leaves the set of names to compare.
        for (strings* names : {&ours, &named}) {
            std::sort(names->begin(), names->end());
            names->erase(std::unique(names->begin(), names->end()), names->end());
        }
        EXPECT_EQ(ours, named) << texts[i];
        // Two empty lists would compare equal and prove nothing.
        EXPECT_FALSE(named.empty()) << texts[i];
    }
}

// What pkg-config itself makes of the files pelk writes: a plain --libs of a static
// library gives what a link needs, the library before what it needs; of a shared one,
// only --static adds what the library links itself.
TEST_F(package_config_queries, written_files_give_a_link_what_it_needs) {
    // Takes a target all the way round: its emitted .pc file, pkg-config's answer about it, and
    // parse_flags on that answer. The file stays on disk afterwards, and a later call for the same
    // name overwrites it.
    const auto libs_of = [&](const target_descriptor& target, const std::string& options) {
        test::write_file(dir / "pc" / (target.name + ".pc"), package_config_manager::emit_configuration(target, "/opt/x"));
        const auto said = test::run_shell("PKG_CONFIG_LIBDIR='" + (dir / "pc").string() + "' pkg-config " + options +
                                          " " + target.name);
        EXPECT_EQ(said.status, 0) << said.output;
        return package_config_manager::parse_flags(target.name, said.output).link_libraries;
    };
    // The qualified call is needed: the variable being declared hides the function of the same
    // name.
    target_descriptor codec = ze::pm::codec();
    // Replaces the zlib dependency, which has no .pc file in the test's directory, with demo,
    // which SetUp wrote.
    codec.dependencies = {dependency_descriptor("demo >= 1.0")};
    EXPECT_EQ(libs_of(codec, "--libs"), (strings{"codec", "demo"}));
    // Libs.private holds -lm for the shared library, so m shows up only with --static, between
    // codec and what codec requires.
    EXPECT_EQ(libs_of(codec, "--libs --static"), (strings{"codec", "m", "demo"}));
    codec.type = "static-library";
    codec.link_libraries = {"m", "pthread"};
    EXPECT_EQ(libs_of(codec, "--libs"), (strings{"codec", "m", "pthread", "demo"}));
    // Reads the codec.pc left by the static-library check just above, so it has to stay after it.
    const auto linked = package_config_manager::linked_libraries("codec", env);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->link_libraries, (strings{"codec", "m", "pthread", "demo"}));
    // /opt/x/lib comes from the prefix that libs_of writes; demo's own directory follows through
    // Requires.
    EXPECT_EQ(linked->link_directories, (strings{"/opt/x/lib", "/opt/demo/lib"}));
}

TEST_F(package_config_queries, failures_name_the_dependency) {
    EXPECT_EQ(message_of([&] { package_config_manager::find_package(dependency_descriptor("demo >= 2.0"), env); }),
              "Dependency 'demo >= 2.0' is not satisfied: version 1.5 of demo is installed");
    dependency_descriptor odd("demo");
    // The constraint is set on the field directly, so find_package itself meets an operator it
    // can't read. The message joins name and constraint again as 'demo ~> 1.0'.
    odd.constraint = "~> 1.0";
    EXPECT_EQ(message_of([&] { package_config_manager::find_package(odd, env); }),
              "Dependency 'demo ~> 1.0' has a constraint pelk cannot read: use one of =, !=, <, <=, >, >= followed by a version");
    const std::string missing = message_of([&] { package_config_manager::module_version("absent", env); });
    // Only pelk's opening words are compared exactly, as a prefix; what follows is pkg-config's
    // own wording, which differs between implementations.
    EXPECT_EQ(missing.rfind("Dependency 'absent' was not found by pkg-config: it said\n  ", 0), 0u) << missing;
    // The search starts at 30 to get past the 'absent' in pelk's own sentence, which begins at
    // position 12; a hit must come from pkg-config's text.
    EXPECT_NE(missing.find("absent", 30), std::string::npos);
    EXPECT_NE(missing.back(), '\n');
}

// What pkg-config says stays in its lines, each indented under pelk's and shown printable:
// none can pass for a line of pelk's own.
TEST(package_config_manager, what_pkg_config_says_keeps_its_lines_under_pelks) {
    scratch_directory dir;
    // Copied into a string because the pointer getenv returns may not survive the setenv calls
    // below.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Installs a shell script as pkg-config, puts its directory ahead of the saved PATH for one
    // query, then restores PATH before handing back the message.
    const auto found_by = [&](const std::string& script) {
        test::write_file(dir.path() / "pkg-config", "#!/bin/sh\n" + script);
        std::filesystem::permissions(dir.path() / "pkg-config", std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
        const std::string message = message_of([] { package_config_manager::module_version("demo", {}); });
        ::setenv("PATH", saved.c_str(), 1);
        return message;
    };
    // The carriage return before the line feed and the empty line disappear. The escape character
    // and the tab each become "?". The last line keeps its own two blanks after the two of the
    // indent, hence four.
    EXPECT_EQ(found_by("printf 'Package demo was not found.\\r\\nerror: fake\\n\\n  \\033[31mred\\tend\\n' >&2; exit 1"),
              "Dependency 'demo' was not found by pkg-config: it said\n  Package demo was not found.\n  error: fake\n"
              "    ?[31mred?end");
    EXPECT_EQ(found_by("exit 1"), "Dependency 'demo' was not found by pkg-config: it said nothing");

    // With the script gone and PATH reduced to this empty directory, an installed pkg-config can't
    // be found either. The failure to start is then reported in the same form as something
    // pkg-config said.
    std::filesystem::remove(dir.path() / "pkg-config");
    ::setenv("PATH", dir.path().c_str(), 1);
    const std::string message = message_of([] { package_config_manager::module_version("demo", {}); });
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(message, "Dependency 'demo' was not found by pkg-config: it said\n  pelk: 'pkg-config' was not found");
}

}  // namespace
}  // namespace ze::pm
