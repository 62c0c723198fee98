/*
 * Checks how a target's artifact, headers, data, expanded templates and generated pkg-config file
 * are laid out below an install prefix inside a staging directory. A fixture builds a small
 * project on disk and a request that describes it; the tests change that request, run the staging
 * calls on it and compare the resulting tree, file contents, modes or exception text. Where a test
 * covers planning, refusals or left-out files, it asks for the placements or the notice, which
 * needs no staged tree. Order matters within a test, because the request and the scratch directory
 * carry over from one call to the next, and staging replaces what an earlier run left in its
 * directory.
 */
#include "ze/pm/packages/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/directory_tree.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/package_config_manager.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using test::message_of;
using test::read_file;
using test::scratch_directory;
using test::tree_of;
using test::write_file;

// Follows symlinks, so for a link this gives the mode of the file it points to. A missing path
// yields no permission bits instead of throwing, so a comparison with 0755 then fails as an
// ordinary expectation. The mask keeps the set-id and sticky bits too, so a stray one of those
// also breaks the comparison.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// GoogleTest builds a new fixture object for each test, so a test may change the request or the
// project's files freely without affecting another test. Within one test the changes add up, which
// several tests rely on.
class staging_test : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir / "project";
        // The 0755 mode is set explicitly, since a freshly written text file would not be
        // executable; the layout test later expects the same mode on the staged copy.
        write_file(source / "build/libcodec.so", "ELF");
        ::chmod((source / "build/libcodec.so").c_str(), 0755);
        write_file(source / "include/codec.hpp", "#pragma once\n");
        write_file(source / "include/detail/impl.ipp", "// impl\n");
        // This file and the next two lie in an include directory without having a header
        // extension, so staging must skip them. They differ in the notice about left-out files:
        // upper.H and inline.tcc are named there, notes.txt is not.
        write_file(source / "include/detail/notes.txt", "not a header");
        write_file(source / "include/upper.H", "not a header either");
        write_file(source / "include/inline.tcc", "nor this");
        write_file(dir / "elsewhere/outside.h", "// from elsewhere\n");
        // Three kinds of link: one to a header beside it, one to a header outside the project, and
        // one to a whole directory outside. The first two are staged as regular content under the
        // link's name, while nothing below dirlink appears in the staged tree.
        fs::create_symlink("codec.hpp", source / "include/alias.hh");
        fs::create_symlink(dir / "elsewhere/outside.h", source / "include/detail/linked.h");
        fs::create_directory_symlink(dir / "elsewhere", source / "include/dirlink");
        write_file(source / "share/a.txt", "a");
        write_file(source / "share/sub/b.txt", "b");
        write_file(source / "assets/x.png", "png");
        write_file(source / "assets/deep/y.png", "png");
        // @NOPE@ is no known variable; the staged file must keep it as written, not blank it or
        // fail.
        write_file(source / "conf/codec.conf.in", "dir=@PELK_INSTALL_DATADIR@ name=@PELK_NAME@ keep=@NOPE@\n");
        // The doubled suffix shows that just one ".in" is removed: run.sh.in.in is staged as
        // run.sh.in. Mode 0750 differs from the usual defaults, so finding it on the staged script
        // means it was taken from the template.
        write_file(source / "conf/run.sh.in.in", "#!/bin/sh\necho @PELK_VERSION@\n");
        ::chmod((source / "conf/run.sh.in.in").c_str(), 0750);

        request.target.name = "codec";
        request.target.type = "shared-library";
        request.target.version = "2.1.0";
        request.target.sources = {"codec.cpp"};
        request.target.directory = source.string();
        // The second directory does not exist. Staging passes over it without an error, so the
        // tests using this request cover that case as well.
        request.target.include_directories = {"include", (dir / "absent").string()};
        // The first entry names a directory, whose subdirectories are kept below the destination
        // (sub/b.txt). The second is a pattern, whose matches land directly in the destination by
        // file name alone (assets/deep/y.png becomes images/y.png).
        request.target.data = {{"share", "share/codec"}, {"assets/**/*.png", "share/codec/images"}};
        request.target.templates = {{"conf/codec.conf.in", "etc"}, {"conf/run.sh.in.in", "bin"}};
        request.artifact = source / "build/libcodec.so";
        request.prefix = "/usr/local";
        request.staging_directory = dir / "stage";
        // Computed once from the target and prefix as they are here, and not refreshed when a test
        // changes either. Tests that go on to stage under another prefix therefore clear the
        // templates; one that kept them would expand the old /usr/local paths.
        request.variables = install_variables::of(request.target, request.prefix);
    }

    scratch_directory dir;
    fs::path source;
    staging::request request;
};

TEST_F(staging_test, lays_out_a_shared_library_under_its_prefix) {
    staging::stage(request);
    const fs::path root = dir / "stage/usr/local";
    // Compared as a complete list, so a file too many fails just as a missing one does.
    // Directories carry a trailing slash. Absent on purpose are notes.txt, upper.H, inline.tcc and
    // everything under dirlink; headers go below include/codec, named after the target.
    EXPECT_EQ(tree_of(dir / "stage"), (strings{
                                          "usr/",
                                          "usr/local/",
                                          "usr/local/bin/",
                                          "usr/local/bin/run.sh.in",
                                          "usr/local/etc/",
                                          "usr/local/etc/codec.conf",
                                          "usr/local/include/",
                                          "usr/local/include/codec/",
                                          "usr/local/include/codec/alias.hh",
                                          "usr/local/include/codec/codec.hpp",
                                          "usr/local/include/codec/detail/",
                                          "usr/local/include/codec/detail/impl.ipp",
                                          "usr/local/include/codec/detail/linked.h",
                                          "usr/local/lib/",
                                          "usr/local/lib/libcodec.so",
                                          "usr/local/lib/pkgconfig/",
                                          "usr/local/lib/pkgconfig/codec.pc",
                                          "usr/local/share/",
                                          "usr/local/share/codec/",
                                          "usr/local/share/codec/a.txt",
                                          "usr/local/share/codec/images/",
                                          "usr/local/share/codec/images/x.png",
                                          "usr/local/share/codec/images/y.png",
                                          "usr/local/share/codec/sub/",
                                          "usr/local/share/codec/sub/b.txt",
                                      }));
    EXPECT_EQ(mode_of(root / "lib/libcodec.so"), fs::perms(0755));
    // The expanded path is /usr/local/share, without the staging directory in front, because the
    // file has to be right once installed at its prefix.
    EXPECT_EQ(read_file(root / "etc/codec.conf"), "dir=/usr/local/share name=codec keep=@NOPE@\n");
    EXPECT_EQ(read_file(root / "bin/run.sh.in"), "#!/bin/sh\necho 2.1.0\n");
    EXPECT_EQ(mode_of(root / "bin/run.sh.in"), fs::perms(0750));
    EXPECT_EQ(read_file(root / "include/codec/alias.hh"), "#pragma once\n");
    EXPECT_EQ(read_file(root / "include/codec/detail/linked.h"), "// from elsewhere\n");
    EXPECT_FALSE(fs::is_symlink(root / "include/codec/alias.hh"));
    // The prefix is written relative to the .pc file's own directory: from lib/pkgconfig, two
    // levels up is usr/local. That keeps the staged file usable wherever the tree is moved.
    EXPECT_EQ(read_file(root / "lib/pkgconfig/codec.pc"),
              package_config_manager::emit_configuration(request.target, "${pcfiledir}/../.."));
}

TEST_F(staging_test, the_staged_pc_file_resolves_with_pkg_config) {
    PELK_REQUIRE_PEER(test::have_program("pkg-config"), "pkg-config");
    // The dependency on zlib has to resolve, or pkg-config would reject codec as well. This
    // stand-alone description offers version 1.3, which satisfies the ">= 1.2" asked for below,
    // and its -lz shows up later as proof that the dependency was followed.
    write_file(dir / "deps/zlib.pc", "prefix=/z\nName: zlib\nDescription: z\nVersion: 1.3\nLibs: -lz\n");
    request.target.dependencies = {dependency_descriptor("zlib >= 1.2")};
    request.target.link_libraries = {"m"};
    staging::stage(request);
    const fs::path pc = dir / "stage/usr/local/lib/pkgconfig";
    // PKG_CONFIG_PATH is searched before the default directories, so the zlib.pc written above
    // wins over one installed on the machine. The trailing space separates the assignment from the
    // command appended to it.
    const std::string env = "PKG_CONFIG_PATH=" + pc.string() + ":" + (dir / "deps").string() + " ";
    const auto validate = test::run_shell(env + "pkg-config --validate codec");
    EXPECT_EQ(validate.status, 0) << validate.output;
    const auto flags = test::run_shell(env + "pkg-config --cflags --libs codec");
    // Stops the test here on failure, since searching an error message for flags would only add
    // misleading failures.
    ASSERT_EQ(flags.status, 0) << flags.output;
    // ${pcfiledir}/../.. is the prefix inside the stage, wherever the stage is.
    const std::string prefix = (pc / "../..").string();
    // The path is compared with its "/../.." still in place, because pkg-config substitutes
    // pcfiledir as text and does not shorten the result.
    EXPECT_NE(flags.output.find("-I" + prefix + "/include/codec"), std::string::npos) << flags.output;
    EXPECT_NE(flags.output.find("-L" + prefix + "/lib"), std::string::npos) << flags.output;
    EXPECT_NE(flags.output.find("-lcodec"), std::string::npos) << flags.output;
    EXPECT_NE(flags.output.find("-lz"), std::string::npos) << flags.output;
    const auto version = test::run_shell(env + "pkg-config --modversion codec");
    EXPECT_EQ(version.output, "2.1.0\n");
}

// A dependency's manifest must not hand flags to its dependents through a line break.
TEST_F(staging_test, line_breaks_of_fields_never_reach_the_pc_file_as_lines) {
    PELK_REQUIRE_PEER(test::have_program("pkg-config"), "pkg-config");
    // Both kinds of line break are tried. Each control character becomes one space, so "\n" leaves
    // a single space before Cflags and "\r\n" leaves two before Libs, as the text expected below
    // shows.
    request.target.description = "a library\nCflags: -DINJECTED\r\nLibs: -linjected";
    staging::stage(request);
    const fs::path pc = dir / "stage/usr/local/lib/pkgconfig";
    const auto flags = test::run_shell("PKG_CONFIG_PATH=" + pc.string() + " pkg-config --cflags --libs codec");
    ASSERT_EQ(flags.status, 0) << flags.output;
    EXPECT_EQ(flags.output.find("INJECTED"), std::string::npos) << flags.output;
    EXPECT_EQ(flags.output.find("injected"), std::string::npos) << flags.output;
    // The newlines at both ends of the searched text matter: they prove that the whole description
    // sits on one line, with the would-be Cflags and Libs as plain words inside it.
    EXPECT_NE(read_file(pc / "codec.pc").find("\nDescription: a library Cflags: -DINJECTED  Libs: -linjected\n"),
              std::string::npos);

    // Pairs the name a field has in the error message with a function that spoils that field in a
    // target.
    struct field_case {
        std::string field;
        std::function<void(target_descriptor&)> set;
    };
    // For version, url and link library a line break is refused outright, unlike in the
    // description, where it turns into spaces. The description is refused only for a character
    // such as NUL. Its length of 10 (3 + 1 + 6) is passed explicitly, as the string would
    // otherwise end at the NUL.
    const std::vector<field_case> cases = {
        {"version", [](target_descriptor& t) { t.version = "1.0\nCflags: -DX"; }},
        {"url", [](target_descriptor& t) { t.url = "https://example.org\rCflags: -DX"; }},
        {"link library", [](target_descriptor& t) { t.link_libraries = {"m\nCflags: -DX"}; }},
        {"description", [](target_descriptor& t) { t.description = std::string("nul\0inside", 10); }},
    };
    for (const auto& c : cases) {
        // Without this, the tree staged earlier would still be there and the check that nothing
        // was staged would fail for the wrong reason.
        fs::remove_all(dir / "stage");
        // A fresh copy per case keeps one spoiled field from causing the next case's error. The
        // copies still hold the description with line breaks, which is accepted and so does not
        // get in the way.
        staging::request bad = request;
        c.set(bad.target);
        EXPECT_EQ(test::message_of([&] { staging::stage(bad); }),
                  "The " + c.field + " of codec holds a control character, which its pkg-config file can't carry");
        EXPECT_FALSE(fs::exists(dir / "stage")) << c.field << ": nothing is staged";
    }
}

TEST_F(staging_test, types_that_need_no_artifact_and_executables) {
    // With an empty artifact path, these two types must still stage, since neither has a built
    // file to install.
    request.artifact.clear();
    for (const std::string type : {"header-library", "data"}) {
        request.target.type = type;
        staging::stage(request);
        EXPECT_FALSE(fs::exists(dir / "stage/usr/local/lib/libcodec.so")) << type;
        // The include directories are the same in both rounds, yet only the header library
        // installs them. As "data" comes second, its check also shows that the headers of the
        // first round were cleared away.
        EXPECT_EQ(fs::exists(dir / "stage/usr/local/include/codec/codec.hpp"), type == "header-library") << type;
        EXPECT_TRUE(fs::exists(dir / "stage/usr/local/lib/pkgconfig/codec.pc")) << type;
    }
    // The path in the message is the empty artifact, which leaves two spaces between the colon and
    // "is".
    EXPECT_EQ(message_of([&] {
                  request.target.type = "executable";
                  staging::stage(request);
              }),
              "codec has not been built:  is missing");

    request.artifact = source / "build/libcodec.so";
    staging::stage(request);
    // The type decides the directory and the artifact keeps its file name, so the same libcodec.so
    // now goes to bin instead of lib. An executable gets no headers, and with them its .pc file
    // loses the Cflags line.
    EXPECT_TRUE(fs::exists(dir / "stage/usr/local/bin/libcodec.so"));
    EXPECT_FALSE(fs::exists(dir / "stage/usr/local/include"));
    EXPECT_EQ(read_file(dir / "stage/usr/local/lib/pkgconfig/codec.pc").find("Cflags"), std::string::npos);

    // Without the artifact, a library not built yet stages all the rest.
    request.target.type = "shared-library";
    request.artifact = source / "build/not-built-yet.so";
    // Turns off the check for the missing artifact, so a path that does not exist is no error
    // here.
    request.without_artifact = true;
    staging::stage(request);
    strings full = tree_of(dir / "stage");
    EXPECT_EQ(std::count(full.begin(), full.end(), "usr/local/lib/libcodec.so"), 0);
    request.without_artifact = false;
    request.artifact = source / "build/libcodec.so";
    staging::stage(request);
    // The two trees may differ by this one entry alone. The lib directory is already in the first
    // list because it holds pkgconfig, so no directory has to be added. Sorting puts the new name
    // where tree_of lists it.
    full.push_back("usr/local/lib/libcodec.so");
    std::sort(full.begin(), full.end());
    EXPECT_EQ(tree_of(dir / "stage"), full);
}

TEST_F(staging_test, staging_again_leaves_only_the_second_result) {
    staging::stage(request);
    request.target.data.clear();
    request.target.templates.clear();
    request.target.include_directories.clear();
    request.prefix = "/usr";
    staging::stage(request);
    // Nothing below usr/local survives the change of prefix, and include, etc, bin and share are
    // missing altogether: staging creates no directory for a kind of file the target doesn't have.
    EXPECT_EQ(tree_of(dir / "stage"), (strings{"usr/", "usr/lib/", "usr/lib/libcodec.so", "usr/lib/pkgconfig/",
                                               "usr/lib/pkgconfig/codec.pc"}));
}

// Headers and data at the project's root (include "." and data "."): the workspace state
// directory, a nested workspace's, and a staging directory inside the project stay out,
// so staging twice gives the same tree instead of nesting the sysroot into itself.
TEST_F(staging_test, a_root_laid_out_library_leaves_workspace_state_and_outputs_out) {
    const fs::path root_library = dir / "flat";
    write_file(root_library / "flat.h", "#pragma once\n");
    write_file(root_library / "detail/more.hpp", "#pragma once\n");
    // Real header names are used inside the state directories, so that only the .pelk directory
    // above them, at the top or nested in examples, can be what keeps them out.
    write_file(root_library / ".pelk/sysroot/usr/include/other/other.h", "#pragma once\n");
    write_file(root_library / ".pelk/build/flat/objects/gen.h", "#pragma once\n");
    write_file(root_library / "examples/.pelk/sysroot/usr/include/x.h", "#pragma once\n");
    request.target.name = "flat";
    request.target.type = "header-library";
    request.target.directory = root_library.string();
    request.target.include_directories = {"."};
    request.target.data = {{".", "share/flat"}};
    request.target.templates.clear();
    request.prefix = "/usr";
    request.staging_directory = root_library / "out/staging";
    const strings expected{"usr/",
                           "usr/include/",
                           "usr/include/flat/",
                           "usr/include/flat/detail/",
                           "usr/include/flat/detail/more.hpp",
                           "usr/include/flat/flat.h",
                           "usr/lib/",
                           "usr/lib/pkgconfig/",
                           "usr/lib/pkgconfig/flat.pc",
                           "usr/share/",
                           "usr/share/flat/",
                           "usr/share/flat/detail/",
                           "usr/share/flat/detail/more.hpp",
                           "usr/share/flat/flat.h"};
    // The second round is the telling one: by then out/staging holds flat.h and more.hpp, which
    // the "." entries would pick up again as share/flat/out/staging/usr/... if the staging
    // directory were not skipped.
    for (int time = 0; time < 2; ++time) {
        staging::stage(request);
        EXPECT_EQ(tree_of(request.staging_directory), expected) << time;
    }
    // What staging would lay out is known without writing anything.
    std::vector<std::string> planned;
    // Sources are normalized first, because an entry of "." can leave a "." component in the path.
    // Both ends are then made relative, to the project and to the staging directory, so the result
    // does not depend on where the scratch directory lies.
    for (const auto& each : staging::placements(request))
        planned.push_back(each.from.lexically_normal().lexically_relative(root_library).generic_string() + " > " +
                          each.to.lexically_relative(request.staging_directory).generic_string());
    // Data comes before headers in the plan, and the same source may appear once for each. The
    // generated flat.pc is not listed, having no source file to be copied from.
    EXPECT_EQ(planned, (strings{"detail/more.hpp > usr/share/flat/detail/more.hpp", "flat.h > usr/share/flat/flat.h",
                                "detail/more.hpp > usr/include/flat/detail/more.hpp", "flat.h > usr/include/flat/flat.h"}));
}

TEST_F(staging_test, destinations_names_and_patterns) {
    struct row {
        data_descriptor entry;
        strings staged;  // below the prefix, files only
    };
    // Destinations are normalized, so "x/.." means the prefix itself and a trailing slash changes
    // nothing. A name may bring its own subdirectory: doc with sub/renamed.txt gives
    // doc/sub/renamed.txt. The ** in a pattern also matches no directory at all, so share/a.txt is
    // found along with share/sub/b.txt, and both land side by side in flat. An absolute source
    // works like a relative one.
    const std::vector<row> rows = {
        {{"share/a.txt", "."}, {"a.txt"}},
        {{"share/a.txt", "x/.."}, {"a.txt"}},
        {{"share/a.txt", "share/app/"}, {"share/app/a.txt"}},
        {{"share/a.txt", "doc", "README"}, {"doc/README"}},
        {{"share/a.txt", "doc", "sub/renamed.txt"}, {"doc/sub/renamed.txt"}},
        {{"share/**/*.txt", "flat"}, {"flat/a.txt", "flat/b.txt"}},
        {{(source / "share/sub").string(), "abs"}, {"abs/b.txt"}},
    };
    for (const auto& r : rows) {
        // Called directly, with dir/out in the place of the prefix directory. The null variables
        // make this a plain copy; templates pass a map instead, as further down.
        staging::files_copy(request.target, {r.entry}, "data", dir / "out", nullptr);
        strings staged;
        for (const auto& item : tree_of(dir / "out"))
            if (item.back() != '/') staged.push_back(item);
        EXPECT_EQ(staged, r.staged) << r.entry.source << " -> " << r.entry.destination;
        // The next row compares the whole output directory, so this row's files have to go first.
        fs::remove_all(dir / "out");
    }

    // A named template keeps exactly its name; an unnamed one loses ".in".
    staging::files_copy(request.target, {{"conf/codec.conf.in", "a", "kept.in"}, {"conf/codec.conf.in", "b"}}, "template",
                        dir / "out", &request.variables);
    EXPECT_EQ(tree_of(dir / "out"), (strings{"a/", "a/kept.in", "b/", "b/codec.conf"}));
}

TEST_F(staging_test, failures) {
    const std::string prefix_of_source = source.string();
    // The kind is both the word used in the message and what decides below whether variables are
    // passed.
    struct row {
        std::string kind;
        data_descriptor entry;
        std::string message;
    };
    // Destinations are judged after normalizing: a/../../x comes to ../x and is refused, although
    // x/.. is accepted elsewhere because it stays at the prefix. Names are held to the same limit,
    // and are allowed only for a single file, since several files can't share one name.
    const std::vector<row> rows = {
        {"data", {"share/a.txt", ""}, "The data destination '' of codec must be a directory relative to the install prefix"},
        {"data", {"share/a.txt", "/etc"}, "The data destination '/etc' of codec must be a directory relative to the install prefix"},
        {"template", {"share/a.txt", "../share"},
         "The template destination '../share' of codec must be a directory relative to the install prefix"},
        {"data", {"share/a.txt", "a/../../x"},
         "The data destination 'a/../../x' of codec must be a directory relative to the install prefix"},
        {"data", {"*.none", "share"}, "The data '*.none' of codec matches no file in " + prefix_of_source},
        {"data", {"share/sub-only", "share"}, "The data 'share/sub-only' of codec matches no file in " + prefix_of_source},
        {"data", {"missing.txt", "share"}, "The data file " + prefix_of_source + "/missing.txt of codec does not exist"},
        {"data", {"share", "share", "x"},
         "The data 'share' of codec is given the name 'x', which is for a file named on its own, not a directory or a pattern"},
        {"template", {"conf/*.in", "etc", "x"},
         "The template 'conf/*.in' of codec is given the name 'x', which is for a file named on its own, not a directory or a pattern"},
        {"data", {"share/a.txt", "share", "../../../escaped"},
         "The data 'share/a.txt' of codec is given the name '../../../escaped', which leads out of its destination"},
        {"data", {"share/a.txt", "share", "/tmp/escaped"},
         "The data 'share/a.txt' of codec is given the name '/tmp/escaped', which leads out of its destination"},
    };
    // The directory has to exist while holding nothing but an empty subdirectory. It then fails as
    // matching no file, which is a different message from that of a missing path such as
    // missing.txt.
    fs::create_directories(source / "share/sub-only/empty");
    for (const auto& r : rows) {
        const install_variables::map* variables = r.kind == "template" ? &request.variables : nullptr;
        EXPECT_EQ(message_of([&] { staging::files_copy(request.target, {r.entry}, r.kind, dir / "out", variables); }), r.message)
            << r.entry.source << " -> " << r.entry.destination;
    }
    EXPECT_FALSE(fs::exists(dir / "escaped"));

    // A relative prefix fails before the staging directory is touched; a missing
    // artifact after it was emptied and the prefix directory made.
    write_file(dir / "stage/old", "old");
    request.prefix = "usr/local";
    EXPECT_EQ(message_of([&] { staging::stage(request); }), "The install prefix usr/local of codec is not absolute");
    // The old file is still there, which shows that the prefix was checked before the directory
    // was emptied.
    EXPECT_EQ(tree_of(dir / "stage"), strings{"old"});
    request.prefix = "/usr/local";
    request.artifact = source / "build/absent.so";
    EXPECT_EQ(message_of([&] { staging::stage(request); }),
              "codec has not been built: " + (source / "build/absent.so").string() + " is missing");
    EXPECT_EQ(tree_of(dir / "stage"), (strings{"usr/", "usr/local/"}));
}

// A fetched package's data and templates stay out of where programs, libraries and
// pkg-config files are looked for; its own come from its target. A workspace member's
// (the user's own) go where its manifest says.
TEST_F(staging_test, a_fetched_packages_data_stays_out_of_where_programs_and_libraries_are_found) {
    // A non-empty confined_to is what makes staging treat the request as a fetched package; the
    // same request with the list cleared, further down, is allowed the same destinations.
    request.confined_to = {source};
    request.target.include_directories.clear();  // its headers link to elsewhere
    struct row {
        data_descriptor entry;
        const char* kind;
        // The path below the prefix that the refusal names.
        std::string lands;  // empty: installed
    };
    // What counts is the first component of the final path, not how the entry is spelled. So
    // "share/../lib" is refused, as is the name "lib" at the top, while "bin/x" below doc is
    // doc/bin/x and passes. The lib* rule also takes in lib64 and libexec; include, etc and share
    // stay open.
    const std::vector<row> rows = {
        {{"share/a.txt", "bin", "sed"}, "data", "bin/sed"},
        {{"share/a.txt", "sbin"}, "data", "sbin/a.txt"},
        {{"share/a.txt", "lib/pkgconfig", "zlib.pc"}, "data", "lib/pkgconfig/zlib.pc"},
        {{"share/a.txt", "lib64"}, "data", "lib64/a.txt"},
        {{"share/a.txt", "libexec/codec"}, "data", "libexec/codec/a.txt"},
        {{"share/a.txt", ".", "lib"}, "data", "lib"},
        {{"share/a.txt", "share/../lib"}, "data", "lib/a.txt"},
        {{"share", "."}, "data", ""},  // a.txt and sub/b.txt, at the top
        {{"share/a.txt", "doc", "bin/x"}, "data", ""},
        {{"conf/run.sh.in.in", "bin"}, "template", "bin/run.sh.in"},
        {{"share/a.txt", "share/codec"}, "data", ""},
        {{"share/a.txt", "include/codec"}, "data", ""},
        {{"share/a.txt", "etc"}, "data", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.entry.source + " -> " + r.entry.destination + " " + r.entry.name);
        // Both lists are emptied so that the one entry of this row is all that can be refused.
        request.target.data.clear();
        request.target.templates.clear();
        (std::string(r.kind) == "data" ? request.target.data : request.target.templates).push_back(r.entry);
        const std::string refusal = message_of([&] { staging::placements(request); });
        if (r.lands.empty()) {
            // This is the text message_of gives when the call throws nothing.
            EXPECT_EQ(refusal, "(no exception)");
            continue;
        }
        EXPECT_EQ(refusal, std::string("The ") + r.kind + " '" + r.entry.source + "' of codec would install " + r.lands +
                               " (destination '" + r.entry.destination + "'): a fetched package installs no " + r.kind +
                               " into bin/, sbin/ or lib*/, where programs, libraries and pkg-config files are looked "
                               "for; those of its own come from its target alone");
        // Planning and staging must refuse alike, so that a caller who only asks for the
        // placements learns of the same error.
        EXPECT_EQ(message_of([&] { staging::stage(request); }), refusal);
        EXPECT_FALSE(fs::exists(dir / "stage/usr/local" / r.lands));
        // The user's own project installs its data where it says.
        staging::request own = request;
        own.confined_to.clear();
        EXPECT_EQ(message_of([&] { staging::placements(own); }), "(no exception)");
    }
}

// A template is expanded in memory: one larger than any real one is refused, never read
// whole (a sparse file costs a dependency nothing).
TEST_F(staging_test, a_template_larger_than_any_real_one_is_refused) {
    write_file(source / "conf/huge.conf.in", "x");
    // Extends the file to 1 GiB, 64 times the 16 MiB limit, without writing data. The test stops
    // if this fails, because the file would then be one byte long and the template would simply be
    // accepted.
    ASSERT_EQ(::truncate((source / "conf/huge.conf.in").c_str(), off_t{1} << 30), 0);
    request.target.templates = {{"conf/huge.conf.in", "etc"}};
    EXPECT_EQ(message_of([&] { staging::stage(request); }),
              (source / "conf/huge.conf.in").string() + ": larger than 16 MiB, more than such a file ever holds");
    EXPECT_FALSE(fs::exists(dir / "stage/usr/local/etc/huge.conf"));
}

// Files of the include directories that no header extension and no data entry carries
// are named, as is a library that installs no header at all; files nobody installs
// (hidden ones, manifests, the target's sources) are not.
TEST_F(staging_test, what_an_install_leaves_out_is_named_with_the_way_to_carry_it) {
    // Shared by several expected messages below, which differ in what comes before it and in the
    // example that follows it.
    const std::string extensions = "only files with the extensions .h, .hpp, .hxx, .hh, .ipp, .def and .inc are installed "
                                   "as headers. Carry the others with data, for example the source ";
    // Besides the two files named, the include directory holds detail/notes.txt and the linked
    // directory dirlink; neither is mentioned. The suggested destination is the directory where
    // the target's headers are installed anyway.
    EXPECT_EQ(staging::left_out(request), "codec leaves out include/inline.tcc, include/upper.H "
                                          "below its include_directories: " +
                                              extensions +
                                              "'include' with the destination 'include/codec' (a directory's contents "
                                              "land below the destination)");

    const fs::path gsl = dir / "gsl";
    // Five files without an extension: the notice names the first three in sorted order and sums
    // up span and util as "2 more".
    for (const char* name : {"algorithm", "assert", "byte", "span", "util"}) write_file(gsl / "include/gsl" / name, "#pragma once\n");
    // This file and the three after it must not be counted in the notice: a hidden file, one in a
    // hidden directory, a manifest and a source of the target.
    write_file(gsl / "include/.clang-format", "x");
    write_file(gsl / "include/.git/config", "x");
    write_file(gsl / "include/package.cpp", "x");
    write_file(gsl / "include/gsl/self_test.cc", "x");
    staging::request header_only;
    header_only.target.name = "microsoft-gsl";
    header_only.target.type = "header-library";
    header_only.target.directory = gsl.string();
    header_only.target.sources = {"include/gsl/self_test.cc"};
    header_only.target.include_directories = {"include"};
    header_only.prefix = "/usr";
    header_only.staging_directory = dir / "gsl-stage";
    EXPECT_EQ(staging::left_out(header_only),
              "microsoft-gsl installs no header, leaving out include/gsl/algorithm, include/gsl/assert, "
              "include/gsl/byte and 2 more below its include_directories: " +
                  extensions +
                  "'include' with the destination 'include/microsoft-gsl' (a directory's contents land below the "
                  "destination)");

    // Carried as the note says, <gsl/span> is found through the package's -I.
    header_only.target.data = {{"include", "include/microsoft-gsl"}};
    // An empty string means that nothing is left out; here the data entry for the directory covers
    // the files below it.
    EXPECT_EQ(staging::left_out(header_only), "");
    staging::stage(header_only);
    // The package's -I names include/microsoft-gsl, so <gsl/span> needs the gsl directory to
    // remain below it. It does, because a directory entry keeps the structure of its contents.
    EXPECT_EQ(read_file(dir / "gsl-stage/usr/include/microsoft-gsl/gsl/span"), "#pragma once\n");
    // So is a subdirectory given on its own: its contents, not itself, go below the destination.
    header_only.target.data = {{"include/gsl", "include/microsoft-gsl/gsl"}};
    EXPECT_EQ(staging::left_out(header_only), "");
    // With span carried on its own, four files remain, hence three names and "1 more". The message
    // also changes from "installs no header" to "leaves out", since one file of the include
    // directory is now installed.
    header_only.target.data = {{"include/gsl/span", "include/microsoft-gsl/gsl"}};
    EXPECT_EQ(staging::left_out(header_only),
              "microsoft-gsl leaves out include/gsl/algorithm, include/gsl/assert, include/gsl/byte and 1 more below "
              "its include_directories: " +
                  extensions +
                  "'include' with the destination 'include/microsoft-gsl' (a directory's contents land below the "
                  "destination)");

    // Include directories with nothing to install; a library naming none means none.
    header_only.target.data.clear();
    fs::create_directories(gsl / "empty");
    // One directory is missing and the other has no files; both are reported in the same way, by
    // the names given in the target.
    header_only.target.include_directories = {"absent", "empty"};
    EXPECT_EQ(staging::left_out(header_only),
              "microsoft-gsl installs no header: its include_directories ('absent', 'empty') hold no file with "
              "the extensions .h, .hpp, .hxx, .hh, .ipp, .def and .inc");
    header_only.target.include_directories.clear();
    // With no include directories named there is nothing to report for any of these types,
    // libraries included.
    for (const std::string type : {"header-library", "static-library", "shared-library", "executable", "data"}) {
        header_only.target.type = type;
        header_only.artifact = source / "build/libcodec.so";
        EXPECT_EQ(staging::left_out(header_only), "") << type;
    }
    // This request still has inline.tcc and upper.H in its include directory, but an executable
    // installs no headers, so none can be missing.
    request.target.type = "executable";
    EXPECT_EQ(staging::left_out(request), "");
}

// A library whose include directories are its own top ("include" and "."), as ported
// libraries often are: only files a source could include are proposed, never the
// project's READMEs, licences, build scripts, tests or documents.
TEST_F(staging_test, only_files_a_compiler_could_include_are_named_as_left_out) {
    const fs::path port = dir / "port";
    // The "." entry makes each of these part of an include directory, yet none may be named. Some
    // sit right beside headers, such as port/README.md next to port.h, so being near a header is
    // not enough for a file with a document's extension. AUTHORS in third_party/benchmark has no
    // extension, but a CMakeLists.txt shares its directory.
    for (const char* name : {"AUTHORS", "LICENSE", "NEWS", "CMakeLists.txt", "CONTRIBUTING.md", "README.md",
                             "doc/index.md", "doc/bench/db_bench.html", "cmake/leveldbConfig.cmake.in",
                             "third_party/benchmark/AUTHORS", "third_party/benchmark/CMakeLists.txt",
                             "db/db_test.cc", "db/c_test.c", "port/README.md", "util/env_posix_test_helper.txt"}) {
        write_file(port / name, "x");
    }
    for (const char* name : {"include/leveldb/db.h", "db/db_impl.h", "port/port.h", "util/hash.h"})
        write_file(port / name, "#pragma once\n");
    write_file(port / "db/db_impl.cc", "int x;\n");
    staging::request ported;
    ported.target.name = "leveldb";
    ported.target.type = "static-library";
    ported.target.directory = port.string();
    ported.target.sources = {"db/db_impl.cc"};
    ported.target.include_directories = {"include", "."};
    ported.prefix = "/usr";
    ported.staging_directory = dir / "port-stage";
    ported.without_artifact = true;
    EXPECT_EQ(staging::left_out(ported), "");

    // Included files of other extensions, and files without one in a directory of
    // headers: beside headers, or below the top among files without extension only.
    for (const char* name : {"util/Upper.H", "util/inline.tcc", "util/VERSION", "compat/optional", "compat/variant"})
        write_file(port / name, "#pragma once\n");
    // Uppercase sorts before lowercase, so after util/Upper.H come util/VERSION and
    // util/inline.tcc, the "2 more". The example takes the first file named and keeps its
    // directory in the destination, so that compat/optional is still included by that path.
    EXPECT_EQ(staging::left_out(ported),
              "leveldb leaves out compat/optional, compat/variant, util/Upper.H and 2 more below its "
              "include_directories: only files with the extensions .h, .hpp, .hxx, .hh, .ipp, .def and .inc are "
              "installed as headers. Carry those that dependents include with data entries naming each file, for "
              "example the source 'compat/optional' with the destination 'include/leveldb/compat'");
    // One file with an extension is enough to stop compat from counting as a directory of
    // extensionless headers, so optional and variant drop out of the notice. VERSION was named
    // only for lying beside util/hash.h, and is removed to leave the two files with unusual
    // extensions.
    write_file(port / "compat/NOTES.md", "x");
    fs::remove(port / "util/VERSION");
    EXPECT_EQ(staging::left_out(ported),
              "leveldb leaves out util/Upper.H, util/inline.tcc below its include_directories: only files with the "
              "extensions .h, .hpp, .hxx, .hh, .ipp, .def and .inc are installed as headers. Carry those that "
              "dependents include with data entries naming each file, for example the source 'util/Upper.H' with the "
              "destination 'include/leveldb/util'");
}

// Only the text of the name is looked at; none of these files exist. The last extension decides,
// so b.tar.h is a header and a.h.txt is not, and case counts, so a.H is refused. A leading dot
// starts a hidden name and not an extension, which rules out ".h".
TEST(staging, is_header_matches_the_last_extension_exactly) {
    for (const std::string name : {"a.h", "a.hpp", "a.hxx", "a.hh", "a.ipp", "a.def", "a.inc", "dir.x/b.tar.h"})
        EXPECT_TRUE(staging::is_header(name)) << name;
    for (const std::string name : {"a.H", "a.HPP", "a.tcc", "a.h.txt", "h", ".h", "a.cpp"})
        EXPECT_FALSE(staging::is_header(name)) << name;
}

}  // namespace
}  // namespace ze::pm
