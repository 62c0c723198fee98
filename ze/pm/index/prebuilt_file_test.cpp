// Package files: names as packing gives them, the metadata inside files that real
// packagers made, and sending, publishing and downloading them through the store.
#include "ze/pm/index/prebuilt_file.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/store_fixture.hpp"

namespace {

using ze::pm::index::package_index;
using ze::pm::index::prebuilt_file;
using ze::pm::index::test::json;

// Every row asks named() about a file name together with the package name and version it should
// belong to. An rpm or pacman name writes the hyphen of version 1.3.0-rc1 as an underscore,
// because hyphens separate the fields there: zlib-1.3.0_rc1-1.x86_64.rpm is accepted and
// zlib-1.3.0-rc1-1.x86_64.rpm is refused. A deb is the other way round: underscores separate the
// fields, so package my_lib must appear as my-lib.
TEST(prebuilt_file, names_that_packing_gives) {
    struct row {
        std::string file;
        std::string name;
        std::string version;
        std::string format;  // empty: refused
        std::string architecture;
    };
    const row rows[] = {
        {"zlib_1.3.0-rc1_amd64.deb", "zlib", "1.3.0-rc1", "deb", "amd64"},
        {"zlib-1.3.0_rc1-1.x86_64.rpm", "zlib", "1.3.0-rc1", "rpm", "x86_64"},
        {"zlib-1.3.0_rc1-1-x86_64.pkg.tar.zst", "zlib", "1.3.0-rc1", "pacman", "x86_64"},
        {"zlib-1.3.0-rc1-1.x86_64.rpm", "zlib", "1.3.0-rc1", "", ""},
        {"my-lib_1.0_arm64.deb", "my_lib", "1.0", "deb", "arm64"},
        {"my_lib_1.0_arm64.deb", "my_lib", "1.0", "", ""},
        {"my_lib-1.0-1.noarch.rpm", "my_lib", "1.0", "rpm", "noarch"},
        {"zlib_1.0_.deb", "zlib", "1.0", "", ""},
        {"zlib_1.0_x86-64.deb", "zlib", "1.0", "", ""},
        {"zlib_1.0_a/b.deb", "zlib", "1.0", "", ""},
        {"zlib_1.0_any.deb", "zlib", "1.0", "deb", "any"},
        {"zlib_1.1_amd64.deb", "zlib", "1.0", "", ""},
        {"zlib-1.0-1-any.pkg.tar.xz", "zlib", "1.0", "", ""},
        {"", "zlib", "1.0", "", ""},
    };
    for (const auto& r : rows) {
        const auto named = prebuilt_file::named(r.file, r.name, r.version);
        // An expectation that doesn't stop the test lets the remaining rows run, and the streamed
        // file name tells which row failed.
        EXPECT_EQ(named.has_value(), !r.format.empty()) << r.file;
        // A wrongly refused name leaves the optional empty, so the fields are read only behind
        // this test.
        if (named) {
            EXPECT_EQ(named->format, r.format) << r.file;
            EXPECT_EQ(named->architecture, r.architecture) << r.file;
        }
    }
}

TEST(prebuilt_file, control_fields_and_ar_members) {
    // One text holds the awkward forms: no space after the colon, a trailing space and carriage
    // return, a tab, an indented line that looks like a second Version but continues the
    // Description, and a last line with neither colon nor newline.
    const std::string control = "Package: zlib\nVersion:1.0 \r\nArchitecture:\tamd64\nDescription: x\n Version: 2\nDepends";
    EXPECT_EQ(prebuilt_file::control_field(control, "Package"), "zlib");
    EXPECT_EQ(prebuilt_file::control_field(control, "Version"), "1.0");
    EXPECT_EQ(prebuilt_file::control_field(control, "Architecture"), "amd64");
    EXPECT_EQ(prebuilt_file::control_field(control, "package"), "") << "letter case counts";
    // A name without a colon is not a field, so the result is the same empty string that an absent
    // field gives.
    EXPECT_EQ(prebuilt_file::control_field(control, "Depends"), "");
    // An empty answer means the values agree; otherwise the answer is the reason that later ends
    // up in the 400 response.
    EXPECT_EQ(prebuilt_file::compared("Version", "1.0", "1.0"), "");
    EXPECT_EQ(prebuilt_file::compared("Version", "2", "1.0"), "its Version is '2', not '1.0'");

    // Builds a 60-byte ar member header: 16 bytes of name, 32 of filler for the fields the tests
    // don't vary, 10 of size and the two closing bytes. resize pads with spaces or cuts, so a size
    // longer than 10 digits would lose its end.
    auto header = [](std::string name, std::string size) {
        name.resize(16, ' ');
        size.resize(10, ' ');
        return name + std::string(32, '0') + size + "`\n";
    };
    // The first member says 3 bytes and is followed by a newline that it does not count, so that
    // the next header starts at an even offset: 8 + 60 + 3 + 1 = 72. The second name ends in a
    // slash, as some ar writers do, and must be found without it. The last header promises 2 bytes
    // where the archive has ended.
    const std::string archive = "!<arch>\n" + header("debian-binary", "3") + "2.0\n" + header("control.tar/", "4") +
                                "ctrl" + header("last", "") + header("x", "2");
    EXPECT_EQ(prebuilt_file::ar_member(archive, "debian-binary"), "2.0") << "odd sizes are padded";
    EXPECT_EQ(prebuilt_file::ar_member(archive, "control.tar"), "ctrl");
    EXPECT_EQ(prebuilt_file::ar_member(archive, "last"), "") << "an empty size field is 0";
    EXPECT_EQ(prebuilt_file::ar_member(archive, "x"), std::nullopt) << "runs past the end";
    // 9999999999 is larger than 32 bits can hold, and two bytes follow the header, so the size
    // must be neither cut short nor believed.
    EXPECT_EQ(prebuilt_file::ar_member("!<arch>\n" + header("huge", "9999999999") + "ab", "huge"), std::nullopt);
    // A size with a letter after its digits is refused as a whole and not read as 1.
    EXPECT_EQ(prebuilt_file::ar_member("!<arch>\n" + header("bad", "1x") + "ab", "bad"), std::nullopt);
    EXPECT_EQ(prebuilt_file::ar_member("!<arch>\n" + header("short", "1"), "short"), std::nullopt);
    // One byte after the magic is too short for a 60-byte header, so the walk has to end before it
    // reads any field.
    EXPECT_EQ(prebuilt_file::ar_member("!<arch>\nx", "x"), std::nullopt);
}

// Files made by dpkg-deb, rpmbuild, tar with zstd and xz, once for every test here.
class package_files : public ze::pm::index::test::store_fixture {
protected:
    // GoogleTest calls this once, before the first test of the suite. It records what is lacking
    // in missing_ and lets SetUp deal with it, so that each test reports the reason itself.
    static void SetUpTestSuite() {
        for (const auto& [tool, package] : {std::pair{"dpkg-deb", "dpkg"}, std::pair{"rpmbuild", "rpm"},
                                            std::pair{"zstd", "zstd"}, std::pair{"xz", "xz-utils"},
                                            std::pair{"sha256sum", "coreutils"}}) {
            if (!ze::test::have_program(tool)) {
                // The first absent program ends the setup, with made_ still null. The tests then
                // depend on SetUp to stop them before made() dereferences it.
                missing_ = std::string(package) + " installed";
                return;
            }
        }
        made_ = std::make_unique<ze::test::scratch_directory>("pelk-package-files");
        const std::string at = made_->path().string();
        // The architecture is left out here because the two trees add different ones: amd64 for
        // the package that matches its file name, all for the one that must be refused.
        const std::string control = "Package: zlib\nVersion: 1.0.0\nMaintainer: Nobody <nobody@example.org>\n"
                                    "Description: zlib for the index's tests\n";
        ze::test::write_file(made_->path() / "tree/DEBIAN/control", control + "Architecture: amd64\n");
        ze::test::write_file(made_->path() / "tree/usr/share/doc/zlib/README", "zlib\n");
        ze::test::write_file(made_->path() / "all/DEBIAN/control", control + "Architecture: all\n");
        // Two specs that differ in the case of one letter give an rpm whose file can be sent as
        // zlib while its header says Zlib.
        for (const char* name : {"Zlib", "zlib"}) {
            ze::test::write_file(made_->path() / "rpm" / (std::string(name) + ".spec"),
                                 "Name: " + std::string(name) +
                                     "\nVersion: 1.0.0\nRelease: 1\nSummary: zlib\nLicense: MIT\nBuildArch: x86_64\n"
                                     "%description\nzlib\n%files\n");
        }
        // set -e ends the script at the first packager that fails. -Znone leaves control.tar
        // uncompressed, which the index needs to read it, while xz.deb has it compressed on
        // purpose. Setting _topdir keeps the output of rpmbuild inside the scratch directory,
        // under rpm/RPMS/x86_64. The two pacman files are plain tar streams that differ in their
        // compression.
        const std::string script =
            "set -e; cd " + at +
            "; dpkg-deb --root-owner-group -Znone --build tree zlib_1.0.0_amd64.deb"
            "; dpkg-deb --root-owner-group -Zxz --build tree xz.deb"
            "; dpkg-deb --root-owner-group -Znone --build all all.deb"
            "; for spec in rpm/zlib.spec rpm/Zlib.spec; do rpmbuild -bb --quiet --define \"_topdir " + at +
            "/rpm\" $spec; done"
            "; tar -c -C tree usr | zstd -q > pacman.zst; tar -c -C tree usr | xz > pacman.xz";
        const auto result = ze::test::run_shell(script);
        // A packager that is present but fails is treated like an absent one, with its output as
        // part of the reason.
        if (result.status != 0) missing_ = "packagers that work (they failed: " + result.output + ")";
    }
    // made_ is static, so without this reset the scratch directory object would live until the
    // process ends.
    static void TearDownTestSuite() { made_.reset(); }

    // Runs before each test body, so an incomplete setup is met here and not at the first read of
    // a made file.
    void SetUp() override {
        PELK_REQUIRE(missing_.empty(), missing_);
    }

    static std::string made(const std::string& file) { return ze::test::read_file(made_->path() / file); }
    // Takes the digest from a separate program, so that the index's own hashing is not compared
    // with itself. The output begins with 64 hexadecimal digits, followed by the file name, which
    // substr drops.
    static std::string sha256sum(const std::string& file) {
        return ze::test::run_shell("sha256sum " + (made_->path() / file).string()).output.substr(0, 64);
    }

    // GoogleTest constructs a new fixture object for each test, so what the tests share has to be
    // static.
    static inline std::unique_ptr<ze::test::scratch_directory> made_;
    // Empty means that all the files were made.
    static inline std::string missing_;
};

// Sends the same few files under fitting and unfitting names. The status of the answer decides how
// a row's third field is read: after a 201 as format and architecture, otherwise as the end of the
// error message.
TEST_F(package_files, checked_against_their_names) {
    struct row {
        std::string file;     // the name it is sent under
        std::string made;     // the file the packager made
        std::string answer;   // the reason of the 400, or the format and architecture of the 201
    };
    const std::string deb = "zlib_1.0.0_amd64.deb";
    const std::string rpm = "zlib-1.0.0-1.x86_64.rpm";
    const std::string pacman = "zlib-1.0.0-1-x86_64.pkg.tar.zst";
    const row rows[] = {
        {deb, deb, "deb amd64"},
        {deb, "xz.deb",
         "its control.tar is compressed or missing: the index reads the uncompressed one `pelk pack` writes"},
        {deb, "all.deb", "its Architecture is 'all', not 'amd64'"},
        {deb, "pacman.zst", "it is not a Debian package"},
        {rpm, "rpm/RPMS/x86_64/zlib-1.0.0-1.x86_64.rpm", "rpm x86_64"},
        {rpm, "rpm/RPMS/x86_64/Zlib-1.0.0-1.x86_64.rpm", "its name is 'Zlib', not 'zlib'"},
        {rpm, deb, "it is not an rpm package"},
        {"zlib-1.0.0-1.aarch64.rpm", "rpm/RPMS/x86_64/zlib-1.0.0-1.x86_64.rpm",
         "its architecture is 'x86_64', not 'aarch64'"},
        {pacman, "pacman.zst", "pacman x86_64"},
        {pacman, "pacman.xz", "it is not compressed with zstd, as a pacman package is"},
    };
    for (const auto& r : rows) {
        const std::string bytes = made(r.made);
        // An empty file would be refused too, so a missing packager output is caught here before
        // it can be taken for a content check.
        ASSERT_FALSE(bytes.empty()) << r.made;
        const auto answer = store_.upload("zlib", "1.0.0", r.file, alice_, bytes);
        if (answer.status == 201) {
            const json sent = ze::pm::parse_json(answer.body);
            EXPECT_EQ(sent["format"].as_string() + " " + sent["arch"].as_string(), r.answer) << r.made;
            // The whole body is compared, so an extra or absent field fails as well. The format
            // and arch can come from the answer itself because the line above has just checked
            // them.
            EXPECT_EQ(answer.body, json(json::object_t{{"file", json(r.file)},
                                                      {"format", sent["format"]},
                                                      {"arch", sent["arch"]},
                                                      {"sha256", json(sha256sum(r.made))},
                                                      {"size", json(static_cast<std::int64_t>(bytes.size()))}})
                                       .dump(-1));
            EXPECT_EQ(ze::test::read_file(store_.files_directory("zlib", "1.0.0") / r.file), bytes);
        } else {
            // The message names the architecture that the file name claims, not the one found
            // inside. Dereferencing works because the rows use names that named() accepts for zlib
            // 1.0.0.
            const std::string architecture = prebuilt_file::named(r.file, "zlib", "1.0.0")->architecture;
            EXPECT_EQ(answer.body,
                      package_index::failure(400, r.file + " is not zlib 1.0.0 for " + architecture + ": " + r.answer)
                          .body)
                << r.made;
        }
    }
    // The bytes are a good package, but the name says 1.0 where the version is 1.0.0: versions are
    // matched as text, so this is refused.
    EXPECT_EQ(store_.upload("zlib", "1.0.0", "zlib_1.0_amd64.deb", alice_, made(deb)).body,
              package_index::failure(400, "'zlib_1.0_amd64.deb' is not how `pelk pack` names a deb, rpm or pacman "
                                          "package of zlib 1.0.0")
                  .body);
    // The scope belongs to the package's name in the index and not to the file name, so the same
    // file serves @alice/zlib.
    EXPECT_EQ(store_.upload("@alice/zlib", "1.0.0", deb, alice_, made(deb)).status, 201) << "named as zlib";
}

// Whatever the reason for a refusal, the store must look as it did before. All five uploads run
// while the array is built, and the directory is listed once after them.
TEST_F(package_files, refusals_leave_nothing) {
    const std::string deb = "zlib_1.0.0_amd64.deb";
    // zlib 1.0.0 is already in the record, which makes the second upload a change to a published
    // version and the third one an upload by somebody other than the owner.
    record_write("zlib", R"({"name": "zlib", "owner": "alice", "versions": [{"version": "1.0.0"}]})");
    const std::pair<ze::pm::index::index_response, std::string> answers[] = {
        {store_.upload("zlib", "1.1.0", "zlib_1.1.0_amd64.deb", "", made(deb)),
         R"({"error":"sending a package needs a token: run `pelk login`"})"},
        {store_.upload("zlib", "1.0.0", deb, alice_, made(deb)),
         R"({"error":"zlib 1.0.0 is already published; a published version never changes"})"},
        {store_.upload("zlib", "1.0.0", deb, bob_, made(deb)), R"({"error":"zlib belongs to alice, not to bob"})"},
        {store_.upload("zlib", "1.0.0", deb, bob_, made("xz.deb")), ""},
        {store_.upload("@acme/zlib", "1.0.0", deb, bob_, made(deb)),
         R"({"error":"the scope @acme is the account acme's: bob publishes under @bob/"})"},
    };
    for (const auto& [answer, body] : answers) {
        EXPECT_GE(answer.status, 400);
        // The row with an empty text has two faults at once, a wrong sender and a compressed
        // control.tar. Which of them is reported is left open and just the status counts.
        if (!body.empty()) {
            EXPECT_EQ(answer.body, body);
        }
    }
    // What remains is the record written above: no file and no directory for files.
    EXPECT_EQ(records_and_files(), (std::vector<std::string>{"packages/", "packages/zlib.json"}));
}

TEST_F(package_files, published_with_their_digest_and_downloaded) {
    const std::string deb = "zlib_1.0.0_amd64.deb";
    ASSERT_EQ(store_.upload("zlib", "1.0.0", deb, alice_, made(deb)).status, 201);
    const std::string digest = sha256sum(deb);
    // Has the length and the alphabet of a SHA-256 digest, so the refusal is about the value and
    // not about its form.
    const std::string other(64, '0');
    const auto refused = store_.publish("zlib", "1.0.0", alice_, R"({"files": [{"file": ")" + deb +
                                                                    R"(", "sha256": ")" + other + R"("}]})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              package_index::failure(400, "the index has " + deb + " as SHA-256 " + digest + ", not " + other).body);
    // The refused publish must not have created a record, even though the file itself had been
    // stored.
    EXPECT_FALSE(store_.package_read("zlib").has_value());

    // The request names just the file and its digest, plus a key the index doesn't know. The
    // answer takes format, arch and size from what the index found at upload, and the extra key
    // does not come back.
    const auto published = store_.publish("zlib", "1.0.0", alice_, R"({"files": [{"file": ")" + deb +
                                                                      R"(", "sha256": ")" + digest +
                                                                      R"(", "extra": 1}], "private": true})");
    ASSERT_EQ(published.status, 201) << published.body;
    const json entry = ze::pm::parse_json(published.body);
    EXPECT_EQ(entry["files"].dump(-1), R"([{"file":")" + deb + R"(","format":"deb","arch":"amd64","sha256":")" +
                                           digest + R"(","size":)" + std::to_string(made(deb).size()) + "}]");
    // A version made of package files alone is published without a repository, and both fields are
    // then present but empty.
    EXPECT_EQ(entry["repository"].as_string(), "");
    EXPECT_EQ(entry["commit"].as_string(), "");

    auto download = store_.download("zlib", "1.0.0", deb, "alice");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, made(deb));
    EXPECT_EQ(download.content_type, "application/octet-stream");
    EXPECT_EQ(download.header_fields, (std::vector<std::pair<std::string, std::string>>{{"x-sha256", digest}}));
    // Another account gets the same words as for a version that doesn't exist, so the answer does
    // not reveal a private package.
    EXPECT_EQ(store_.download("zlib", "1.0.0", deb, "bob").body, R"({"error":"zlib 1.0.0 is not published"})")
        << "private";
    EXPECT_EQ(store_.download("zlib", "2.0.0", deb, "alice").body, R"({"error":"zlib 2.0.0 is not published"})");
    EXPECT_EQ(store_.download("zlib", "1.0.0", "zlib_1.0.0_i386.deb", "alice").body,
              R"({"error":"zlib 1.0.0 has no file zlib_1.0.0_i386.deb"})");

    // A yanked version's files stay downloadable; a stored file that went is the index's fault.
    json record = record_of("zlib");
    // The versions are copied out before the list is emptied, since the same entries go back in
    // under yanked.
    const json versions = record["versions"];
    record["versions"] = json(json::array_t{});
    record["yanked"] = versions;
    package_index::write(store_.package_file("zlib"), record);
    EXPECT_EQ(store_.download("zlib", "1.0.0", deb, "alice").status, 200);
    // The record still lists the file after this, which is why the next download answers 500 and
    // not that the version has no such file.
    std::filesystem::remove(store_.files_directory("zlib", "1.0.0") / deb);
    download = store_.download("zlib", "1.0.0", deb, "alice");
    EXPECT_EQ(download.status, 500);
    EXPECT_EQ(download.body, R"({"error":")" + deb + R"( is published but missing from the index's files"})");
}

// Tests both sides of the limit: 268435456 bytes get past the size check and one more byte does
// not. The record makes alice the owner while bob sends, so neither upload is accepted.
TEST(package_file_size, the_limit_is_256_mib) {
    ze::test::scratch_directory scratch("pelk-index");
    package_index store(scratch / "db", "");
    store.account_set("alice", "pelk_alice");
    store.account_set("bob", "pelk_bob");
    package_index::write(store.package_file("zlib"), ze::pm::parse_json(R"({"name": "zlib", "owner": "alice"})"));
    std::string body;
    // Room for the extra byte is reserved at once, so that the later push_back doesn't copy 256
    // MiB into a new buffer.
    body.reserve(package_index::file_size_limit + 1);
    body.assign("\x28\xB5\x2F\xFD", 4);
    body.resize(package_index::file_size_limit);
    // Past the size check, refused by the publishing rules: nothing is written.
    const std::string file = "zlib-1.0-1-any.pkg.tar.zst";
    // A 403 shows that the size was accepted, because a body that is too large answers 413 to the
    // same sender.
    EXPECT_EQ(store.upload("zlib", "1.0", file, "pelk_bob", body).status, 403);
    body.push_back('\0');
    const auto answer = store.upload("zlib", "1.0", file, "pelk_bob", body);
    // The size is judged before the ownership, otherwise bob would get 403 again.
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, R"({"error":")" + file + R"( is 268435457 bytes; the index takes 268435456 at most"})");
}

}  // namespace
