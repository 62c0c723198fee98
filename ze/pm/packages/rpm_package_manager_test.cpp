/*
 * Tests the rpm support at three depths: spec text and error messages compared as strings, packing
 * with the real rpmbuild or with a shell script that takes its place in PATH, and a full install,
 * query and erase in a scratch root. The require macros guard the tests that need rpm's programs,
 * and the one that needs root rights. One function supplies the base metadata, which tests alter
 * as they need; its root doesn't exist, so packages on the machine can't change the expected
 * dependencies.
 */
#include "ze/pm/packages/rpm_package_manager.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/directory_tree.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/native_packages.hpp"
#include "tests/support/program_root.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using test::message_of;
using test::read_file;
using test::run_shell;
using test::scratch_directory;
using test::checked_output;
using test::write_file;

// Two values are there to be rewritten: version 2.0-rc1 comes out as 2.0_rc1, and the '%' of the
// description is doubled in the spec. The prefix keeps its default, and the expected file lists
// rely on that being /usr/local.
package_metadata rpm_demo_metadata() {
    package_metadata metadata;
    metadata.name = "demo";
    metadata.version = "2.0-rc1";
    metadata.architecture = "x86_64";
    metadata.description = "100% demo";
    metadata.root = "/nonexistent";  // no owners: dependencies take the fallback
    return metadata;
}

// The common tree with a .pc file in a directory that other packages share.
void stage_rpm_demo(const fs::path& tree) {
    test::stage_demo(tree);
    write_file(tree / "usr/local/lib/pkgconfig/demo.pc", "Name: demo\n");
}

bool have_rpm() { return test::have_program("rpmbuild") && test::have_program("rpm"); }

TEST(rpm_package_manager, names_and_missing_tools) {
    const rpm_package_manager rpm;
    EXPECT_EQ(rpm.name(), "rpm");
    EXPECT_EQ(rpm.file_name(rpm_demo_metadata()), "demo-2.0_rc1-1.x86_64.rpm");
    // Each '%' is doubled, even one that follows another, so two become four. Text must therefore
    // go through this once only: a second pass would leave a stray '%' after rpm's expansion.
    EXPECT_EQ(rpm_package_manager::escaped("a%b%%"), "a%%b%%%%");
    scratch_directory empty_path;
    // With nothing but an empty directory in PATH, neither program is found, whatever the machine
    // has installed.
    test::scoped_environment path("PATH", empty_path.path().c_str());
    EXPECT_EQ(rpm.unavailable_reason(), "'rpmbuild' is not installed");
    // Once rpmbuild is found, the message moves on to rpm: one missing tool is named at a time, in
    // the order in which they are asked for.
    fs::create_symlink("/usr/bin/rpmbuild", empty_path / "rpmbuild");
    EXPECT_EQ(rpm.unavailable_reason(), "'rpm' is not installed");
}

TEST(rpm_package_manager, specification_of_a_staged_tree) {
    scratch_directory dir;
    stage_rpm_demo(dir / "tree");
    package_metadata metadata = rpm_demo_metadata();
    metadata.url = "https://example.org/%d";
    // Versions as the package's own are written ("-" as "_"), "==" as "=", and "!=" as a
    // conflict with that version.
    metadata.dependencies = {"zlib >= 1.2", "other != 3-1", "plain", "same == 1.5-2"};
    // pre_remove stays empty, so the expected text has %post and %postun but no %preun.
    metadata.post_install = "echo hi\n";
    metadata.post_remove = "echo bye";
    const std::string tree = fs::absolute(dir / "tree").string();
    // Comparing the whole text checks the order as well. "other != 3-1" shows up twice, as a bare
    // Requires and as a Conflicts line. The shared usr/local/bin and usr/local/lib/pkgconfig get
    // no line, while usr/local/share/demo belongs to the package and is listed with %dir.
    EXPECT_EQ(rpm_package_manager::specification(metadata, dir / "tree", dir / "work"),
              "Name: demo\nVersion: 2.0_rc1\nRelease: 1\nSummary: 100%% demo\nLicense: Unspecified\n"
              "URL: https://example.org/%%d\nAutoReqProv: no\n"
              "Requires: zlib >= 1.2\nRequires: other\nRequires: plain\nRequires: same = 1.5_2\n"
              "Conflicts: other = 3_1\n"
              "\n%description\n100%% demo\n"
              "\n%install\nmkdir -p \"%{buildroot}\"\ncp -a " + tree + "/. \"%{buildroot}/\"\n"
              "\n%post -f \"" + (dir / "work/post_install").string() + "\"\n"
              "\n%postun -f \"" + (dir / "work/post_remove").string() + "\"\n"
              "\n%files\n\"/usr/local/bin/data-link\"\n\"/usr/local/bin/demo\"\n\"/usr/local/lib/pkgconfig/demo.pc\"\n"
              "%dir \"/usr/local/share/demo\"\n\"/usr/local/share/demo/data.txt\"\n");

    // A description that would open a section, folded to one line and kept off the line start.
    metadata = rpm_demo_metadata();
    metadata.description = "%install\n%files";
    const std::string spec = rpm_package_manager::specification(metadata, dir / "tree", dir / "work");
    // The summary needs no blank in front, since its text follows the tag and can't begin a line;
    // only the description section gets one.
    EXPECT_NE(spec.find("Summary: %%install %%files\n"), std::string::npos) << spec;
    EXPECT_NE(spec.find("\n%description\n %%install %%files\n"), std::string::npos) << spec;
}

TEST(rpm_package_manager, refused_fields) {
    scratch_directory dir;
    stage_rpm_demo(dir / "tree");
    // One row per refused value: the field to spoil, the value to put there and the part of the
    // message that differs.
    struct row {
        std::string field;
        std::string value;
        std::string message;
    };
    const row rows[] = {
        {"version", "1.0%(touch F)", "its version holds '%'"},
        {"name", "de mo", "its name holds a blank"},
        {"url", "https://x\nRequires: evil", "its url holds a line feed"},
        {"dependency", "evil >= 1\nRequires: more", "its dependency holds a line feed"},
        {"file", "usr/local/a\"b", "its staged file usr/local/a\"b holds '\"'"},
    };
    for (const auto& r : rows) {
        // Built anew for each row, so a value spoiled by one row can't cause the error that the
        // next one expects.
        package_metadata metadata = rpm_demo_metadata();
        if (r.field == "version") metadata.version = r.value;
        if (r.field == "name") metadata.name = r.value;
        if (r.field == "url") metadata.url = r.value;
        if (r.field == "dependency") metadata.dependencies = {r.value};
        // This row spoils the staged tree and not the metadata. The tree is shared by the rows,
        // which is why the file is removed again at the end of the loop.
        if (r.field == "file") write_file(dir / "tree" / r.value, "");
        // The message carries the row's own name, so the second row expects "Can't pack de mo as
        // an rpm".
        EXPECT_EQ(message_of([&] { rpm_package_manager::specification(metadata, dir / "tree", dir / "work"); }),
                  "Can't pack " + metadata.name + " as an rpm: " + r.message +
                      ", which the package's metadata can't carry");
        if (r.field == "file") fs::remove(dir / "tree" / r.value);
    }
}

TEST(rpm_package_manager, pack_runs_nothing_from_the_metadata_and_keeps_scripts_whole) {
    PELK_REQUIRE_PEER(have_rpm(), "rpm");
    scratch_directory dir;
    stage_rpm_demo(dir / "tree");
    // rpm runs the command inside %(...) when it expands a macro, so this file appears if text
    // from the metadata or the script is expanded during the build.
    const std::string marker = (dir / "ran").string();
    package_metadata metadata = rpm_demo_metadata();
    metadata.description = "%(touch " + marker + ")\nRequires: evil";
    metadata.url = "https://x/%(date)";
    // The shell turns ${IFS} into blanks, so the command would work if it were run, although the
    // dependency itself holds no blank and stays one word.
    metadata.dependencies = {"dep%(touch${IFS}" + marker + ")"};
    // The middle line would open a spec section if the script were pasted into the spec. Read from
    // a file of its own, it has to come back unchanged below.
    metadata.post_install = "echo one\n%files\necho two %(touch " + marker + ")";
    const fs::path package = rpm_package_manager().pack(metadata, dir / "tree", dir / "out");
    EXPECT_EQ(package, dir / "out/demo-2.0_rc1-1.x86_64.rpm");
    EXPECT_FALSE(fs::exists(dir / "ran"));
    // After a good build the package stands alone: neither the work directory nor the temporary
    // file is left.
    EXPECT_EQ(test::tree_of(dir / "out"), strings{"demo-2.0_rc1-1.x86_64.rpm"});

    const std::string p = package.string();
    EXPECT_EQ(checked_output("rpm -qp --scripts " + p),
              "postinstall scriptlet (using /bin/sh):\necho one\n%files\necho two %(touch " + marker + ")\n");
    // The description has a blank in front because its text begins with '%'; the summary is
    // without it. In both, the line feed has become a blank.
    EXPECT_EQ(checked_output("rpm -qp --qf '%{SUMMARY}|%{DESCRIPTION}|%{URL}|%{VERSION}' " + p),
              "%(touch " + marker + ") Requires: evil| %(touch " + marker + ") Requires: evil|https://x/%(date)|2.0_rc1");
    const std::string requires_list = checked_output("rpm -qp --requires " + p);
    EXPECT_NE(requires_list.find("\ndep%(touch${IFS}" + marker + ")\n"), std::string::npos);
    // "Requires: evil" was the second line of the description; had it kept its line feed, it would
    // have become a tag of the spec.
    EXPECT_EQ(requires_list.find("evil"), std::string::npos);
    EXPECT_NE(checked_output("rpm -K " + p).find("digests OK"), std::string::npos);
    // Shared directories stay unclaimed.
    EXPECT_EQ(checked_output("rpm -qlp " + p),
              "/usr/local/bin/data-link\n/usr/local/bin/demo\n/usr/local/lib/pkgconfig/demo.pc\n/usr/local/share/demo\n"
              "/usr/local/share/demo/data.txt\n");
    // The ids are 0 whichever user runs the build, so installed files don't end up belonging to
    // the one who packed them.
    EXPECT_EQ(checked_output("rpm2cpio " + p + " | bsdtar -tvf - | awk '{print $3, $4, $9}'"),  // owner and group ids
              "0 0 ./usr/local/bin/data-link\n0 0 ./usr/local/bin/demo\n0 0 ./usr/local/lib/pkgconfig/demo.pc\n"
              "0 0 ./usr/local/share/demo\n0 0 ./usr/local/share/demo/data.txt\n");
}

TEST(rpm_package_manager, a_failing_build_leaves_no_package) {
    PELK_REQUIRE_PEER(have_rpm(), "rpm");
    scratch_directory dir;
    stage_rpm_demo(dir / "tree");
    // An rpmbuild that writes half a package where it is told to, then fails.
    write_file(dir / "bin/rpmbuild",
               "#!/bin/sh\nfor a; do case $a in _rpmdir*) d=${a#_rpmdir };; _rpmfilename*) f=${a#_rpmfilename };; "
               "esac; done\necho half > \"$d/$f\"\necho 'error: broken' >&2\nexit 1\n",
               fs::perms(0755));
    // An older package under the final name, which the failed build must take away along with its
    // own half-written one.
    write_file(dir / "out/demo-2.0_rc1-1.x86_64.rpm", "old");
    test::scoped_environment path("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str());
    const std::string message =
        message_of([&] { rpm_package_manager().pack(rpm_demo_metadata(), dir / "tree", dir / "out"); });
    // rfind limited to position 0 matches only at the start. The rest of the command holds scratch
    // paths that change from run to run.
    EXPECT_EQ(message.rfind("Couldn't pack demo with rpmbuild: `rpmbuild -bb --quiet --target x86_64 --define '_topdir ", 0), 0u)
        << message;
    // The tool's line, set apart from pelk's own "error: " lines.
    EXPECT_NE(message.find("` exited with status 1\n  error: broken"), std::string::npos) << message;
    // The work directory stays to look at, until a later pack finds its process gone.
    const std::string work = ".work-demo.tmp." + std::to_string(::getpid());
    // The spec is the only file in the work directory, as the demo metadata has no scripts.
    EXPECT_EQ(test::tree_of(dir / "out"), (strings{work + "/", work + "/demo.spec"}));
}

// Interrupted, a re-pack leaves the older package as it was (and nothing half-written).
TEST(rpm_package_manager, an_interrupted_pack_keeps_the_older_package) {
    PELK_REQUIRE_PEER(have_rpm(), "rpm");
    scratch_directory dir;
    stage_rpm_demo(dir / "tree");
    // An rpmbuild that writes half a package where it is told to, then waits.
    write_file(dir / "bin/rpmbuild",
               "#!/bin/sh\nfor a; do case $a in _rpmdir*) d=${a#_rpmdir };; _rpmfilename*) f=${a#_rpmfilename };; "
               "esac; done\necho half > \"$d/$f\"\ntouch \"$d/../started\"\nexec sleep 30\n",
               fs::perms(0755));
    write_file(dir / "out/demo-2.0_rc1-1.x86_64.rpm", "old");
    test::scoped_environment path("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str());
    // The script makes the "started" file after its half package, so the interruption comes when
    // there is something to clean up. It is written to the parent of the output directory, to stay
    // out of the listing checked below.
    EXPECT_TRUE(test::interrupted_once(
        dir / "started", [&] { rpm_package_manager().pack(rpm_demo_metadata(), dir / "tree", dir / "out"); }));
    // Unlike after a failed build, the work directory is gone too.
    EXPECT_EQ(test::tree_of(dir / "out"), (strings{"demo-2.0_rc1-1.x86_64.rpm"}));
    EXPECT_EQ(read_file(dir / "out/demo-2.0_rc1-1.x86_64.rpm"), "old");
}

TEST(rpm_package_manager, install_verify_query_erase_in_a_root) {
    PELK_REQUIRE_PEER(have_rpm(), "rpm");
    // rpm changes into the other root with chroot, which takes root rights.
    PELK_REQUIRE(::geteuid() == 0, "root");
    scratch_directory dir;
    stage_rpm_demo(dir / "tree");
    package_metadata metadata = rpm_demo_metadata();
    // rpm passes a script the number of installed instances, 1 after a first install. The absolute
    // /ran ends up below the scratch root only if the script is run inside it.
    metadata.post_install = "echo \"installed $1\" > /ran\n";
    const rpm_package_manager rpm;
    const fs::path package = rpm.pack(metadata, dir / "tree", dir / "out");
    const fs::path root = dir / "root";
    // The script is run by /bin/sh, which the new root has to hold for itself.
    test::programs_copy(root, {"/bin/sh"});
    const install_location location{root, "/usr/local"};
    rpm.install(package, location);
    EXPECT_EQ(read_file(root / "ran"), "installed 1\n");  // the script ran inside the root
    EXPECT_FALSE(fs::exists(root / "root/.rpmdb"));
    // Verification prints nothing when the installed files match the database, so empty output
    // means success.
    EXPECT_EQ(checked_output("rpm -V --nodeps --root " + root.string() + " --dbpath /var/lib/rpm demo"), "");
    const auto found = rpm.query("demo", location);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "demo");
    EXPECT_EQ(found->version, "2.0_rc1-1");
    // usr/local/share/demo is owned by the package but missing here, since the list leaves
    // directories out.
    EXPECT_EQ(found->files, (strings{"usr/local/bin/data-link", "usr/local/bin/demo", "usr/local/lib/pkgconfig/demo.pc", "usr/local/share/demo/data.txt"}));
    EXPECT_EQ(rpm_package_manager::owner(root, "/usr/local/bin/demo"), "demo");
    // The shell was copied in by the test, not installed by rpm, so it has no owner.
    EXPECT_EQ(rpm_package_manager::owner(root, "/bin/sh"), "");

    rpm.uninstall("demo", location);
    EXPECT_FALSE(rpm.query("demo", location).has_value());
    EXPECT_FALSE(fs::exists(root / "usr/local/bin/demo"));
    // A second removal has to fail with the error that names the root, not with rpm's own text.
    EXPECT_EQ(message_of([&] { rpm.uninstall("demo", location); }), "demo is not installed under " + root.string());
}

}  // namespace
}  // namespace ze::pm
