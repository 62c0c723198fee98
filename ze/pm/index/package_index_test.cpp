/*
 * Checks the index's store in two layers. Static helpers come first and need no disk: version
 * syntax, route prefix, answer bodies and questions asked of a parsed record. The later tests lay
 * out real directories, mostly through the fixture, whose store_ works on database_, and compare
 * what the store answers with files written or read behind its back. Two tests change the current
 * directory of the whole process and put it back at their end, so they can't share a process with
 * tests running in parallel.
 */
#include "ze/pm/index/package_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/filesystem/atomic_replace.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/index/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::index::package_index;
using ze::pm::index::test::json;
using ze::pm::index::test::store_fixture;

TEST(package_index, version_valid) {
    // The limit is 64 characters: this string passes, and the same one with a single character
    // more is refused below.
    const std::string longest(64, '1');
    for (const std::string& version : std::vector<std::string>{"1.0.0", "2.0.0-rc.1", "1.0~beta", "V1", "1+build_7", longest}) {
        EXPECT_TRUE(package_index::version_valid(version)) << version;
    }
    // Marks that are fine inside a version are refused at its start: "1.0~beta" passes and "~1"
    // doesn't. A slash must fail because the version becomes one directory name below files.
    for (const std::string& version : std::vector<std::string>{"", "-1", "1 0", "1/0", "~1", ".1", "1..\n", longest + "1"}) {
        EXPECT_FALSE(package_index::version_valid(version)) << version;
    }
}

TEST(package_index, route_prefix_of_the_public_address) {
    // Only the path of the address counts, without its trailing slashes. A bare "/" becomes "", so
    // a route appended to the prefix doesn't begin with two slashes.
    const std::pair<std::string, std::string> rows[] = {
        {"https://idx.example:7878/index/", "/index"},
        {"https://idx.example", ""},
        {"https://idx.example/", ""},
        {"http://idx.example/pkgs//", "/pkgs"},
        {"/index", "/index"},
        {"", ""},
    };
    for (const auto& [address, prefix] : rows) EXPECT_EQ(package_index("db", address).route_prefix(), prefix) << address;
}

TEST(package_index, answers) {
    const auto refusal = package_index::failure(404, "no \"zlib\" at C:\\");
    EXPECT_EQ(refusal.status, 404);
    // The quotes and the single backslash of the message come back escaped, which keeps the body
    // valid JSON.
    EXPECT_EQ(refusal.body, R"({"error":"no \"zlib\" at C:\\"})");
    EXPECT_EQ(refusal.content_type, "application/json");
    EXPECT_TRUE(refusal.header_fields.empty());

    EXPECT_EQ(package_index::joined({"a", "b", "c"}), "a, b, c");
    EXPECT_EQ(package_index::joined({"a"}), "a");
    EXPECT_EQ(package_index::joined({}), "");
    EXPECT_EQ(package_index::strings({"x", "y"}).dump(-1), R"(["x","y"])");
}

TEST(package_index, record_rules) {
    // Numbers stand among the maintainers, retired versions and version entries on purpose: the
    // queries must pass over elements of the wrong type instead of failing on them.
    const json record = ze::pm::parse_json(R"({
        "name": "zlib", "owner": "alice", "maintainers": ["bob", 7], "private": true,
        "retired": ["0.1", 3, "0.2"],
        "versions": [{"version": "1.9.0"}, {"version": "1.10.0"}, 5, {"version": "1.2.0"}, {"version": "1.010.0"}],
        "yanked": [{"version": "2.0.0"}]})");
    // Parts compare as numbers: 10 beats 9, although "1.9.0" is the greater text. "1.010.0" has
    // equal numbers but is listed later, and the yanked 2.0.0 doesn't compete.
    EXPECT_EQ(package_index::latest(record), "1.10.0") << "the earliest of equal numbers";
    EXPECT_EQ(package_index::latest(ze::pm::parse_json(R"({"yanked": [{"version": "2.0"}]})")), "");
    EXPECT_EQ(package_index::retired(record), (std::vector<std::string>{"0.1", "0.2"}));
    ASSERT_NE(package_index::version_entry(record, "2.0.0", "yanked"), nullptr);
    EXPECT_EQ(package_index::version_entry(record, "2.0.0", "versions"), nullptr);
    EXPECT_EQ(package_index::version_entry(record, "1.10", "versions"), nullptr) << "byte for byte";

    EXPECT_TRUE(package_index::publishes(record, "alice"));
    EXPECT_TRUE(package_index::publishes(record, "bob"));
    EXPECT_FALSE(package_index::publishes(record, "carol"));
    // An empty name must match nobody, not even the maintainer entry 7, which holds no name.
    EXPECT_FALSE(package_index::publishes(record, ""));
    EXPECT_TRUE(package_index::visible(record, "bob"));
    EXPECT_FALSE(package_index::visible(record, "carol"));
    EXPECT_FALSE(package_index::visible(record, std::nullopt));
    // Only the boolean true hides a package: the string "yes" leaves it public, as does a document
    // that is no object at all.
    EXPECT_TRUE(package_index::visible(ze::pm::parse_json(R"({"private": "yes"})"), std::nullopt));
    EXPECT_TRUE(package_index::visible(json(5), std::nullopt));
}

using package_records = store_fixture;

TEST_F(package_records, files_and_tombstones) {
    EXPECT_TRUE(store_.package_files().empty()) << "no packages directory yet";
    record_write("zlib", R"({"name": "zlib"})");
    record_write("@acme/zlib", R"({"name": "@acme/zlib"})");
    record_write("gone", R"({"name": "gone", "owner": "alice", "deleted": true})");
    // Unfinished JSON under a temporary name: the listing goes by the ending ".json", so neither
    // this file nor the text file may show up.
    ze::test::write_file(database_ / "packages" / "zlib.json.tmp.4242", "{");
    ze::test::write_file(database_ / "packages" / "notes.txt", "");

    EXPECT_EQ(store_.package_file("@acme/zlib"), database_ / "packages" / "@acme" / "zlib.json");
    std::vector<std::string> found;
    for (const auto& path : store_.package_files()) {
        found.push_back(path.lexically_relative(database_ / "packages").generic_string());
    }
    // The listing promises no order; sorted, '@' comes before the letters.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"@acme/zlib.json", "gone.json", "zlib.json"}));

    EXPECT_TRUE(store_.package_read("zlib").has_value());
    EXPECT_FALSE(store_.package_read("gone").has_value()) << "a tombstone is no package";
    // The plain read returns the tombstone's document; it is package_read that treats "deleted" as
    // absence. This is also why gone.json is listed above.
    EXPECT_TRUE(package_index::read(store_.package_file("gone")).has_value());
    EXPECT_FALSE(store_.package_read("absent").has_value());
}

// A database named relative to the current directory is that one directory: records
// written through the store are read back and listed by it, and by a store of its
// absolute path, never doubled below it.
TEST_F(package_records, a_relative_database_is_one_root) {
    const fs::path before = fs::current_path();
    fs::current_path(scratch_.path());
    // Leaves the scratch directory and enters it again by name, so the same database is reached
    // through "..".
    const std::string around = "../" + scratch_.path().filename().string() + "/db";
    for (const std::string& relative : std::vector<std::string>{"db", "./db", "db/", around}) {
        SCOPED_TRACE(relative);
        package_index near(relative, "");
        EXPECT_EQ(near.database_directory(), database_);
        // The four spellings differ in length ("db" gives pkg2, "db/" pkg3, "./db" pkg4), so each
        // round publishes a new package and can expect 201.
        const std::string name = "pkg" + std::to_string(relative.size());
        EXPECT_EQ(near.publish(name, "1.0.0", alice_, ze::pm::index::test::from_repository).status, 201);
        EXPECT_EQ(near.version(name, "1.0.0", std::nullopt).status, 200);
        EXPECT_NE(near.list("pkg", std::nullopt).body.find(name), std::string::npos);
        EXPECT_EQ(store_.version(name, "1.0.0", std::nullopt).status, 200);
    }
    fs::current_path(before);
    // A relative root applied twice would have put the records in db/db.
    EXPECT_FALSE(fs::exists(database_ / "db"));
}

// The database is where the kernel finds it: a link is followed where it stands, so
// "link/../db" is the "db" beside the link's target. Only what is not there yet is read
// by its letters.
TEST(package_index, the_database_root_is_read_as_the_kernel_reads_it) {
    const ze::test::scratch_directory scratch("pelk-index-root");
    // The expected roots are compared with resolved paths, so a link on the way to the scratch
    // directory itself must be resolved first.
    const fs::path base = fs::canonical(scratch.path());
    fs::create_directories(base / "real" / "deep");
    fs::create_directories(base / "work");
    // A relative target counts from the link's own directory: work/../real/deep.
    fs::create_directory_symlink("../real/deep", base / "work" / "link");
    // For "link/../db" the link leads to real/deep and ".." to real, giving real/db; reading the
    // letters alone would give work/db. In "link/new/../db" nothing named "new" exists, so
    // "new/.." cancels out as text and real/deep/db remains.
    const std::pair<std::string, fs::path> rows[] = {
        {"link/../db", base / "real" / "db"},
        {"link/../deep", base / "real" / "deep"},
        {"link/", base / "real" / "deep"},
        {"link/../db/", base / "real" / "db"},
        {"link/new/../db", base / "real" / "deep" / "db"},
        {"../real//deep/..", base / "real"},
        {"db", base / "work" / "db"},
    };
    const fs::path before = fs::current_path();
    fs::current_path(base / "work");
    for (const auto& [given, root] : rows) {
        EXPECT_EQ(package_index::database_root(given), root) << given;
        EXPECT_EQ(package_index(given, "").database_directory(), root) << given;
        EXPECT_EQ(package_index::database_root(base / "work" / given), root) << given;
    }
    fs::current_path(before);
}

TEST_F(package_records, a_record_that_is_not_json_fails_with_its_path_and_stays) {
    const auto path = store_.package_file("zlib");
    ze::test::write_file(path, "{\"name\": ");
    const std::string message = ze::test::message_of([&] { store_.package_read("zlib"); });
    // A search from the back limited to position 0 tests that the message starts with the path.
    EXPECT_EQ(message.rfind(path.string() + ": ", 0), 0u) << message;
    // The text is nine bytes long, so offset 9 is its end, where the value is missing.
    EXPECT_NE(message.find("offset 9"), std::string::npos) << message;

    // Publishing has to read the old record before it writes, so it stops on the same error and
    // the damaged text survives.
    EXPECT_EQ(ze::test::message_of([&] { store_.publish("zlib", "1.0.0", alice_, ze::pm::index::test::from_repository); }),
              message);
    EXPECT_EQ(ze::test::read_file(path), "{\"name\": ") << "never overwritten";
}

// A process stopped in the middle of a write of the store leaves its temporary file, which
// goes whatever process id it is named after: that of a process that is gone, of this one
// (a server that is the first process of its PID namespace follows a killed one of the
// same id) or of another that runs. What a writer still holds the lock of stays.
TEST_F(package_records, unfinished_files_go_unless_their_writer_holds_them) {
    // A child that exits at once and is waited for yields an id whose process is certainly gone.
    // It leaves with _exit so that it runs none of the exit handlers inherited from the test.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string gone = ".tmp." + std::to_string(child);
    const std::string own = ".tmp." + std::to_string(::getpid());
    record_write("zlib", R"({"name": "zlib"})");
    const std::vector<std::filesystem::path> abandoned = {
        database_ / "packages" / ("zlib.json" + gone),
        database_ / "packages" / "@acme" / ("tool.json" + gone),
        database_ / "files" / "zlib" / "1.0.0" / ("zlib_1.0.0_amd64.deb" + gone),
        database_ / ("accounts.json" + gone),
        database_ / "packages" / ("zlib.json" + own),
        database_ / "files" / "bravo" / "2.0.0" / "bravo_2.0.0_amd64.deb.tmp.1",
    };
    // Its name looks just like the abandoned ones with this process's id; only the lock taken
    // below sets it apart.
    const std::filesystem::path being_written = database_ / "packages" / ("libpng.json" + own);
    const std::vector<std::filesystem::path> kept = {
        store_.package_file("zlib"),
        store_.accounts_file(),
        database_ / "files" / "zlib" / "1.0.0" / "notes.tmp.x",
        being_written,
    };
    for (const auto& path : abandoned) ze::test::write_file(path, "{");
    // Files that exist already, such as the record written above, keep their content.
    for (const auto& path : kept) {
        if (!std::filesystem::exists(path)) ze::test::write_file(path, "{");
    }
    const int writer = ::open(being_written.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // An flock lock belongs to the open file, not to the process, so it also holds against the
    // store working in this same process.
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    EXPECT_EQ(store_.remove_abandoned_files(), abandoned.size());
    for (const auto& path : abandoned) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    ::close(writer);
    // Closing the only descriptor released the lock. The six others are gone already, so exactly
    // one is left to remove.
    EXPECT_EQ(store_.remove_abandoned_files(), 1u) << "its writer stopped";
    EXPECT_FALSE(std::filesystem::exists(being_written));

    // The store's own writes hold the lock while they write.
    bool held = false;
    // The callback runs while the temporary file is being written, and tries to remove that file
    // under the name it has for this process. A refusal shows the lock is held, and the
    // replacement must still arrive whole.
    ze::core::filesystem::atomic_replace(database_ / "packages" / "x.json", [&](std::ostream& out) {
        held = !ze::core::filesystem::abandoned_temporary_remove(database_ / "packages" / ("x.json" + own));
        out << "{}";
    });
    EXPECT_TRUE(held);
    EXPECT_EQ(ze::test::read_file(database_ / "packages" / "x.json"), "{}");

    // The last ".tmp." counts, so "a.tmp.b.tmp.7" gives 7. Something must stand before it, and
    // after it only digits without a leading zero. Ten digits are refused even where the number
    // would fit a 32-bit process id.
    const std::pair<std::string, std::optional<pid_t>> names[] = {
        {"zlib.json.tmp.4242", 4242}, {"a.tmp.b.tmp.7", 7},  {".tmp.7", std::nullopt},   {"a.tmp.", std::nullopt},
        {"a.tmp.07", std::nullopt},   {"a.tmp.7x", std::nullopt}, {"a.tmp.1234567890", std::nullopt}, {"a.json", std::nullopt},
    };
    for (const auto& [name, pid] : names) EXPECT_EQ(ze::core::filesystem::temporary_writer(name), pid) << name;
}

}  // namespace
