// Installing prebuilt packages of an index served in process, and installing what was
// packed into a root given relative to the current directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/serialization/ordered_json.hpp"
#include "tests/support/directory_tree.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/index/client.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/packages/archive_package_manager.hpp"
#include "ze/pm/packages/native_package_support.hpp"
#include "ze/pm/project_manager.hpp"
#include "ze/pm/session/test_workspace.hpp"

namespace {

namespace fs = std::filesystem;
using ze::core::log::journal_level;
using ze::pm::archive_package_manager;
using ze::pm::build_options;
using ze::pm::dependency_descriptor;
using ze::pm::install_location;
using ze::pm::package_metadata;
using ze::pm::project_manager;
using ze::pm::sha256;
using ze::pm::index::client;
using ze::pm::index::index_response;
using strings = std::vector<std::string>;
using json = ze::core::serialization::ordered_json;

// Drives project_manager's install and uninstall entry points inside a temporary workspace, with
// every index request answered from a map in memory. The fixture packs real archive packages,
// lists them under the targets the client asks for, and logs each target so that a test can tell a
// lookup from a download. A test publishes first, since the dependencies are read at that moment,
// then installs and checks the installed files, the last journal error and what is left in the
// temporary directory. The last test needs no index and runs on the plain workspace.
constexpr const char* address = "http://index.test";

// An index of one package, zdemo, answered from memory: the record of each version, and
// the bytes of each file.
class install_published : public ze::pm::testing::temporary_workspace {
protected:
    void SetUp() override {
        temporary_workspace::SetUp();
        set("TMPDIR", (root / "tmp").string());
        // The tests compare the whole tree of this directory after an install, so TMPDIR must lead
        // to one that starts empty and that nothing else writes to.
        fs::create_directories(root / "tmp");
        // The hook is shared by the whole process and holds this fixture by pointer, so it must
        // not outlive the test; TearDown clears it.
        client::replaced() = [this](const client::request& r) {
            // Logged before the lookup, so targets that end in a 404 are in the list too.
            requests.push_back(r.target);
            const auto found = answers.find(r.target);
            if (found == answers.end()) return index_response{404, R"({"error": "not found"})", "application/json", {}};
            return found->second;
        };
    }
    // The hook goes first: it refers to members of this object, and a request made after the test
    // would reach a destroyed fixture.
    void TearDown() override {
        client::replaced() = nullptr;
        temporary_workspace::TearDown();
    }

    // Publishes a version with an archive package of its own, listed with its digest
    // unless another is given.
    void publish(const std::string& version, std::string listed_digest = "", const std::string& repository = "") {
        package_metadata metadata;
        metadata.name = "zdemo";
        metadata.version = version;
        // Read at the time of the call: a test that wants dependencies recorded sets them before
        // it publishes.
        metadata.dependencies = dependencies;
        // The only file of the package holds its own version, which is how installed_version()
        // tells which package went in.
        write("stage-" + version + "/usr/local/share/zdemo/version.txt", version);
        const fs::path file = archive_package_manager().pack(metadata, root / ("stage-" + version), root / "packages");
        const std::string bytes = read(file);
        // A digest given by the test is listed in place of the true one, while the bytes served
        // below stay the same, so the two disagree.
        list(version, file.filename().string(), listed_digest.empty() ? sha256::of(bytes) : listed_digest, repository);
        // Only targets of files contain "/-/"; the tests search for that part to prove that
        // nothing was downloaded.
        answers[std::string(address) + "/zdemo/" + version + "/-/" + file.filename().string()] = {
            200, bytes, "application/octet-stream", {}};
    }

    // Adds a version to the package's record, with one file.
    void list(const std::string& version, const std::string& file, const std::string& digest,
              const std::string& repository = "") {
        json::object_t record{{"version", version}, {"repository", repository}};
        record.emplace_back("files", json::array_t{json(json::object_t{{"file", file}, {"sha256", digest}})});
        // The list grows with each call and is never reset here, so a test that lists a version
        // anew clears it first.
        versions.emplace_back(record);
        answers[std::string(address) + "/zdemo/" + client::escape(version)] = {200, json(record).dump(-1), "application/json", {}};
        // Written again on each call, so that the package's answer holds the records of all
        // versions listed so far.
        answers[std::string(address) + "/zdemo"] = {200, json(json::object_t{{"versions", versions}}).dump(-1), "application/json", {}};
    }

    int install(const std::string& specification, const std::string& manager = "archive") {
        build_options options;
        options.index = address;
        // Nothing creates this directory beforehand, so its absence after a refusal shows that the
        // install wrote nothing there.
        options.root = root / "root";
        options.package_manager = manager;
        return project_manager::install_published(dependency_descriptor(specification), options);
    }

    std::string installed_version() { return read(root / "root/usr/local/share/zdemo/version.txt"); }
    // The newest error counts, as a test may cause several in a row; with none it is empty, which
    // also suits the message after a failed expectation.
    std::string error() {
        const strings errors = messages(journal_level::error);
        return errors.empty() ? std::string() : errors.back();
    }

    std::map<std::string, index_response> answers;
    strings dependencies;  // of the versions published from now on
    json::array_t versions;
    strings requests;
};

TEST_F(install_published, the_highest_version_the_constraint_allows_wins) {
    // Compared as text, 1.9.0 would come after 1.10.0; compared by number, 10 beats 9. With "< 2"
    // the 2.0.0 drops out and 1.10.0 must win.
    for (const char* version : {"1.9.0", "1.10.0", "2.0.0"}) publish(version);
    EXPECT_EQ(install("zdemo < 2"), 0) << error();
    EXPECT_EQ(installed_version(), "1.10.0");
    EXPECT_EQ(infos_starting("Installing"),
              strings{"Installing zdemo 1.10.0 into " + (root / "root").string() + " with archive"});
    // Without a constraint 2.0.0 wins, and it goes over the 1.10.0 already in the root, so this
    // covers an upgrade as well.
    EXPECT_EQ(install("zdemo"), 0) << error();
    EXPECT_EQ(installed_version(), "2.0.0");
    // The download directory went with the installation.
    EXPECT_EQ(ze::test::tree_of(root / "tmp"), strings{});

    build_options options;
    options.root = root / "root";
    options.package_manager = "archive";
    // The descriptor says 1.0.0 while 2.0.0 is installed: the package is expected to go all the
    // same.
    EXPECT_EQ(project_manager::uninstall_published(dependency_descriptor("zdemo", "1.0.0", "", ""), options), 0) << error();
    EXPECT_FALSE(fs::exists(root / "root/usr/local/share/zdemo"));
}

TEST_F(install_published, refusals_name_the_reason_and_download_nothing) {
    // The repository is given because the refusal for a missing deb package offers it as a place
    // to clone from.
    publish("1.0.0", "", "https://example.org/zdemo.git");
    const std::string arch = ze::pm::native_package_support::machine_name();
    const struct {
        std::string specification;
        std::string manager;
        std::string message;
    } cases[] = {
        {"nothing", "archive", "http://index.test has no package named nothing"},
        {"zdemo >= 2", "archive", "http://index.test has no version of zdemo that >= 2 allows"},
        {"zdemo", "deb",
         "zdemo 1.0.0 has no deb package for " + arch +
             " on http://index.test (it has zdemo-1.0.0.pelk.tar). Build it instead: depend on it with `pelk dependency "
             "add zdemo`, then `pelk fetch` and `pelk install` in that project, or clone https://example.org/zdemo.git "
             "and run `pelk install` in it"},
        {"zdemo", "apk", ""},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that the check for downloads below sees this case's requests
        // alone.
        requests.clear();
        EXPECT_EQ(install(c.specification, c.manager), 1) << c.specification;
        // An empty message in the table means that only the status is compared, as for apk.
        if (!c.message.empty()) {
            EXPECT_EQ(error(), c.message);
        }
        for (const std::string& target : requests) EXPECT_EQ(target.find("/-/"), std::string::npos) << target;
    }
    EXPECT_FALSE(fs::exists(root / "root"));
    EXPECT_EQ(ze::test::tree_of(root / "tmp"), strings{});

    build_options no_index;
    no_index.index = "off";
    EXPECT_EQ(project_manager::install_published(dependency_descriptor("zdemo"), no_index), 1);
    EXPECT_EQ(error(), "No index to install zdemo from: pass --index");
}

// What an archive package records as its dependencies must be there before it goes in,
// installed in the archive format or known to pkg-config in the root: else the package's
// programs could not start.
TEST_F(install_published, an_archive_package_goes_in_only_beside_what_it_depends_on) {
    PELK_REQUIRE_PEER(ze::test::have_program("pkg-config"), "pkg-config");
    // Must stand before publish(), which copies the dependencies into the package's metadata.
    dependencies = {"zbase >= 1.2"};
    publish("1.0.0");
    const fs::path target = root / "root";
    // Against ">= 1.2", version 1.1 falls short from either source, and 1.2.3 or 1.4 is enough
    // from either. Only a version found in the archive format is named in the refusal; a module
    // that is too old is not.
    const struct {
        std::string archived;  // the version of zbase installed in the archive format, if any
        std::string module;    // the version of a zbase.pc in the root, if any
        bool installs;
        std::string said;      // of what is installed, in the refusal
    } cases[] = {
        {"", "", false, ""},     {"1.1", "", false, " (1.1 is installed)"}, {"", "1.1", false, ""},
        {"1.2.3", "", true, ""}, {"", "1.4", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archived + "/" + c.module);
        // Each case starts from an empty root, else the zbase of an earlier case could satisfy a
        // later one.
        fs::remove_all(target);
        if (!c.archived.empty()) {
            package_metadata base;
            base.name = "zbase";
            base.version = c.archived;
            write("stage-zbase-" + c.archived + "/usr/local/lib/libzbase.so", "z");
            // Installed through the manager itself and not by unpacking, so that the root holds
            // whatever the manager records of an installed package.
            archive_package_manager().install(
                archive_package_manager().pack(base, root / ("stage-zbase-" + c.archived), root / "packages"),
                install_location{target, "/usr/local"});
        }
        if (!c.module.empty()) {
            // The module lies under usr/lib, outside the /usr/local prefix, so the search has to
            // cover the root's own pkg-config directories too.
            write("root/usr/lib/pkgconfig/zbase.pc", "Name: zbase\nDescription: base\nVersion: " + c.module + "\nLibs: -lzbase\n");
        }
        if (c.installs) {
            EXPECT_EQ(install("zdemo"), 0) << error();
            EXPECT_EQ(installed_version(), "1.0.0");
            continue;
        }
        EXPECT_EQ(install("zdemo"), 1);
        EXPECT_EQ(error(), "Can't install zdemo 1.0.0: it needs zbase >= 1.2" + c.said +
                               ", which neither the packages nor the pkg-config modules of " +
                               (target / "usr/local").string() + " offer. Install it there first. Nothing was installed");
        EXPECT_FALSE(fs::exists(target / "usr/local/share/zdemo"));
    }
    EXPECT_EQ(ze::test::tree_of(root / "tmp"), strings{});
}

TEST_F(install_published, a_digest_mismatch_installs_nothing_and_leaves_no_directory) {
    publish("1.0.0", std::string(64, '0'));
    EXPECT_EQ(install("zdemo"), 1);
    // Computed from the packed file, whose bytes are the ones served: the message must name the
    // digest of what arrived beside the listed one.
    const std::string digest = sha256::of(read(root / "packages/zdemo-1.0.0.pelk.tar"));
    EXPECT_EQ(error(), "zdemo-1.0.0.pelk.tar from http://index.test is not what the index lists: its SHA-256 is " +
                           digest + ", not " + std::string(64, '0') + ". Nothing was installed");
    EXPECT_FALSE(fs::exists(root / "root"));
    // Here the file was really fetched before the refusal, so this shows that a failed install
    // removes its download directory too.
    EXPECT_EQ(ze::test::tree_of(root / "tmp"), strings{});
}

TEST_F(install_published, a_version_that_is_no_plain_file_name_is_refused_before_any_download) {
    // The first climbs out of a directory, the second holds a separator, and the third is a
    // directory's name in itself.
    for (const std::string version : {"../../escape", "1.0.0/x", ".."}) {
        // All three are reset, so that the record offers this version alone and the requests are
        // those of this pass. The version is only listed, not published, as publish() would use it
        // in paths.
        versions.clear();
        answers.clear();
        requests.clear();
        // What the archive format would name its file: the index lists exactly that.
        list(version, "zdemo-" + version + ".pelk.tar", std::string(64, '0'));
        EXPECT_EQ(install("zdemo"), 1) << version;
        EXPECT_EQ(error(), "http://index.test answered the version '" + version + "', which is no plain file name");
        for (const std::string& target : requests) EXPECT_EQ(target.find("/-/"), std::string::npos) << target;
    }
    EXPECT_EQ(ze::test::tree_of(root / "tmp"), strings{});
    EXPECT_FALSE(fs::exists(root / "root"));
}

// The download goes to a fresh private directory, whatever waits at the name an older
// release would have used; a fake dpkg reports what it was handed.
TEST_F(install_published, the_download_directory_is_fresh_and_private) {
    PELK_REQUIRE(::geteuid() == 0, "root (dpkg on another root runs in a user namespace otherwise)");
    // Gives the archive whose bytes are served again below under the deb's name.
    publish("1.0.0");
    write("watched/.keep", "");
    // The install runs in this same process, so the test knows the process id that such a name
    // would hold. A download that went through the link would land in watched.
    fs::create_symlink(root / "watched", root / "tmp" / ("pelk-install-" + std::to_string(::getpid())));
    // The loop leaves the last argument in f, taken to be the package file. stat then writes two
    // lines, each with mode and path: first the file's directory, then the file.
    write("bin/dpkg", "#!/bin/sh\nfor a; do f=$a; done\nstat -c '%a %n' \"$(dirname \"$f\")\" \"$f\" > \"" +
                          (root / "dpkg.log").string() + "\"\n");
    fs::permissions(root / "bin/dpkg", fs::perms(0755));
    set("PATH", (root / "bin").string() + ":" + std::string(std::getenv("PATH")));

    // The deb the index lists for this machine is the archive's bytes: the fake takes anything.
    package_metadata wanted;
    wanted.name = "zdemo";
    wanted.version = "1.0.0";
    wanted.architecture = ze::pm::native_package_support::machine_name();
    const std::string deb_name = ze::pm::package_managers::by_name("deb")->file_name(wanted);
    const std::string bytes = read(root / "packages/zdemo-1.0.0.pelk.tar");
    // publish() has already listed 1.0.0 with its archive; without this the record would hold the
    // version twice.
    versions.clear();
    list("1.0.0", deb_name, sha256::of(bytes));
    answers[std::string(address) + "/zdemo/1.0.0/-/" + client::escape(deb_name)] = {200, bytes, "application/octet-stream", {}};

    EXPECT_EQ(install("zdemo", "deb"), 0) << error();
    const strings log = ze::pm::native_package_support::lines(read(root / "dpkg.log"));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].substr(0, 4), "700 ");
    const fs::path planted = root / "tmp" / ("pelk-install-" + std::to_string(::getpid()));
    EXPECT_EQ(log[0].rfind("700 " + (root / "tmp").string() + "/pelk-install-", 0), 0u) << log[0];
    // The line before allows any name with this prefix, the planted one included, so the planted
    // one is ruled out separately.
    EXPECT_NE(log[0], "700 " + planted.string());
    EXPECT_EQ(log[1].substr(0, 4), "600 ");
    EXPECT_EQ(ze::test::tree_of(root / "watched"), strings{".keep"});
    // Only the planted link remains, still pointing where it did: the fresh directory is gone and
    // the link was neither followed nor replaced.
    EXPECT_EQ(ze::test::tree_of(root / "tmp"), strings{planted.filename().string() + " -> " + (root / "watched").string()});
}

using packed_install = ze::pm::testing::temporary_workspace;

// rpm and pacman refuse a relative root and dpkg reads it from the current directory:
// a toolchain's relative sysroot is made absolute as --root is.
TEST_F(packed_install, a_relative_sysroot_is_taken_from_the_current_directory) {
    package_metadata metadata;
    metadata.name = "tool";
    metadata.version = "1.0.0";
    write("stage/usr/local/bin/tool", "t");
    // Filled in by hand with the fields that install_packed() reads, so no workspace has to be
    // built.
    project_manager::packed record;
    record.name = "tool";
    record.file = archive_package_manager().pack(metadata, root / "stage", root / "packages");
    record.package_manager = "archive";
    record.prefix = "/usr/local";
    record.toolchain.sysroot = "relative-sysroot";

    const fs::path before = fs::current_path();
    // The current directory belongs to the whole process, so it is put back after the install for
    // the tests that follow.
    fs::current_path(root);
    // Empty options name no root, which leaves the record's sysroot to decide.
    project_manager::install_packed({record}, build_options{});
    fs::current_path(before);
    EXPECT_EQ(read(root / "relative-sysroot/usr/local/bin/tool"), "t");
    EXPECT_EQ(infos_starting("Installing"),
              strings{"Installing tool into " + (root / "relative-sysroot/usr/local").string() + " with archive"});
}

}  // namespace
