// The sweep of package files sent for a publish that never came: it removes only uploads
// the index noted and no publish completed, keeps everything a record that can't be read
// now might name, and holds no lock while it goes from one upload to the next.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_text.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/store_fixture.hpp"
#include "ze/pm/model/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::index::package_index;
using ze::pm::index::test::json;

// The body of a pacman package as the index checks it: the zstd magic.
const std::string zstd_body = "\x28\xb5\x2f\xfd";

class store_uploads : public ze::pm::index::test::store_fixture {
protected:
    static std::string pacman(const std::string& name, const std::string& version) {
        return std::string(ze::pm::package_name::unscoped(name)) + "-" + version + "-1-x86_64.pkg.tar.zst";
    }
    fs::path stored(const std::string& name, const std::string& version) {
        return store_.files_directory(name, version) / pacman(name, version);
    }
    void upload(const std::string& name, const std::string& version, const std::string& file = "") {
        const auto answer = store_.handle(
            "PUT", "/" + name + "/" + version + "/-/" + (file.empty() ? pacman(name, version) : file),
            "Bearer " + alice_, zstd_body);
        ASSERT_EQ(answer.status, 201) << name << " " << answer.body;
    }
    // Publishes the version with the files, which were sent before.
    void publish(const std::string& name, const std::string& version, const std::vector<std::string>& files) {
        json::array_t listed;
        for (const std::string& file : files) {
            listed.emplace_back(json::object_t{{"file", json(file)}, {"sha256", json(ze::pm::sha256::of(zstd_body))}});
        }
        const json body(json::object_t{{"repository", json("")}, {"files", json(std::move(listed))}});
        const auto answer = store_.handle("PUT", "/" + name + "/" + version, "Bearer " + alice_, body.dump(-1));
        ASSERT_EQ(answer.status, 201) << name << " " << answer.body;
    }
    // Makes the upload's note say it was sent a day and an hour ago.
    void age(const std::string& name, const std::string& version, const std::string& file = "") {
        const fs::path note =
            store_.pending_upload_file(name, version, file.empty() ? pacman(name, version) : file);
        json document = ze::pm::parse_json(ze::test::read_file(note));
        document["sent"] = json(std::get<std::int64_t>(document["sent"].value) - 25 * 3600);
        ze::test::write_file(note, document.dump(2));
    }
    // Makes the upload's note say what the first note of a second upload of the file says:
    // the file it replaces, and that the upload was storing.
    void storing(const std::string& name, const std::string& version) {
        const fs::path note = store_.pending_upload_file(name, version, pacman(name, version));
        json document = ze::pm::parse_json(ze::test::read_file(note));
        document["storing"] = json(true);
        ze::test::write_file(note, document.dump(2));
    }
    // Gives the file the time of two days ago.
    static void written_long_ago(const fs::path& file) {
        const auto then = std::chrono::duration_cast<std::chrono::seconds>(
            (std::chrono::system_clock::now() - std::chrono::hours(48)).time_since_epoch());
        const timespec times[2] = {{then.count(), 0}, {then.count(), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    std::size_t notes() {
        std::error_code error;
        std::size_t count = 0;
        for (fs::directory_iterator it(database_ / "uploads", error), end; !error && it != end; it.increment(error)) {
            ++count;
        }
        return count;
    }
};

TEST_F(store_uploads, only_uploads_no_publish_completed_go_after_their_grace) {
    upload("listed", "1.0");
    publish("listed", "1.0", {pacman("listed", "1.0")});
    upload("unlisted", "1.0");
    upload("unlisted", "1.0", "unlisted-1.0-1-aarch64.pkg.tar.zst");
    publish("unlisted", "1.0", {"unlisted-1.0-1-aarch64.pkg.tar.zst"});
    age("unlisted", "1.0");
    upload("never", "1.0");
    age("never", "1.0");
    upload("@alice/scoped", "1.0");
    age("@alice/scoped", "1.0");
    upload("fresh", "1.0");
    // A file of a store older than the notes, or put there by hand: no upload of this
    // index noted it, however old it is.
    ze::test::write_file(stored("old", "1.0"), zstd_body);
    written_long_ago(stored("old", "1.0"));
    // A file that someone put at an upload's name since: not what the index stored.
    upload("replaced", "1.0");
    age("replaced", "1.0");
    fs::remove(stored("replaced", "1.0"));
    ze::test::write_file(stored("replaced", "1.0"), zstd_body);

    EXPECT_EQ(store_.remove_unreferenced_files(), 3u);
    struct row {
        std::string name;
        bool kept;
    };
    const row rows[] = {{"listed", true},  {"unlisted", false},     {"never", false}, {"@alice/scoped", false},
                        {"fresh", true},   {"old", true},           {"replaced", true}};
    for (const row& r : rows) EXPECT_EQ(fs::exists(stored(r.name, "1.0")), r.kept) << r.name;
    EXPECT_TRUE(fs::exists(store_.files_directory("unlisted", "1.0") / "unlisted-1.0-1-aarch64.pkg.tar.zst"));
    // The directories the sweep emptied go with the files; the note of the fresh upload stays.
    EXPECT_FALSE(fs::exists(database_ / "files" / "never"));
    EXPECT_FALSE(fs::exists(database_ / "files" / "@alice"));
    EXPECT_EQ(notes(), 1u);
    EXPECT_EQ(store_.handle("GET", "/listed/1.0/-/" + pacman("listed", "1.0"), "", "").status, 200);

    // With no grace left, the fresh upload goes too.
    EXPECT_EQ(store_.remove_unreferenced_files(std::chrono::seconds(0)), 1u);
    EXPECT_FALSE(fs::exists(stored("fresh", "1.0")));
    EXPECT_EQ(notes(), 0u);
}

TEST_F(store_uploads, what_a_record_that_cant_be_read_might_name_stays) {
    // Each package has a published version and an upload for the next one that never
    // came; the second publish would have named it.
    for (const std::string name : {"away", "damaged", "@alice/away"}) {
        upload(name, "1.0");
        publish(name, "1.0", {pacman(name, "1.0")});
        upload(name, "2.0");
        age(name, "2.0");
    }
    upload("never", "1.0");
    age("never", "1.0");
    const fs::path away = store_.package_file("away"), aside = scratch_ / "away.json";
    fs::rename(away, aside);
    ze::test::write_file(store_.package_file("damaged"), "{");
    const fs::path scope = database_ / "packages" / "@alice", scope_aside = scratch_ / "@alice";
    fs::rename(scope, scope_aside);
    // The directory of records itself, a mount not there yet: nothing is judged, not even
    // a package that never had a record.
    const fs::path packages = database_ / "packages", packages_aside = scratch_ / "packages";
    fs::rename(packages, packages_aside);
    EXPECT_EQ(store_.remove_unreferenced_files(), 0u);
    EXPECT_TRUE(fs::exists(stored("never", "1.0")));
    fs::rename(packages_aside, packages);

    EXPECT_EQ(store_.remove_unreferenced_files(), 1u);
    EXPECT_FALSE(fs::exists(stored("never", "1.0")));
    for (const std::string name : {"away", "damaged", "@alice/away"}) {
        EXPECT_TRUE(fs::exists(stored(name, "1.0"))) << name;
        EXPECT_TRUE(fs::exists(stored(name, "2.0"))) << name;
    }

    // Back and readable, the records say what no publish completed.
    fs::rename(aside, away);
    fs::rename(scope_aside, scope);
    EXPECT_EQ(store_.remove_unreferenced_files(), 2u);
    for (const std::string name : {"away", "@alice/away"}) {
        EXPECT_EQ(store_.handle("GET", "/" + name + "/1.0/-/" + pacman(name, "1.0"), "", "").status, 200) << name;
        EXPECT_FALSE(fs::exists(stored(name, "2.0"))) << name;
    }
    EXPECT_TRUE(fs::exists(stored("damaged", "2.0")));
}

// A publish drops the notes of its files only once its record names them: stopped in
// between (here the notes can't be taken), the files are named by the record and the
// notes both, and the sweep keeps them and drops the notes.
TEST_F(store_uploads, a_publish_stopped_before_its_notes_went_leaves_every_file_named) {
    upload("zlib", "1.0");
    const fs::path uploads = database_ / "uploads", aside = scratch_ / "uploads";
    fs::rename(uploads, aside);
    fs::create_directory_symlink(aside, uploads);
    publish("zlib", "1.0", {pacman("zlib", "1.0")});
    fs::remove(uploads);
    fs::rename(aside, uploads);
    EXPECT_EQ(notes(), 1u);

    age("zlib", "1.0");
    EXPECT_EQ(store_.remove_unreferenced_files(std::chrono::seconds(0)), 0u);
    EXPECT_TRUE(fs::exists(stored("zlib", "1.0")));
    EXPECT_EQ(notes(), 0u);
    EXPECT_EQ(store_.handle("GET", "/zlib/1.0/-/" + pacman("zlib", "1.0"), "", "").status, 200);
}

// An upload whose note can't be written is refused and stores nothing; one sent before
// it stays as it was, with its note.
TEST_F(store_uploads, an_upload_whose_note_cant_be_written_keeps_nothing) {
    const std::string other_body = zstd_body + "second";
    const struct {
        std::string what;
        std::function<void(const fs::path&)> spoil;
    } rows[] = {
        {"a file", [](const fs::path& uploads) {
             fs::remove_all(uploads);
             ze::test::write_file(uploads, "");
         }},
        {"a link", [&](const fs::path& uploads) {
             fs::rename(uploads, scratch_ / "elsewhere");
             fs::create_directory_symlink(scratch_ / "elsewhere", uploads);
         }},
        {"read-only", [](const fs::path& uploads) { fs::permissions(uploads, fs::perms::owner_read | fs::perms::owner_exec); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.what == "read-only" && ::geteuid() == 0) continue;  // root writes there all the same
        fs::remove_all(database_ / "files");
        fs::remove_all(database_ / "uploads");
        fs::remove_all(scratch_ / "elsewhere");
        upload("sent", "1.0");
        row.spoil(database_ / "uploads");
        const auto first = store_.handle("PUT", "/fresh/1.0/-/" + pacman("fresh", "1.0"), "Bearer " + alice_, zstd_body);
        EXPECT_EQ(first.status, 500) << first.body;
        EXPECT_FALSE(fs::exists(store_.files_directory("fresh", "1.0"))) << first.body;
        const auto again = store_.handle("PUT", "/sent/1.0/-/" + pacman("sent", "1.0"), "Bearer " + alice_, other_body);
        EXPECT_EQ(again.status, 500) << again.body;
        EXPECT_EQ(ze::test::read_file(stored("sent", "1.0")), zstd_body);
        if (fs::is_directory(fs::symlink_status(database_ / "uploads"))) {
            fs::permissions(database_ / "uploads", fs::perms::owner_all);
        } else {
            fs::remove(database_ / "uploads");
        }
    }
}

// An upload that stopped after its first note, before or after the file was stored: the
// note names whatever the upload left at the name, and the sweep judges it as ever.
TEST_F(store_uploads, an_upload_stopped_while_storing_is_noted) {
    fs::create_directories(database_ / "packages");  // as the index makes it when it starts
    for (const bool stored_new : {false, true}) {
        SCOPED_TRACE(stored_new ? "stored" : "not stored");
        upload("zlib", "1.0");
        storing("zlib", "1.0");
        if (stored_new) {
            fs::remove(stored("zlib", "1.0"));
            ze::test::write_file(stored("zlib", "1.0"), zstd_body + "second");
        }
        age("zlib", "1.0");
        EXPECT_EQ(store_.remove_unreferenced_files(), 1u);
        EXPECT_FALSE(fs::exists(stored("zlib", "1.0")));
        EXPECT_EQ(notes(), 0u);
    }
    // A file put at the name by hand long before the upload was sent is not the upload's.
    upload("zlib", "1.0");
    storing("zlib", "1.0");
    fs::remove(stored("zlib", "1.0"));
    ze::test::write_file(stored("zlib", "1.0"), zstd_body);
    written_long_ago(stored("zlib", "1.0"));
    age("zlib", "1.0");
    EXPECT_EQ(store_.remove_unreferenced_files(), 0u);
    EXPECT_TRUE(fs::exists(stored("zlib", "1.0")));
}

// A record written without taking the notes (by an index that keeps none, or by a
// publish stopped before it took them) names its files: they stay and their notes go.
// Whatever the change tag says, a package that never got a record keeps nothing past its
// grace, and neither does one whose note of the first schema said it was recorded.
TEST_F(store_uploads, only_a_record_keeps_a_file_past_its_grace) {
    upload("zlib", "1.0");
    upload("never", "1.0");
    upload("claimed", "1.0");
    {
        // What such an index does: the lock file's tag changed, then the record written.
        const auto lock = store_.changing();
        lock.mark_change();
        const json record(json::object_t{
            {"name", json("zlib")},
            {"description", json("")},
            {"owner", json("alice")},
            {"versions", json(json::array_t{json(json::object_t{
                             {"version", json("1.0")},
                             {"repository", json("")},
                             {"files", json(json::array_t{json(json::object_t{
                                           {"file", json(pacman("zlib", "1.0"))},
                                           {"sha256", json(ze::pm::sha256::of(zstd_body))}})})}})})}});
        package_index::write(store_.package_file("zlib"), record);
    }
    // A note as an index that claimed every note on a changed tag left it.
    const fs::path claimed = store_.pending_upload_file("claimed", "1.0", pacman("claimed", "1.0"));
    json document = ze::pm::parse_json(ze::test::read_file(claimed));
    document["schema"] = json(1);
    document["recorded"] = json(true);
    ze::test::write_file(claimed, document.dump(2));
    for (const std::string name : {"zlib", "never", "claimed"}) age(name, "1.0");

    EXPECT_EQ(store_.remove_unreferenced_files(), 2u);
    EXPECT_EQ(store_.handle("GET", "/zlib/1.0/-/" + pacman("zlib", "1.0"), "", "").status, 200);
    EXPECT_FALSE(fs::exists(stored("never", "1.0")));
    EXPECT_FALSE(fs::exists(stored("claimed", "1.0")));
    EXPECT_EQ(notes(), 0u);
}

// A small file system of its own for the database, in a mount namespace of this test's
// own, so the mount goes with the process whatever happens.
class full_disk_store : public store_uploads {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "no mount namespace of the test's own";
        }
        fs::create_directories(mounted_);
        ASSERT_EQ(::mount("pelk-test", mounted_.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << errno;
    }
    void TearDown() override { ::umount2(mounted_.c_str(), MNT_DETACH); }
    // Fills the file system to its last byte.
    void fill() {
        const int file = ::open((mounted_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        const std::string block(4096, 'x');
        while (::write(file, block.data(), block.size()) > 0) {
        }
        while (::write(file, "x", 1) > 0) {
        }
        ::close(file);
        ASSERT_EQ(free_bytes(), 0u);
    }
    std::uintmax_t free_bytes() const { return fs::space(mounted_).available; }

    const fs::path mounted_ = scratch_ / "small";
};

// On a full disk, sends of new packages followed by a publish that fails as its record is
// written: the notes stay unrecorded, and once their grace is over every file no record
// names goes, which needs no byte of the full disk.
TEST_F(full_disk_store, a_failed_publish_on_a_full_disk_keeps_nothing_past_the_grace) {
    package_index full(mounted_ / "db", "");
    full.account_set("alice", alice_);
    const auto put = [&](const std::string& name) {
        return full.handle("PUT", "/" + name + "/1.0/-/" + pacman(name, "1.0"), "Bearer " + alice_, zstd_body);
    };
    const auto publish_on = [&](const std::string& name) {
        const json listed(json::array_t{json(
            json::object_t{{"file", json(pacman(name, "1.0"))}, {"sha256", json(ze::pm::sha256::of(zstd_body))}})});
        const json body(json::object_t{{"repository", json("")}, {"files", listed}});
        return full.handle("PUT", "/" + name + "/1.0", "Bearer " + alice_, body.dump(-1));
    };
    ASSERT_EQ(put("kept").status, 201);
    ASSERT_EQ(publish_on("kept").status, 201);
    for (int i = 0; i < 38; ++i) ASSERT_EQ(put("new" + std::to_string(i)).status, 201) << i;
    fill();

    EXPECT_EQ(publish_on("new0").status, 500);
    EXPECT_FALSE(fs::exists(full.package_file("new0")));
    EXPECT_EQ(put("late").status, 500) << "no note, no file";
    EXPECT_FALSE(fs::exists(full.files_directory("late", "1.0")));
    // Within their grace all stay; past it (here: no grace left) only the published file.
    EXPECT_EQ(full.remove_unreferenced_files(), 0u);
    EXPECT_EQ(full.remove_unreferenced_files(std::chrono::seconds(0)), 38u);
    EXPECT_GT(free_bytes(), 0u);
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(mounted_ / "db" / "files")) {
        if (entry.is_regular_file()) left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{pacman("kept", "1.0")});
    EXPECT_TRUE(fs::is_empty(mounted_ / "db" / "uploads"));
    EXPECT_EQ(full.handle("GET", "/kept/1.0/-/" + pacman("kept", "1.0"), "", "").status, 200);

    // With room again, the name publishes as any other.
    fs::remove(mounted_ / "filler");
    ASSERT_EQ(put("new0").status, 201);
    EXPECT_EQ(publish_on("new0").status, 201);
}

TEST_F(store_uploads, requests_are_answered_while_a_sweep_is_under_way) {
    fs::create_directories(database_ / "packages");  // as the index makes it when it starts
    for (const std::string name : {"first", "second"}) {
        upload(name, "1.0");
        age(name, "1.0");
    }
    // The sweep is held before it judges its second upload, on a thread of its own.
    std::promise<void> held, release;
    std::future<void> released = release.get_future();
    int asked = 0;
    std::future<std::size_t> sweep = std::async(std::launch::async, [&] {
        return store_.remove_unreferenced_files(package_index::unreferenced_file_grace, [&] {
            if (++asked == 2) {
                held.set_value();
                released.wait();
            }
            return true;
        });
    });
    held.get_future().wait();
    // Reading, publishing and sending take the store's lock, shared and exclusive.
    EXPECT_EQ(store_.handle("GET", "/", "", "").status, 200);
    upload("third", "1.0");
    publish("third", "1.0", {pacman("third", "1.0")});
    EXPECT_EQ(store_.handle("GET", "/third/1.0/-/" + pacman("third", "1.0"), "", "").status, 200);
    release.set_value();
    EXPECT_EQ(sweep.get(), 2u);
    EXPECT_TRUE(fs::exists(stored("third", "1.0")));

    // A sweep told to stop stops before the next upload.
    upload("fourth", "1.0");
    age("fourth", "1.0");
    EXPECT_EQ(store_.remove_unreferenced_files(package_index::unreferenced_file_grace, [] { return false; }), 0u);
    EXPECT_TRUE(fs::exists(stored("fourth", "1.0")));
}

}  // namespace
