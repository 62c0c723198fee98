/*
 * Checks the Debian package manager from both sides: the text and bytes it produces are compared
 * with exact expected strings, and Debian's own programs read, install and purge what it packed.
 * The first tests need no tools; those that call dpkg, a compiler or root first state that
 * requirement through a macro. Installation runs in a scratch root which the fixture fills with a
 * shell and a freshly packed demo, and one shared routine takes it through install, query and
 * purge, once as root and once in a forked child with another user id. Packing runs under a pinned
 * SOURCE_DATE_EPOCH wherever bytes or times are compared.
 */
#include "ze/pm/packages/deb_package_manager.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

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
#include "ze/pm/packages/native_package_support.hpp"
#include "ze/pm/packages/package_config_manager.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using test::message_of;
using test::read_file;
using test::run_shell;
using test::scratch_directory;
using test::checked_output;
using test::stage_demo;
using test::write_file;

// The name has capitals and an underscore on purpose, so a test sees whether My_Demo or my-demo
// reaches a given place: files and fields carry the Debian form, error messages the name as given.
// Url, dependencies and scripts stay unset for the tests to add.
package_metadata deb_demo_metadata() {
    package_metadata metadata;
    metadata.name = "My_Demo";
    metadata.version = "1.2.0";
    metadata.architecture = "x86_64";
    metadata.description = "A demo";
    return metadata;
}

TEST(deb_package_manager, names_and_architectures) {
    const deb_package_manager deb;
    EXPECT_EQ(deb.name(), "deb");
    EXPECT_EQ(deb.unavailable_reason(), "");
    struct row {
        std::string name, version, machine, file;
    };
    // The Debian name differs from the machine name in most rows, i686 and i386 share one
    // architecture, and riscv64 passes through unchanged. The hyphen in version 1-rc1 stays as it
    // is; just the package name is rewritten.
    const row rows[] = {
        {"My_Lib", "1.2.0", "x86_64", "my-lib_1.2.0_amd64.deb"},
        {"My_Pkg", "2.0", "armv7l", "my-pkg_2.0_armhf.deb"},
        {"a", "1-rc1", "aarch64", "a_1-rc1_arm64.deb"},
        {"a", "1", "i686", "a_1_i386.deb"},
        {"a", "1", "i386", "a_1_i386.deb"},
        {"a", "1", "riscv64", "a_1_riscv64.deb"},
    };
    for (const auto& r : rows) {
        package_metadata metadata;
        metadata.name = r.name;
        metadata.version = r.version;
        metadata.architecture = r.machine;
        EXPECT_EQ(deb.file_name(metadata), r.file);
    }
}

// Compares the whole control text, so the order of the fields and the absence of unset ones are
// checked along with their values.
TEST(deb_package_manager, control_file_fields) {
    scratch_directory tree;
    write_file(tree / "one", "x");
    package_metadata metadata = deb_demo_metadata();
    metadata.url = "https://example.org/demo";
    // Each line break character turns into a blank of its own: the lone line feed gives one, the
    // carriage return with its line feed gives two, hence the double blank before "lines" in the
    // expected text.
    metadata.description = "A demo\nthat spans\r\nlines";
    // "==" is "="; dpkg has no "!=", the version left out is one the package breaks.
    metadata.dependencies = {"Foo_Bar >= 1.2", "low < 2", "high > 3", "same = 4", "also == 1.5-2",
                             "other != 5",     "plain",   "more != 6"};
    // A single byte in the tree counts as size 1, so the size is rounded up. A "!=" dependency is
    // split in two: "other != 5" leaves a bare "other" in Depends, in its original place, and adds
    // "other (= 5)" to Breaks.
    EXPECT_EQ(deb_package_manager::control_file(metadata, tree.path()),
              "Package: my-demo\nVersion: 1.2.0\nArchitecture: amd64\nMaintainer: pelk <packages@pelk.dev>\n"
              "Installed-Size: 1\n"
              "Depends: foo-bar (>= 1.2), low (<< 2), high (>> 3), same (= 4), also (= 1.5-2), other, plain, more\n"
              "Breaks: other (= 5), more (= 6)\n"
              "Homepage: https://example.org/demo\nDescription: A demo that spans  lines\n");

    // An empty tree has size 0, unlike the one byte above. Without a description the field falls
    // back to the name as given, My_Demo, and without dependencies or url their lines are left out
    // instead of being written empty.
    scratch_directory empty;
    metadata = deb_demo_metadata();
    metadata.description.clear();
    EXPECT_EQ(deb_package_manager::control_file(metadata, empty.path()),
              "Package: my-demo\nVersion: 1.2.0\nArchitecture: amd64\nMaintainer: pelk <packages@pelk.dev>\n"
              "Installed-Size: 0\nDescription: My_Demo\n");
}

TEST(deb_package_manager, an_executable_linking_zlib_depends_on_its_package) {
    // Asked before the requirements so that one check can cover both the missing development files
    // and a missing dpkg-query; the value is dereferenced only after that check.
    const auto flags = package_config_manager::linked_libraries("zlib", {});
    PELK_REQUIRE(fs::exists("/etc/debian_version"), "Debian");
    PELK_REQUIRE_PEER(flags && test::have_program("dpkg-query"), "dpkg and zlib1g-dev");
    package_metadata metadata = deb_demo_metadata();
    metadata.dependencies = {"zlib >= 1.2"};
    // The map is keyed by the bare dependency name, without its version bound. The value() call
    // throws if no library files were found, which fails the test here instead of letting it go on
    // to the other branch.
    metadata.dependency_libraries["zlib"] =
        native_package_support::shared_library_files("/", flags->link_directories, flags->link_libraries).value();
    scratch_directory tree;
    const std::string control = deb_package_manager::control_file(metadata, tree.path());
    // The runtime package, at least at the version built against, as dpkg-shlibdeps says it.
    const std::string version = test::run_shell("dpkg-query --show --showformat '${Version}' zlib1g").output;
    // The bound written in the metadata, 1.2, gives way to the version of the installed runtime
    // package. The surrounding line feeds in the pattern make it match the whole Depends line and
    // not a part of it.
    EXPECT_NE(control.find("\nDepends: zlib1g (>= " + version + ")\n"), std::string::npos) << control;
    // Without the library files, the .pc file's owner answers.
    metadata.dependency_libraries.clear();
    // On this path the answer is the development package, and it carries no version, although the
    // dependency still says ">= 1.2".
    EXPECT_NE(deb_package_manager::control_file(metadata, tree.path()).find("\nDepends: zlib1g-dev\n"),
              std::string::npos);
    // The paths hold the x86_64 multiarch directory, so these two checks fit a Debian system of
    // that machine. A path no package owns gives an empty string, not an error.
    EXPECT_EQ(deb_package_manager::owner("/", "/usr/lib/x86_64-linux-gnu/libc.so.6"), "libc6");
    EXPECT_EQ(deb_package_manager::owner("/", "/usr/lib/x86_64-linux-gnu/no-such-library.so"), "");
}

TEST(deb_package_manager, pack_writes_what_dpkg_deb_and_lintian_read) {
    PELK_REQUIRE_PEER(test::have_program("dpkg-deb"), "dpkg");
    scratch_directory dir;
    stage_demo(dir / "tree");
    package_metadata metadata = deb_demo_metadata();
    metadata.url = "https://example.org/demo";
    metadata.description = "A demo\nEssential: yes";
    metadata.post_install = "echo configured\n";
    // Fixes the time in the archive headers; without it, two packs made in different seconds could
    // differ and the comparison of bytes below would fail now and then.
    test::scoped_environment epoch("SOURCE_DATE_EPOCH", "1700000000");
    const deb_package_manager deb;
    const fs::path first = deb.pack(metadata, dir / "tree", dir / "out");
    EXPECT_EQ(first, dir / "out/my-demo_1.2.0_amd64.deb");
    const std::string bytes = read_file(first);
    // Moving the first package away makes the second pack write its own file, so equal bytes show
    // a repeatable result and not a leftover. From here on the path in first names the second
    // package. The listing of the output directory also shows that no temporary file stays behind.
    fs::rename(first, dir / "first.deb");
    EXPECT_EQ(read_file(deb.pack(metadata, dir / "tree", dir / "out")), bytes);
    EXPECT_EQ(test::tree_of(dir / "out"), strings{"my-demo_1.2.0_amd64.deb"});

    // The archive's 8 byte mark is followed by a 60 byte member header with padded fields: name
    // 16, time 12, owner 6, group 6, mode 8, size 10, and 2 closing bytes. The pinned time shows
    // up in the second field.
    EXPECT_EQ(bytes.substr(0, 8 + 60), "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n");

    const std::string fields = checked_output("dpkg-deb -f " + first.string());
    // The description's second line looks like a control field. It has to end up inside the
    // Description line; had its line feed survived, dpkg would read Essential as a field of the
    // package.
    EXPECT_EQ(fields,
              "Package: my-demo\nVersion: 1.2.0\nArchitecture: amd64\nMaintainer: pelk <packages@pelk.dev>\n"
              "Installed-Size: 3\nHomepage: https://example.org/demo\nDescription: A demo Essential: yes\n");
    // The awk columns are mode, owner, path, and for a link the arrow and its target; size and
    // time are skipped. Entries that aren't links have the last two empty, which is why their
    // lines end in two blanks.
    const std::string listing = checked_output("dpkg-deb -c " + first.string() + " | awk '{print $1, $2, $6, $7, $8}'");
    EXPECT_EQ(listing,
              "drwxr-xr-x root/root ./usr/  \ndrwxr-xr-x root/root ./usr/local/  \n"
              "drwxr-xr-x root/root ./usr/local/bin/  \nlrwxrwxrwx root/root ./usr/local/bin/data-link -> "
              "../share/demo/data.txt\n-rwxr-xr-x root/root ./usr/local/bin/demo  \n"
              "drwxr-xr-x root/root ./usr/local/share/  \ndrwxr-xr-x root/root ./usr/local/share/demo/  \n"
              "-rw-r--r-- root/root ./usr/local/share/demo/data.txt  \n");
    // The script must be executable for dpkg to run it, while the control file is plain data. Both
    // belong to root whoever packs them.
    EXPECT_EQ(checked_output("dpkg-deb --ctrl-tarfile " + first.string() + " | tar -tvf - | awk '{print $1, $2, $6}'"),
              "-rw-r--r-- root/root ./control\n-rwxr-xr-x root/root ./postinst\n");

    // Returns instead of skipping, so that the checks already made still count as a passed test
    // where lintian isn't installed.
    if (!test::have_program("lintian")) return;
    EXPECT_EQ(test::lintian_unexpected(first), strings{});
}

// Shared libraries go in as Debian's do: not executable, and, where the loader's cache
// lists them, with the ldconfig trigger; a program, a library without a name and one
// outside the loader's directories change nothing.
TEST(deb_package_manager, shared_libraries_are_packed_as_debians_are) {
    PELK_REQUIRE_PEER(test::have_program("dpkg-deb") && test::have_program("c++"), "dpkg and g++");
    scratch_directory dir;
    write_file(dir / "lib.cpp", "int answer() { return 42; }\n");
    // Builds a shared library at the given place. The assertion leaves just this lambda, so after
    // a failed build the row goes on and its later checks fail as well; the compiler's output is
    // in the first message.
    const auto library = [&](const fs::path& file, const std::string& flags) {
        fs::create_directories(file.parent_path());
        const auto built = run_shell("c++ -shared -fPIC " + flags + " -o " + file.string() + " " + (dir / "lib.cpp").string());
        ASSERT_EQ(built.status, 0) << built.output;
    };
    struct row {
        std::string library;  // below usr/, or empty for none
        std::string flags;
        std::string mode;
        bool trigger;
    };
    // The mode follows from the SONAME, the trigger from SONAME and directory together: the
    // library under lib/demo/plugins has a name and loses its executable bits, yet gets no
    // trigger, while the one in lib without a name keeps 0755 and gets none either.
    const std::vector<row> rows = {
        {"lib/libanswer.so", "-Wl,-soname,libanswer.so", "-rw-r--r--", true},
        {"local/lib/libanswer.so", "-Wl,-soname,libanswer.so", "-rw-r--r--", true},
        {"lib/x86_64-linux-gnu/libanswer.so", "-Wl,-soname,libanswer.so", "-rw-r--r--", true},
        {"lib/demo/plugins/libanswer.so", "-Wl,-soname,libanswer.so", "-rw-r--r--", false},
        {"lib/libanswer.so", "", "-rwxr-xr-x", false},
        {"", "", "", false},
    };
    const deb_package_manager deb;
    for (const row& r : rows) {
        SCOPED_TRACE(r.library + " " + r.flags);
        // Each row starts from a fresh tree; a library left by the row before would set off its
        // trigger and spoil the rows that expect none.
        fs::remove_all(dir / "tree");
        stage_demo(dir / "tree");
        if (!r.library.empty()) library(dir / "tree/usr" / r.library, r.flags);
        const fs::path file = deb.pack(deb_demo_metadata(), dir / "tree", dir / "out");
        const std::string listing = checked_output("dpkg-deb -c " + file.string() + " | awk '{print $1, $6}'");
        EXPECT_NE(listing.find("-rwxr-xr-x ./usr/local/bin/demo\n"), std::string::npos) << listing;
        if (!r.library.empty()) {
            EXPECT_NE(listing.find(r.mode + " ./usr/" + r.library + "\n"), std::string::npos) << listing;
        }
        // dpkg-deb prints the named control member and fails when the package has none, so the
        // exit status alone tells whether a triggers file was written.
        const auto triggers = run_shell("dpkg-deb -I " + file.string() + " triggers");
        EXPECT_EQ(triggers.status == 0, r.trigger) << triggers.output;
        if (r.trigger) {
            EXPECT_EQ(triggers.output, "activate-noawait ldconfig\n");
        }
    }
}

TEST(deb_package_manager, refused_fields_and_times_leave_no_package) {
    scratch_directory dir;
    stage_demo(dir / "tree");
    const deb_package_manager deb;
    struct row {
        std::string field;
        std::string value;
        std::string epoch;
        std::string message;
    };
    // Rows with a field name put a bad value into the metadata; those without one leave the
    // metadata good and fail on the time. The header's time field has 12 characters, so
    // 999999999999 is the largest that fits and 1000000000000, with 13 digits, is the first
    // refused. A '/' matters in the version because the version is part of the file name.
    const row rows[] = {
        {"url", "https://x\nEssential: yes", "0",
         "Can't pack My_Demo as a deb: its url holds a line feed, which the package's metadata can't carry"},
        {"version", "1.0 extra", "0",
         "Can't pack My_Demo as a deb: its version holds a blank, which the package's metadata can't carry"},
        {"version", "1/../../x", "0",
         "Can't pack My_Demo as a deb: its version holds '/', which the package's metadata can't carry"},
        {"dependency", "nosuch >= 1\nEssential: yes", "0",
         "Can't pack My_Demo as a deb: its dependency holds a line feed, which the package's metadata can't carry"},
        {"", "", "1000000000000",
         "Can't pack My_Demo as a deb: the time 1000000000000 (SOURCE_DATE_EPOCH) is outside 0 to 999999999999, "
         "which the container's header can hold"},
        {"", "", "-1",
         "Can't pack My_Demo as a deb: the time -1 (SOURCE_DATE_EPOCH) is outside 0 to 999999999999, which the "
         "container's header can hold"},
    };
    for (const auto& r : rows) {
        package_metadata metadata = deb_demo_metadata();
        if (r.field == "url") metadata.url = r.value;
        if (r.field == "version") metadata.version = r.value;
        if (r.field == "dependency") metadata.dependencies = {r.value};
        test::scoped_environment epoch("SOURCE_DATE_EPOCH", r.epoch.c_str());
        // Planted anew for each row, since a row that fails on the time removes it.
        write_file(dir / "out/my-demo_1.2.0_amd64.deb", "an older package");
        EXPECT_EQ(message_of([&] { deb.pack(metadata, dir / "tree", dir / "out"); }), r.message);
        // Metadata refused before anything is written leaves the older package alone;
        // a pack that starts and fails leaves none.
        EXPECT_EQ(test::tree_of(dir / "out"), (r.field.empty() ? strings{} : strings{"my-demo_1.2.0_amd64.deb"}))
            << r.message;
    }
}

// dpkg in a root of its own: the scripts run there, query sees what dpkg-query lists,
// and purge leaves only dpkg's database.
void install_query_purge(const fs::path& root, const fs::path& package) {
    const deb_package_manager deb;
    // The root has a dpkg database of its own, so nothing here touches the packages of the system
    // the test runs on.
    const install_location location{root, "/usr/local"};
    const auto before = test::tree_of(root);
    deb.install(package, location);
    EXPECT_EQ(read_file(root / "var/ran"), "configure\n");  // written by postinst inside the root
    const auto found = deb.query("My_Demo", location);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "my-demo");
    EXPECT_EQ(found->version, "1.2.0");
    strings listed;
    // dpkg-query also lists the directories a package holds, while query reports just files and
    // links, so directories are filtered out. The status is taken without following links, which
    // keeps data-link in the list whatever it points at. relative_path drops the leading slash;
    // joined to the root as an absolute path, it would replace the root and look at the running
    // system.
    for (const auto& line :
         native_package_support::lines(checked_output("dpkg-query --admindir " + (root / "var/lib/dpkg").string() +
                                                    " -L my-demo"))) {
        if (!fs::is_directory(fs::symlink_status(root / fs::path(line).relative_path())))
            listed.push_back(fs::path(line).relative_path().generic_string());
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(found->files, listed);
    EXPECT_EQ(found->files, (strings{"usr/local/bin/data-link", "usr/local/bin/demo", "usr/local/share/demo/data.txt"}));

    deb.uninstall("My_Demo", location);
    EXPECT_FALSE(deb.query("My_Demo", location).has_value());
    // Written by the package's scripts and not listed in the package, so dpkg leaves it; it has to
    // go before the trees are compared.
    fs::remove(root / "var/ran");
    strings after;
    for (const auto& item : test::tree_of(root))
        if (item.rfind("var/lib/dpkg/", 0) != 0) after.push_back(item);
    strings expected = before;
    // The root may have had no var/lib before the install, and the database's parent directory
    // outlives the purge. It is added only when missing, because a duplicate would break the
    // comparison.
    if (std::find(expected.begin(), expected.end(), "var/lib/") == expected.end()) expected.push_back("var/lib/");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(after, expected);
}

// Packs the demo and prepares a root for it before each test. The package is made here, under the
// pinned time, and the tests only install it.
class deb_install : public ::testing::Test {
protected:
    void SetUp() override {
        PELK_REQUIRE_PEER(test::have_program("dpkg"), "dpkg");
        PELK_REQUIRE(::geteuid() == 0, "root");
        stage_demo(dir / "tree");
        package_metadata metadata = deb_demo_metadata();
        // The first script records its argument, which dpkg sets to "configure" on install. Both
        // write to /var/ran, and the file turns up below the scratch root only if the script ran
        // inside it.
        metadata.post_install = "echo \"$1\" > /var/ran\n";
        metadata.post_remove = "echo removed >> /var/ran\n";
        test::scoped_environment epoch("SOURCE_DATE_EPOCH", "1700000000");
        package = deb_package_manager().pack(metadata, dir / "tree", dir / "out");
        // dpkg runs the scripts inside the root, so that root needs its own shell. The var
        // directory is needed too, because a redirection creates the file but not its parent.
        test::programs_copy(dir / "root", {"/bin/sh"});
        fs::create_directories(dir / "root/var");
    }
    scratch_directory dir;
    fs::path package;
};

TEST_F(deb_install, as_root) { install_query_purge(dir / "root", package); }

TEST_F(deb_install, as_another_user_through_a_user_namespace) {
    // Tries the exact steps an unprivileged user would need, since a kernel or a container may
    // forbid user namespaces; the test is then not applicable.
    PELK_REQUIRE(run_shell("setpriv --reuid 65534 --regid 65534 --clear-groups unshare --map-root-user -- true").status == 0,
                 "user namespaces");
    // Hands the tree to the other user. lchown changes a link itself and not its target, and the
    // walk leaves out its own starting directory, which the next call covers.
    for (const auto& item : fs::recursive_directory_iterator(dir.path()))
        ::lchown(item.path().c_str(), 65534, 65534);
    ::chown(dir.path().c_str(), 65534, 65534);
    ::fflush(nullptr);
    // Changing user can't be undone, so it happens in a child. The stdio buffers are flushed
    // first; otherwise text still waiting in them could be printed by both processes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups go first and the user last: once the user id has changed, the process no longer
        // has the right to change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        // Failures recorded in the child stay in the child's memory, so they are passed on as exit
        // status 1, and 3 means the user couldn't be changed. _exit skips the destructors, which
        // leaves the scratch directory for the parent to clean up.
        install_query_purge(dir / "root", package);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal fails too. The printed number is the raw wait status, so exit
    // status 1 appears as 256.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(deb_install, failures_name_the_tool) {
    const deb_package_manager deb;
    write_file(dir / "out/bad.deb", "!<arch>\nnot a package");
    const std::string message = message_of([&] { deb.install(dir / "out/bad.deb", {dir / "root", "/usr"}); });
    // Compares just the start of the message, up to the tool's own error prefix, because the text
    // after it is dpkg's and may vary. The command is quoted with all its arguments.
    EXPECT_EQ(message.rfind("Couldn't install bad.deb with dpkg: `dpkg --root " + (dir / "root").string() +
                                " --force-depends --force-bad-path --install " + (dir / "out/bad.deb").string() +
                                "` exited with status 1\ndpkg-split: error:",
                            0),
              0u)
        << message;

    // An empty directory as the whole PATH makes dpkg impossible to find although it is installed.
    // The setting lasts to the end of the test and so covers the three calls below.
    scratch_directory empty_path;
    test::scoped_environment path("PATH", empty_path.path().c_str());
    EXPECT_EQ(message_of([&] { deb.install(package, {dir / "root", "/usr"}); }),
              "Can't install my-demo_1.2.0_amd64.deb: 'dpkg' is not installed. `pelk pack` still writes the .deb; "
              "install it on the Debian system it is for");
    EXPECT_EQ(message_of([&] { deb.uninstall("My_Demo", {dir / "root", "/usr"}); }),
              "Can't remove My_Demo: 'dpkg' is not installed. `pelk pack` still writes the .deb; install it on the "
              "Debian system it is for");
    // Without dpkg a query answers that nothing is installed, where install and uninstall throw.
    EXPECT_FALSE(deb.query("My_Demo", {dir / "root", "/usr"}).has_value());
}

}  // namespace
}  // namespace ze::pm
