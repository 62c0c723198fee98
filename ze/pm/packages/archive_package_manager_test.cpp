/*
 * Runs the archive package manager on real files: packages are packed from a staged tree or
 * written member by member, installed below a scratch root, and judged by the files, JSON records
 * and messages that result. The manager class declares no data members and its operations are
 * const, so what one install leaves for the next lies on disk. Many tests list the tree before an
 * operation and compare the listing afterwards, which shows stray files and directories as well as
 * wrong contents. Refusals are judged by message and tree together, because a right message after
 * a partial write would still be a failure.
 */
#include "ze/pm/packages/archive_package_manager.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/directory_tree.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/packages/tar_archive.hpp"
#include "ze/pm/packages/tar_entry_fixture.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using kind = tar_archive::entry::kind;
using tar_entries::directory;
using tar_entries::file;
using tar_entries::symlink;
using test::message_of;
using test::scratch_directory;
using test::tree_of;
using strings = std::vector<std::string>;

// The prefix must agree with the paths of the package's members, since install refuses a member
// that is not below it: "usr/bin/x" goes with "/usr", while "etc/x" does not.
package_metadata metadata_of(std::string name, std::string version = "1.0.0", std::string prefix = "/usr") {
    package_metadata metadata;
    metadata.name = std::move(name);
    metadata.version = std::move(version);
    metadata.architecture = "x86_64";
    metadata.prefix = std::move(prefix);
    return metadata;
}

// A package file written straight from members, for archives pack would never make.
fs::path package_of(const fs::path& path, const package_metadata& metadata, std::vector<tar_archive::entry> members) {
    tar_archive::entry head;
    head.path = ".pelk-package.json";
    // The name and prefix go into the JSON unchecked, which is how the tests below get an archive
    // whose metadata claims a name such as "../../outside/evil". Install has to catch that when it
    // reads the package.
    head.data = archive_package_manager::metadata_to_json(metadata).dump(2) + "\n";
    // The list was taken by value, so putting the metadata in front does not alter the member
    // tables that the loops below pass in.
    members.insert(members.begin(), head);
    tar_archive::write(path, members);
    return path;
}

TEST(package_managers, by_name_gives_the_archive_format_or_refuses) {
    EXPECT_EQ(package_managers::by_name("")->name(), "archive");
    EXPECT_EQ(package_managers::by_name("archive")->name(), "archive");
    EXPECT_EQ(package_managers::by_name("archive")->unavailable_reason(), "");
    // Matching is exact: "DEB" and "Archive" differ from known names only in case and "pacman "
    // only by its trailing space, so a lookup that folded case or trimmed would fail here.
    for (const std::string name : {"DEB", "Archive", "zip", "pacman "})
        EXPECT_EQ(message_of([&] { package_managers::by_name(name); }),
                  "The toolchain asks for the package manager '" + name +
                      "', which pelk does not drive. Known package managers: archive, pacman, rpm, deb");
}

// The default prefix is not the "/usr" that the helper above fills in, so metadata built by hand
// in a test stands for a package below /usr/local unless it says otherwise.
TEST(package_metadata, defaults) {
    const package_metadata metadata;
    EXPECT_EQ(metadata.prefix, "/usr/local");
    EXPECT_EQ(metadata.root, fs::path("/"));
    EXPECT_TRUE(metadata.name.empty() && metadata.version.empty() && metadata.description.empty() &&
                metadata.url.empty() && metadata.architecture.empty() && metadata.post_install.empty() &&
                metadata.pre_remove.empty() && metadata.post_remove.empty());
    EXPECT_TRUE(metadata.dependencies.empty() && metadata.dependency_libraries.empty());
}

// Pins the document byte for byte, including the key order and the empty fields that are written
// out rather than dropped. These bytes are part of the package file, so a change of layout also
// changes the checksum of an otherwise equal package.
TEST(archive_package_manager, metadata_document_layout_and_reading) {
    const archive_package_manager manager;
    package_metadata metadata = metadata_of("example");
    EXPECT_EQ(manager.file_name(metadata), "example-1.0.0.pelk.tar");
    EXPECT_EQ(archive_package_manager::metadata_to_json(metadata).dump(2) + "\n",
              "{\n"
              "  \"schema\": 1,\n"
              "  \"name\": \"example\",\n"
              "  \"version\": \"1.0.0\",\n"
              "  \"description\": \"\",\n"
              "  \"url\": \"\",\n"
              "  \"architecture\": \"x86_64\",\n"
              "  \"prefix\": \"/usr\",\n"
              "  \"dependencies\": []\n"
              "}\n");
    metadata.dependencies = {"zlib >= 1.2", "@acme/json"};
    metadata.description = "says \"hi\"";
    // The JSON has no key for this script, so the value must be lost on the way through. It is
    // cleared again before the comparison; a writer and reader that carried it would make the two
    // differ.
    metadata.post_install = "not stored";
    const auto back = archive_package_manager::metadata_from_json(archive_package_manager::metadata_to_json(metadata));
    metadata.post_install.clear();
    EXPECT_EQ(back, metadata);

    // Reading does not throw on a missing field or one of the wrong type but falls back to the
    // default, and a document that is not an object gives plain defaults. Inside the dependency
    // array a value that is no string keeps its place as an empty string: ["x", 1, null] becomes
    // "x", "", "". Rejecting an unusable name or prefix is therefore left to install.
    const std::vector<std::pair<std::string, package_metadata>> documents = {
        {R"({"name": "a"})", [] { package_metadata m; m.name = "a"; return m; }()},
        {R"({"name": 3, "prefix": 5, "dependencies": ["x", 1, null]})",
         [] { package_metadata m; m.dependencies = {"x", "", ""}; return m; }()},
        {R"({"prefix": "/opt", "dependencies": "x"})", [] { package_metadata m; m.prefix = "/opt"; return m; }()},
        {R"([1, 2])", package_metadata{}},
    };
    for (const auto& [text, expected] : documents)
        EXPECT_EQ(archive_package_manager::metadata_from_json(parse_json(text)), expected) << text;
}

TEST(archive_package_manager, packing_is_deterministic_and_metadata_comes_first) {
    scratch_directory dir;
    test::write_file(dir / "stage/usr/bin/tool", "#!/bin/sh\n");
    // In byte order '!' (0x21) comes before '.' (0x2E), so sorting the metadata member in with the
    // staged files would push it to second place.
    test::write_file(dir / "stage/!early", "sorts before the metadata member");
    test::write_file(dir / "stage/usr/include/tool/tool.hpp", "#pragma once\n");
    ::chmod((dir / "stage/usr/bin/tool").c_str(), 0755);
    const archive_package_manager manager;
    const auto metadata = metadata_of("tool");

    const fs::path first = manager.pack(metadata, dir / "stage", dir / "out1");
    EXPECT_EQ(first, dir / "out1/tool-1.0.0.pelk.tar");
    // Times and modes of the tree change nothing but what the archive records.
    ::utime((dir / "stage/usr/bin/tool").c_str(), nullptr);
    const fs::path second = manager.pack(metadata, dir / "stage", dir / "out2");
    EXPECT_EQ(test::read_file(first), test::read_file(second));
    EXPECT_EQ(sha256::of_file(first), sha256::of_file(second));
    // The listing of the whole output directory shows that packing leaves no temporary file beside
    // the package.
    EXPECT_EQ(tree_of(dir / "out1"), strings{"tool-1.0.0.pelk.tar"});

    const auto members = tar_archive::parse(tar_archive::read(first));
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members[0].path, ".pelk-package.json");
    EXPECT_EQ(members[0].mode, 0644u);
    EXPECT_EQ(members[1].path, "!early");

    // A staging directory that does not exist counts as an empty tree, not as an error, and gives
    // a package of metadata alone.
    const fs::path bare = manager.pack(metadata, dir / "no-stage", dir / "out3");
    const auto only = tar_archive::parse(tar_archive::read(bare));
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].path, ".pelk-package.json");
}

// GoogleTest builds a new fixture for each test, so no installed tree leaks from one into the
// next. The root is only named here, not created: install has to make it, unless a test puts
// something there first.
class archive_install : public ::testing::Test {
protected:
    fs::path stage(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                   const std::string& prefix = "/usr", const std::string& version = "1.0.0") {
        // The version is part of the directory name so that files of 1.0.0 do not slip into the
        // package of 2.0.0. Staging the same name and version again within a test would add to the
        // first tree.
        const fs::path staging = dir / ("stage-" + name + "-" + version);
        for (const auto& [path, content] : files) test::write_file(staging / path, content);
        // Packages go beside the root, not into it, so listings of the root show only what install
        // and the test itself put there.
        return manager.pack(metadata_of(name, version, prefix), staging, dir / "packages");
    }
    // This prefix selects the database that query, list and uninstall read. Where install puts the
    // record depends on the prefix inside the package, so the two must agree for a package to be
    // found again.
    install_location at(const std::string& prefix = "/usr") const { return {root, prefix}; }

    scratch_directory dir;
    // Initialised from the scratch directory, which must therefore stay declared above it.
    fs::path root = dir / "root";
    archive_package_manager manager;
};

TEST_F(archive_install, install_then_uninstall_leaves_an_empty_root_as_it_was) {
    const fs::path package = stage("tool", {{"usr/bin/tool", "binary"}});
    manager.install(package, at());
    EXPECT_EQ(test::read_file(root / "usr/bin/tool"), "binary");

    const fs::path record = root / "usr/lib/pelk/packages/tool.json";
    const auto json = parse_json(test::read_file(record));
    const auto r = archive_package_manager::record_from_json(json);
    EXPECT_EQ(r.files, strings{"usr/bin/tool"});
    // Directories are recorded in the order they were made, parents first: those the files needed,
    // then those for the database. The root was created too but is not listed, so uninstall
    // empties it without claiming it.
    EXPECT_EQ(r.directories, (strings{"usr", "usr/bin", "usr/lib", "usr/lib/pelk", "usr/lib/pelk/packages"}));
    EXPECT_EQ(r.checksum, sha256::of_file(package));
    // Reading the record and writing it again gives the same bytes, so no field is lost in
    // between. Uninstall and upgrades depend on that, since they rewrite the records of packages
    // that stay.
    EXPECT_EQ(test::read_file(record), archive_package_manager::record_to_json(r).dump(2) + "\n");

    const auto found = manager.query("tool", at());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (installed_package{"tool", "1.0.0", {"usr/bin/tool"}, r.checksum}));
    EXPECT_FALSE(manager.query("other", at()));

    manager.uninstall("tool", at());
    EXPECT_EQ(tree_of(root), strings{});
    EXPECT_FALSE(manager.query("tool", at()));
    // A second uninstall is an error rather than a silent success, and it names the prefix that
    // was searched.
    EXPECT_EQ(message_of([&] { manager.uninstall("tool", at()); }), "tool is not installed under " + (root / "usr").string());
}

TEST_F(archive_install, install_then_uninstall_leaves_a_populated_root_as_it_was) {
    test::write_file(root / "usr/bin/existing", "e");
    test::write_file(root / "etc/config", "c");
    // This directory is empty now and will be empty again once the package is gone. It has to
    // survive all the same: install did not create it, so it is not in the record, and being empty
    // alone is no ground for removal.
    fs::create_directories(root / "usr/lib");
    fs::create_symlink("existing", root / "usr/bin/alias");
    const auto before = tree_of(root);
    const fs::path package = stage("tool", {{"usr/bin/tool", "t"}, {"usr/lib/libtool.so", "l"}, {"usr/share/tool/data", "d"}});
    manager.install(package, at());
    EXPECT_EQ(test::read_file(root / "usr/bin/existing"), "e");
    manager.uninstall("tool", at());
    EXPECT_EQ(tree_of(root), before);
}

TEST_F(archive_install, a_file_that_stays_keeps_its_record_and_fails_the_uninstall) {
    const fs::path package = stage("tool", {{"usr/bin/tool", "t"}, {"usr/share/tool/data", "d"}});
    manager.install(package, at());
    // A non-empty directory in a file's place: not removable without recursion, even by root.
    fs::remove(root / "usr/share/tool/data");
    test::write_file(root / "usr/share/tool/data/inside", "x");
    const std::string message = message_of([&] { manager.uninstall("tool", at()); });
    // Only the start of the message is compared, because the reason in the parentheses comes from
    // the failed deletion and its wording can vary.
    EXPECT_EQ(message.rfind("Couldn't uninstall tool: " + (root / "usr/share/tool/data").string() + " can't be removed (", 0),
              0u)
        << message;
    EXPECT_EQ(message.find('\n'), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "usr/bin/tool"));
    const auto left = manager.query("tool", at());
    ASSERT_TRUE(left);
    // The record is cut down to the file that is still there, not dropped. That keeps the file
    // owned and lets uninstall be called again once the obstacle is gone.
    EXPECT_EQ(left->files, strings{"usr/share/tool/data"});

    fs::remove_all(root / "usr/share/tool/data");
    manager.uninstall("tool", at());
    // An empty root after the second try also shows that the shortened record kept its
    // directories; with the file list alone, usr and usr/share would have stayed behind.
    EXPECT_EQ(tree_of(root), strings{});
}

// With no files to place, the directories on the way to the record are the only ones made. They
// must be recorded like others, or uninstalling would leave usr/lib/pelk/packages behind.
TEST_F(archive_install, a_package_of_no_files_installs_into_a_missing_root) {
    const fs::path package = manager.pack(metadata_of("empty"), dir / "no-stage", dir / "packages");
    manager.install(package, at());
    EXPECT_EQ(manager.query("empty", at())->files, strings{});
    manager.uninstall("empty", at());
    EXPECT_EQ(tree_of(root), strings{});
}

TEST_F(archive_install, records_go_under_the_prefix_the_package_was_staged_for) {
    const fs::path package = stage("tool", {{"usr/local/bin/tool", "x"}}, "/usr/local");
    // The location says /usr but the package was staged for /usr/local, and the package wins. A
    // caller that goes on to query with the prefix it passed here finds nothing.
    manager.install(package, at("/usr"));
    EXPECT_TRUE(fs::exists(root / "usr/local/lib/pelk/packages/tool.json"));
    EXPECT_FALSE(manager.query("tool", at("/usr")));
    EXPECT_TRUE(manager.query("tool", at("/usr/local")));
}

// A prefix looks movable (its .pc files name ${pcfiledir}), so it gets copied: the copy's
// records name the prefix they were written under, and act on the copy alone.
TEST_F(archive_install, a_copied_prefix_installs_and_uninstalls_its_own_files_only) {
    manager.install(stage("z", {{"opt/a/lib/libz.a", "1"}, {"opt/a/include/z.h", "1"}}, "/opt/a"), at("/opt/a"));
    fs::copy(root / "opt/a", root / "opt/b", fs::copy_options::recursive);
    // Taken before anything acts on the copy, so that later comparisons show whether an upgrade or
    // uninstall below opt/b reached back into opt/a.
    const auto a = tree_of(root / "opt/a");

    const auto copied = manager.query("z", at("/opt/b"));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->files.size(), 2u);
    // The copied record still says "opt/a/lib/libz.a"; read through the location /opt/b it has to
    // come out as "opt/b/lib/libz.a".
    for (const auto& file : copied->files) EXPECT_EQ(file.rfind("opt/b/", 0), 0u) << file;

    // An upgrade into the copy replaces the copy's files.
    manager.install(stage("z", {{"opt/b/lib/libz.a", "2"}}, "/opt/b", "2.0.0"), at("/opt/b"));
    EXPECT_EQ(test::read_file(root / "opt/b/lib/libz.a"), "2");
    // This header was in 1.0.0 only, so the upgrade deletes it from the old record. That record
    // names it below opt/a, and deleting the path as written would have damaged the original
    // prefix and left the copy's header in place.
    EXPECT_FALSE(fs::exists(root / "opt/b/include/z.h"));
    EXPECT_EQ(tree_of(root / "opt/a"), a);

    manager.uninstall("z", at("/opt/b"));
    EXPECT_FALSE(fs::exists(root / "opt/b/lib/libz.a"));
    EXPECT_FALSE(manager.query("z", at("/opt/b")));
    EXPECT_EQ(tree_of(root / "opt/a"), a) << "the original prefix is whole";
    EXPECT_EQ(manager.query("z", at("/opt/a"))->version, "1.0.0");
}

// Records are only ever written by install, but a record naming anything outside its prefix
// is damage: refused with its path, and nothing is removed through it.
TEST_F(archive_install, a_record_naming_anything_outside_its_prefix_removes_nothing) {
    // The victim lies inside the root but outside the prefix, so a check against the root alone
    // would let it be deleted.
    test::write_file(root / "victim/keys", "secret");
    test::write_file(root / "opt/c/own", "own");
    const fs::path record = root / "opt/c/lib/pelk/packages/evil.json";
    // The names cover a sibling tree, a path that starts with the prefix but climbs out of it, an
    // absolute path, a directory that shares only the letters ("opt/cc" is not below "opt/c"), and
    // the prefix itself, which is not below itself. The last two fail if paths are compared as
    // text and not by component.
    for (const std::string named : {"victim/keys", "opt/c/../../victim/keys", "/victim/keys", "opt/cc/x", "opt/c"}) {
        archive_package_manager::record r;
        r.metadata = metadata_of("evil", "1.0.0", "/opt/c");
        // The good file comes first on purpose. If each name were checked just before its
        // deletion, opt/c/own would be gone by the time the bad one was met; the whole record has
        // to be checked before the first deletion.
        r.files = {"opt/c/own", named};
        test::write_file(record, archive_package_manager::record_to_json(r).dump(2) + "\n");
        const std::string message = message_of([&] { manager.uninstall("evil", at("/opt/c")); });
        EXPECT_NE(message.find("The install record " + record.string() + " is damaged: it names '" + named + "'"),
                  std::string::npos)
            << message;
        EXPECT_EQ(test::read_file(root / "victim/keys"), "secret") << named;
        EXPECT_EQ(test::read_file(root / "opt/c/own"), "own") << named;
        EXPECT_TRUE(fs::exists(record)) << named;
    }

    // Install refuses a member it could not name below its prefix.
    const fs::path outside = package_of(dir / "outside.tar", metadata_of("evil"), {file("etc/x")});
    EXPECT_NE(message_of([&] { manager.install(outside, at()); }).find("The archive holds 'etc/x', which is not below its prefix /usr"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(root / "etc"));
}

TEST_F(archive_install, reinstalling_replaces_the_previous_install) {
    const fs::path first = stage("tool", {{"usr/bin/tool", "one"}, {"usr/share/tool/old", "old"}});
    manager.install(first, at());
    // Installing the same package again meets its own files on disk, and these must not count as
    // conflicts.
    manager.install(first, at());
    EXPECT_EQ(manager.query("tool", at())->checksum, sha256::of_file(first));

    const fs::path second = stage("tool", {{"usr/bin/tool", "two"}}, "/usr", "2.0.0");
    manager.install(second, at());
    EXPECT_EQ(test::read_file(root / "usr/bin/tool"), "two");
    EXPECT_FALSE(fs::exists(root / "usr/share")) << "the old version's files and directories are gone";
    EXPECT_EQ(manager.query("tool", at())->version, "2.0.0");
}

// What was built against an installed header must not look out of date because the
// package around it was installed again: an unchanged file keeps its modification time.
TEST_F(archive_install, an_upgrade_rewrites_only_the_files_that_changed) {
    const auto stamped_long_ago = [this](const std::string& file) {
        // A fixed second far in the past makes a rewrite visible even when both installs run
        // within the same second, which is as fine as the comparison of st_mtime below can tell.
        const ::utimbuf times{1000000000, 1000000000};
        ::utime((root / file).c_str(), &times);
    };
    const auto long_ago = [this](const std::string& file) {
        struct stat status {};
        ::stat((root / file).c_str(), &status);
        return status.st_mtime == 1000000000;
    };
    // Each file stands for one case of the upgrade: unchanged, changed content, dropped, and
    // changed mode alone. "v1" and "v2" have the same length, so comparing sizes would not be
    // enough to notice the edit.
    const fs::path first = package_of(dir / "one.tar", metadata_of("lib"),
                                      {file("usr/include/lib/same.hpp", "same"), file("usr/include/lib/edited.hpp", "v1"),
                                       file("usr/lib/liblib.a", "old"), file("usr/share/lib/mode", "m", 0644)});
    manager.install(first, at());
    for (const char* each : {"usr/include/lib/same.hpp", "usr/include/lib/edited.hpp", "usr/share/lib/mode"})
        stamped_long_ago(each);

    const fs::path second = package_of(dir / "two.tar", metadata_of("lib", "2.0.0"),
                                       {file("usr/include/lib/same.hpp", "same"), file("usr/include/lib/edited.hpp", "v2"),
                                        file("usr/share/lib/mode", "m", 0755)});
    manager.install(second, at());
    EXPECT_TRUE(long_ago("usr/include/lib/same.hpp"));
    EXPECT_FALSE(long_ago("usr/include/lib/edited.hpp"));
    EXPECT_EQ(test::read_file(root / "usr/include/lib/edited.hpp"), "v2");
    EXPECT_FALSE(long_ago("usr/share/lib/mode")) << "a new mode is a change";
    EXPECT_FALSE(fs::exists(root / "usr/lib/liblib.a"));
    // The file that was not rewritten still belongs in the new record, in archive order. If it
    // were missing, the next uninstall would leave it behind.
    EXPECT_EQ(manager.query("lib", at())->files,
              (strings{"usr/include/lib/same.hpp", "usr/include/lib/edited.hpp", "usr/share/lib/mode"}));

    // The kept file's directories are the package's still: nothing stays behind.
    manager.uninstall("lib", at());
    EXPECT_EQ(tree_of(root), strings{});
}

TEST_F(archive_install, shared_directories_are_handed_over_and_removed_with_the_last_package) {
    // The first package creates usr/include and the database directories, so the second finds them
    // in place and has created none of them itself.
    manager.install(stage("a", {{"usr/include/a.h", "a"}}), at());
    manager.install(stage("b", {{"usr/include/b.h", "b"}}), at());
    manager.uninstall("a", at());
    EXPECT_TRUE(fs::exists(root / "usr/include/b.h"));
    // Removing the first package could not delete these directories, as they still hold files of
    // the second, so they must now appear in the second one's record. Without the handover no
    // record would name them and they would outlive the last package.
    const auto b = archive_package_manager::record_from_json(parse_json(test::read_file(root / "usr/lib/pelk/packages/b.json")));
    for (const std::string directory : {"usr", "usr/include", "usr/lib", "usr/lib/pelk", "usr/lib/pelk/packages"})
        EXPECT_NE(std::find(b.directories.begin(), b.directories.end(), directory), b.directories.end()) << directory;
    manager.uninstall("b", at());
    EXPECT_EQ(tree_of(root), strings{});
}

TEST_F(archive_install, conflicts_fail_before_anything_changes) {
    manager.install(stage("other", {{"usr/bin/tool", "other's"}}), at());
    const auto before = tree_of(root);
    // The second file collides with nothing, but it must not appear either: every path is checked
    // before the first one is written.
    const fs::path package = stage("tool", {{"usr/bin/tool", "mine"}, {"usr/share/tool/x", "x"}});
    EXPECT_EQ(message_of([&] { manager.install(package, at()); }),
              "Can't install tool: " + (root / "usr/bin/tool").string() + " already exists and belongs to other");
    EXPECT_EQ(tree_of(root), before);

    test::write_file(root / "usr/share/tool/x", "stray");
    // The link's target does not exist, so a check that follows links would call the path free.
    // The link itself has to be seen as the thing in the way.
    fs::create_symlink("nowhere", root / "usr/share/dangling");
    // Takes away the first conflict, so that the next attempt gets as far as the stray file.
    manager.uninstall("other", at());
    EXPECT_EQ(message_of([&] { manager.install(package, at()); }),
              "Can't install tool: " + (root / "usr/share/tool/x").string() + " already exists and no package owns it");
    const fs::path dangling = stage("dangle", {{"usr/share/dangling", "d"}});
    EXPECT_EQ(message_of([&] { manager.install(dangling, at()); }),
              "Can't install dangle: " + (root / "usr/share/dangling").string() + " already exists and no package owns it");
}

TEST_F(archive_install, a_refused_upgrade_leaves_the_old_version_installed) {
    manager.install(stage("tool", {{"usr/bin/tool", "v1"}}), at());
    manager.install(stage("other", {{"usr/bin/helper", "other's"}}), at());
    // The first path may be replaced, being the package's own, while the second may not. Both have
    // to be judged before the old version is touched, or the refusal would leave no version
    // installed.
    const fs::path upgrade = stage("tool", {{"usr/bin/tool", "v2"}, {"usr/bin/helper", "mine"}}, "/usr", "2.0.0");
    EXPECT_EQ(message_of([&] { manager.install(upgrade, at()); }),
              "Can't install tool: " + (root / "usr/bin/helper").string() + " already exists and belongs to other");
    EXPECT_EQ(manager.query("tool", at())->version, "1.0.0");
    EXPECT_EQ(test::read_file(root / "usr/bin/tool"), "v1");
}

TEST_F(archive_install, a_failed_write_is_rolled_back) {
    // usr/share is a plain file, so the second member can't be written.
    test::write_file(root / "usr/share", "in the way");
    const fs::path package = stage("tool", {{"usr/bin/a", "a"}, {"usr/share/x", "x"}, {"usr/zzz", "z"}});
    EXPECT_THROW(manager.install(package, at()), std::exception);
    // What remains is what the test itself made. Directories created before the failing member,
    // such as usr/bin, have to go along with the files.
    EXPECT_EQ(tree_of(root), (strings{"usr/", "usr/share"}));
}

TEST_F(archive_install, modes_are_exact_whatever_the_umask) {
    const fs::path staging = dir / "stage";
    test::write_file(staging / "usr/bin/tool", "x");
    test::write_file(staging / "usr/share/private", "p");
    ::chmod((staging / "usr/bin/tool").c_str(), 0755);
    ::chmod((staging / "usr/share/private").c_str(), 0600);
    const fs::path package = manager.pack(metadata_of("tool"), staging, dir / "packages");
    // This mask strips the group and other bits from newly created files: 0755 would come out as
    // 0700. Install therefore has to set the mode explicitly and not rely on the one given at
    // creation. The mask belongs to the whole process, so it is put back before later tests run.
    const ::mode_t old_mask = ::umask(077);
    manager.install(package, at());
    ::umask(old_mask);
    EXPECT_EQ(fs::status(root / "usr/bin/tool").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(root / "usr/share/private").permissions(), fs::perms(0600));
}

TEST_F(archive_install, list_and_owned_files_read_only_records) {
    manager.install(stage("b", {{"usr/bin/b", "b"}}), at());
    manager.install(stage("a", {{"usr/bin/a", "a"}}), at());
    const fs::path database = root / "usr/lib/pelk/packages";
    // The name contains ".json" but does not end in it, as with a record still being written. A
    // search for the text anywhere in the name would try to parse it.
    test::write_file(database / "c.json.tmp.123", "{");
    test::write_file(database / "notes.txt", "not a record");
    const auto packages = manager.list(at());
    ASSERT_EQ(packages.size(), 2u);
    // "b" was installed first, so the order comes from the file names and not from the time of
    // installation.
    EXPECT_EQ(packages[0].name, "a");
    EXPECT_EQ(packages[1].name, "b");
    EXPECT_EQ(manager.owned_files(at()), (std::map<std::string, std::string>{{"usr/bin/a", "a"}, {"usr/bin/b", "b"}}));

    // A record that can't be parsed is not skipped. Leaving it out would hide its files from the
    // ownership check, so listing fails, and uninstalling it fails too without deleting the
    // record.
    test::write_file(database / "broken.json", "{ not json");
    EXPECT_THROW(manager.list(at()), json_parse_exception);
    EXPECT_THROW(manager.uninstall("broken", at()), json_parse_exception);
    EXPECT_TRUE(fs::exists(database / "broken.json"));
}

TEST_F(archive_install, scoped_packages_are_listed_owned_and_removed_with_their_scope_folder) {
    manager.install(stage("@acme/json", {{"usr/include/acme/json.hpp", "j"}}), at());
    manager.install(stage("@acme/xml", {{"usr/include/acme/xml.hpp", "x"}}), at());
    manager.install(stage("plain", {{"usr/bin/plain", "p"}}), at());
    // The slash in a scoped name becomes a folder in the database, so reading the records has to
    // go down one level, and the name is more than the file name of its record.
    EXPECT_TRUE(fs::exists(root / "usr/lib/pelk/packages/@acme/json.json"));
    strings names;
    for (const auto& package : manager.list(at())) names.push_back(package.name);
    EXPECT_EQ(names, (strings{"@acme/json", "@acme/xml", "plain"}));
    EXPECT_EQ(manager.owned_files(at()).at("usr/include/acme/json.hpp"), "@acme/json");

    const fs::path clash = stage("clash", {{"usr/include/acme/json.hpp", "c"}});
    EXPECT_EQ(message_of([&] { manager.install(clash, at()); }),
              "Can't install clash: " + (root / "usr/include/acme/json.hpp").string() + " already exists and belongs to @acme/json");

    manager.uninstall("@acme/json", at());
    EXPECT_TRUE(fs::exists(root / "usr/lib/pelk/packages/@acme/xml.json")) << "the scope still holds a record";
    manager.uninstall("@acme/xml", at());
    // The folder goes with the last record in it although "plain" is still installed and keeps the
    // database directory around it alive.
    EXPECT_FALSE(fs::exists(root / "usr/lib/pelk/packages/@acme"));
    manager.uninstall("plain", at());
    EXPECT_EQ(tree_of(root), strings{});
}

TEST_F(archive_install, packages_that_are_not_ours_are_refused) {
    tar_archive::write(dir / "plain.tar", {file("usr/bin/x")});
    EXPECT_EQ(message_of([&] { manager.install(dir / "plain.tar", at()); }),
              (dir / "plain.tar").string() + " is not a pelk package: it has no .pelk-package.json");
    EXPECT_EQ(message_of([&] { manager.install(dir / "absent.tar", at()); }), "Couldn't open " + (dir / "absent.tar").string());
    tar_archive::write(dir / "garbled.tar", {{".pelk-package.json", kind::file, 0644, "{"}});
    EXPECT_THROW(manager.install(dir / "garbled.tar", at()), json_parse_exception);
    // The root does not exist yet, so this shows that the packages were refused before even a
    // directory was made.
    EXPECT_FALSE(fs::exists(root));
}

// Archives crafted to write outside the root, or to put their record elsewhere, are
// refused before anything is written.
TEST_F(archive_install, crafted_archives_never_write_outside_the_root) {
    fs::create_directories(dir / "outside");
    fs::create_directories(root / "usr");
    fs::create_directory_symlink(dir / "outside", root / "usr/escape");
    fs::create_directory_symlink("..", root / "usr/in");  // usr/in is the root itself
    // The listing covers the whole scratch directory, not just the root, so a write into "outside"
    // or beside the root shows up as well.
    const auto before = tree_of(dir.path());

    struct crafted {
        std::string what;
        package_metadata metadata;
        std::vector<tar_archive::entry> members;
        std::string message;
    };
    // Reading a link target as text is not enough. usr/in leads to the root, so the member
    // usr/in/x lands directly in it, and from there "../../y" climbs above the root; read as text,
    // usr/in/../../y is just y inside it.
    const std::vector<crafted> cases = {
        {"absolute link", metadata_of("evil"), {symlink("usr/lib/x", "/etc/passwd")},
         "The archive holds 'usr/lib/x', a link to '/etc/passwd' outside the place it is installed to"},
        {"climbing link", metadata_of("evil"), {symlink("usr/x", "../../outside")},
         "The archive holds 'usr/x', a link to '../../outside' outside the place it is installed to"},
        {"chained links", metadata_of("evil"), {symlink("usr/a", ".."), symlink("usr/a/b", ".."), file("usr/a/b/x")},
         "The archive holds 'usr/a/b', which would be written through its link 'usr/a'"},
        {"link below a link on disk", metadata_of("evil"), {symlink("usr/in/x", "../../y")},
         "The archive holds 'usr/in/x', a link to '../../y' outside the place it is installed to"},
        {"file through a link on disk", metadata_of("evil"), {file("usr/escape/x")},
         "The archive holds 'usr/escape/x', which would be written outside the place it is installed to"},
        {"bad name", metadata_of("../../outside/evil"), {file("usr/bin/x")},
         "names the package '../../outside/evil', which is not a valid package name"},
        {"empty name", metadata_of(""), {file("usr/bin/x")}, "names the package '', which is not a valid package name"},
        {"relative prefix", metadata_of("evil", "1", "usr"), {file("usr/bin/x")},
         "gives the prefix 'usr', which is not an absolute path without '..'"},
        {"climbing prefix", metadata_of("evil", "1", "/usr/../../outside"), {file("usr/bin/x")},
         "gives the prefix '/usr/../../outside', which is not an absolute path without '..'"},
    };
    for (const auto& c : cases) {
        const fs::path package = package_of(dir / "crafted.tar", c.metadata, c.members);
        const std::string message = message_of([&] { manager.install(package, at()); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        // The package lies in the listed directory itself and has to go before the comparison.
        fs::remove(package);
        EXPECT_EQ(tree_of(dir.path()), before) << c.what;
    }

    // Inside links are fine, relative ones that stay in the tree included.
    const fs::path fine = package_of(dir / "fine.tar", metadata_of("fine"),
                                     {directory("usr/lib"), file("usr/lib/libx.so.1", "lib"), symlink("usr/lib/libx.so", "libx.so.1"),
                                      symlink("usr/bin/share", "../share")});
    // usr/share does not exist at this point, so a link may dangle: what counts is where its
    // target would lie, not whether something is there.
    manager.install(fine, at());
    EXPECT_EQ(test::read_file(root / "usr/lib/libx.so"), "lib");
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// Each target is resolved through the links the root will hold, the archive's own and
// those on disk, not only read as text: each step of these chains looks harmless alone.
TEST_F(archive_install, links_that_escape_through_links_are_refused_before_anything_is_written) {
    fs::create_directories(dir / "outside");
    fs::create_directories(root / "usr");
    fs::create_directory_symlink("..", root / "usr/in");  // usr/in is the root itself
    // Harmless for now, as usr/p does not exist and "p/.." reads as usr. Once a later package
    // makes usr/p a link to "..", p is the root and "p/.." lies above it, so install must also
    // check the links of packages already installed.
    manager.install(package_of(dir / "earlier.tar", metadata_of("earlier"), {symlink("usr/q", "p/..")}), at());
    const auto before = tree_of(dir.path());

    struct chain {
        std::string what;
        std::vector<tar_archive::entry> members;
        std::string message;
        std::string prefix = "/usr";
    };
    // In the chain of three, usr/up is the root, usr/a leads to usr/up and so to the root, and
    // usr/b as "a/.." ends above it, though its text alone stays in usr. The next case lists the
    // same links in reverse, so all of the archive's links must be known before the first is
    // judged.
    const std::vector<chain> chains = {
        {"through a link to the top", {symlink("top", "."), symlink("s", "top/..")}, "'s', a link to 'top/..' outside", "/"},
        {"link to link", {symlink("usr/up", ".."), symlink("usr/a", "up"), symlink("usr/b", "a/..")}, "'usr/b', a link to 'a/..' outside"},
        {"link before the link it goes through", {symlink("usr/b", "a/.."), symlink("usr/a", "up"), symlink("usr/up", "..")},
         "'usr/b', a link to 'a/..' outside"},
        {"to a parent through a link on disk", {symlink("usr/x", "in/..")}, "'usr/x', a link to 'in/..' outside"},
        {"deeper through a link on disk", {symlink("usr/x", "in/usr/in/../../outside")}, "'usr/x', a link to 'in/usr/in/../../outside' outside"},
        {"to an absolute link", {symlink("usr/a", "b/c"), symlink("usr/b", "/etc")}, "'usr/a', a link to 'b/c' outside"},
        {"making an installed link escape", {symlink("usr/p", "..")},
         "its links would make 'usr/q' of earlier lead outside the place it is installed to"},
        // The archive's links are met where they land, also when written by another way.
        {"making an installed link escape through a link on disk", {symlink("usr/in/usr/p", "..")},
         "its links would make 'usr/q' of earlier lead outside the place it is installed to"},
        {"writing through its own link by a link on disk", {symlink("usr/l", "lib"), file("usr/in/usr/l/x")},
         "'usr/in/usr/l/x', which would be written through its link 'usr/l'"},
    };
    for (const auto& c : chains) {
        const fs::path package = package_of(dir / "crafted.tar", metadata_of("evil", "1.0.0", c.prefix), c.members);
        // The location takes the prefix of the case: "top" and "s" lie directly in the root and
        // would not be below /usr.
        const std::string message = message_of([&] { manager.install(package, at(c.prefix)); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        fs::remove(package);
        EXPECT_EQ(tree_of(dir.path()), before) << c.what;
    }

    // Chains that stay inside are fine, and so is replacing one's own links.
    const fs::path fine = package_of(dir / "fine.tar", metadata_of("fine"),
                                     {symlink("usr/lib64", "lib"), symlink("usr/lib/libx.so", "../lib64/libx.so.1"),
                                      symlink("usr/lib/libx.so.1", "libx.so.1.2"), file("usr/lib/libx.so.1.2", "lib")});
    manager.install(fine, at());
    // The second run finds its own links on disk. They must neither count as conflicts nor make
    // its files look as if they were written through a foreign link.
    manager.install(fine, at());
    // Reading goes from libx.so to ../lib64/libx.so.1, through lib64 to lib, and on to
    // libx.so.1.2, so links and file all have to be in place.
    EXPECT_EQ(test::read_file(root / "usr/lib/libx.so"), "lib");
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// The resident size of this process, in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The label "VmRSS:" is six characters long; std::stol skips the blanks after it and stops
        // at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    // Without a reading the baseline is zero, which makes the growth measured below look larger
    // and so can't hide a copy held in memory.
    return 0;
}

// A dependency's library may be as large as it likes (a sparse file costs it nothing): it
// is packed and installed with its bytes copied, never held in memory. Run in a child,
// whose peak resident size tells.
TEST_F(archive_install, a_large_file_is_packed_and_installed_without_being_held_in_memory) {
    constexpr off_t size = off_t{128} << 20;
    const fs::path staged = dir / "stage-big/usr/lib/libbig.a";
    test::write_file(staged, "!<arch>\n");
    // Extending the file keeps the archive signature at its start and fills the rest with zeros,
    // up to 134217728 bytes.
    ASSERT_EQ(::truncate(staged.c_str(), size), 0);
    EXPECT_EQ(test::in_child([&] {
                  // The child starts out with the memory of the test process, so its size at this
                  // point is taken off the peak. Both figures are in KiB on Linux, and the limit
                  // of 32 * 1024 is 32 MiB, a quarter of the file.
                  const long before = resident_kib();
                  const fs::path package = manager.pack(metadata_of("big"), dir / "stage-big", dir / "packages");
                  manager.install(package, at());
                  rusage usage{};
                  ::getrusage(RUSAGE_SELF, &usage);
                  // Far less than the file: a copy held whole would need all of it, twice over.
                  return usage.ru_maxrss - before < 32 * 1024 ? 0 : 2;
              }),
              0);
    // The child's memory is gone but its files are not, so the parent can check the result on
    // disk. Comparing checksums shows that the zeros were copied in full and not just the length.
    const fs::path installed = root / "usr/lib/libbig.a";
    ASSERT_EQ(fs::file_size(installed), static_cast<std::uintmax_t>(size));
    EXPECT_EQ(sha256::of_file(installed), sha256::of_file(staged));
    const auto found = manager.query("big", at());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->checksum, sha256::of_file(dir / "packages/big-1.0.0.pelk.tar"));
}

TEST(archive_package_manager, uninstall_refuses_names_that_are_not_package_names) {
    scratch_directory dir;
    test::write_file(dir / "secret.json", "{}");
    const archive_package_manager manager;
    const install_location location{dir / "root", "/usr"};
    // A name that is no valid package name is answered as if it were simply not installed, and
    // query gives nothing for it, so callers need no separate case for bad names.
    EXPECT_EQ(message_of([&] { manager.uninstall("../../../../secret", location); }),
              "../../../../secret is not installed under " + (dir / "root/usr").string());
    EXPECT_FALSE(manager.query("../../../../secret", location));
    EXPECT_TRUE(fs::exists(dir / "secret.json"));
}

TEST(archive_package_manager, our_packages_extract_with_gnu_tar) {
    PELK_REQUIRE_PEER(test::have_program("tar"), "tar");
    scratch_directory dir;
    test::write_file(dir / "stage/usr/bin/tool", "x");
    const fs::path package = archive_package_manager().pack(metadata_of("tool"), dir / "stage", dir / "out");
    fs::create_directory(dir / "x");
    const auto result = test::run_shell("tar -xf " + package.string() + " -C " + (dir / "x").string());
    ASSERT_EQ(result.status, 0) << result.output;
    // The package is an ordinary tar archive, so unpacking it by hand also puts the metadata
    // member next to usr.
    EXPECT_EQ(tree_of(dir / "x"), (strings{".pelk-package.json", "usr/", "usr/bin/", "usr/bin/tool"}));
}

}  // namespace
}  // namespace ze::pm

namespace ze::pm {
namespace {

// What the install database says needs a package: the installed packages whose recorded
// dependencies name it, by name alone, whatever their constraint.
TEST(archive_package_manager, dependents_are_the_packages_that_record_the_name) {
    scratch_directory dir;
    const archive_package_manager manager;
    const install_location location{dir / "root", "/usr"};
    package_metadata zlib = metadata_of("zlib");
    package_metadata png = metadata_of("libpng");
    // The installed zlib is 1.0.0 and there is no package "m", yet the install goes through:
    // dependencies are recorded here, not enforced.
    png.dependencies = {"zlib >= 1.2", "m"};
    package_metadata tool = metadata_of("tool");
    // "zlibx" starts with "zlib", so a comparison of the beginning alone would wrongly list this
    // package as needing zlib.
    tool.dependencies = {"libpng", "zlibx"};
    for (const auto& metadata : {zlib, png, tool})
        manager.install(package_of(dir / (metadata.name + ".tar"), metadata, {file("usr/share/" + metadata.name, "x")}),
                        location);
    // Only direct dependents are given: "tool" needs zlib by way of libpng but does not name it.
    EXPECT_EQ(manager.dependents("zlib", location), strings{"libpng"});
    EXPECT_EQ(manager.dependents("libpng", location), strings{"tool"});
    EXPECT_EQ(manager.dependents("tool", location), strings{});
    // A location that was never installed to has no dependents; the missing database is not an
    // error.
    EXPECT_EQ(manager.dependents("zlib", install_location{dir / "elsewhere", "/usr"}), strings{});
}

}  // namespace
}  // namespace ze::pm
