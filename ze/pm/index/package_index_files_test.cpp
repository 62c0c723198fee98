// Package files in the store: only the index's own files are served or written (a link or
// a FIFO where a file or a scope belongs is damage), and files that no version names go
// once their grace is over.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::index::package_index;

class store_files : public ze::pm::index::test::store_fixture {
protected:
    // A record of zlib whose version 1.0.0 names one file and whose yanked 0.9.0 another.
    void published() {
        record_write("zlib", R"({"name": "zlib", "description": "", "owner": "alice",
            "versions": [{"version": "1.0.0", "repository": "", "revision": "", "commit": "", "dependencies": [],
                          "files": [{"file": "zlib_1.0.0_amd64.deb", "sha256": "", "size": 1}]}],
            "yanked": [{"version": "0.9.0", "repository": "", "revision": "", "commit": "", "dependencies": [],
                        "files": [{"file": "zlib_0.9.0_amd64.deb", "sha256": "", "size": 1}]}]})");
    }
    // A file under "files", sent `age` ago.
    void sent(const std::string& path, std::chrono::seconds age) {
        const fs::path file = database_ / "files" / path;
        ze::test::write_file(file, "x");
        const auto then = std::chrono::system_clock::now() - age;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    std::vector<std::string> files() {
        std::vector<std::string> found;
        for (const std::string& path : records_and_files()) {
            if (path.starts_with("files")) found.push_back(path);
        }
        return found;
    }

    const fs::path outside_ = scratch_ / "outside";
};

TEST_F(store_files, files_no_version_names_go_after_their_grace) {
    published();
    const std::chrono::seconds old = std::chrono::hours(25), fresh = std::chrono::minutes(1);
    sent("zlib/1.0.0/zlib_1.0.0_amd64.deb", old);        // named by a version
    sent("zlib/0.9.0/zlib_0.9.0_amd64.deb", old);        // named by a yanked version
    sent("zlib/1.0.0/zlib-1.0.0-1.x86_64.rpm", old);     // sent, never named
    sent("zlib/2.0.0/zlib_2.0.0_amd64.deb", old);        // a publish that never came
    sent("zlib/3.0.0/zlib_3.0.0_amd64.deb", fresh);      // a publish in progress
    sent("zlib/3.0.0/notes.txt", old);                   // no upload makes that
    sent("gone/1.0/gone_1.0_amd64.deb", old);            // a package never published
    sent("@alice/zip/1.0/zip_1.0_amd64.deb", old);       // scoped
    sent("Bad/1.0/Bad_1.0_amd64.deb", old);              // no package name
    record_write("broken", R"({"name": "broken"})");
    ze::test::write_file(store_.package_file("broken"), "{");
    sent("broken/1.0/broken_1.0_amd64.deb", old);        // its record is damaged

    EXPECT_EQ(store_.remove_unreferenced_files(), 4u);
    EXPECT_EQ(files(), (std::vector<std::string>{
                           "files/", "files/Bad/", "files/Bad/1.0/", "files/Bad/1.0/Bad_1.0_amd64.deb",
                           "files/broken/", "files/broken/1.0/", "files/broken/1.0/broken_1.0_amd64.deb",
                           "files/zlib/", "files/zlib/0.9.0/", "files/zlib/0.9.0/zlib_0.9.0_amd64.deb",
                           "files/zlib/1.0.0/", "files/zlib/1.0.0/zlib_1.0.0_amd64.deb", "files/zlib/3.0.0/",
                           "files/zlib/3.0.0/notes.txt", "files/zlib/3.0.0/zlib_3.0.0_amd64.deb"}));
    // With no grace left, the file in progress goes too.
    EXPECT_EQ(store_.remove_unreferenced_files(std::chrono::seconds(0)), 1u);
    EXPECT_FALSE(fs::exists(database_ / "files/zlib/3.0.0/zlib_3.0.0_amd64.deb"));
}

TEST_F(store_files, links_and_fifos_are_never_served_nor_written_through) {
    published();
    fs::create_directories(outside_ / "zip" / "1.0");
    ze::test::write_file(outside_ / "secret", "not the index's");
    ze::test::write_file(outside_ / "zip/1.0/zip_1.0_amd64.deb", "x");
    const fs::path stored = database_ / "files/zlib/1.0.0/zlib_1.0.0_amd64.deb";
    fs::create_directories(stored.parent_path());
    const std::string download = "/zlib/1.0.0/-/zlib_1.0.0_amd64.deb";

    fs::create_symlink(outside_ / "secret", stored);
    auto answer = store_.handle("GET", download, "", "");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.find("not the index"), std::string::npos);
    fs::remove(stored);
    ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
    EXPECT_EQ(store_.handle("GET", download, "", "").status, 500);  // without waiting for a writer
    fs::remove(stored);

    // Scopes of package files and of records that are links outside.
    fs::create_directory_symlink(outside_, database_ / "files/@alice");
    const std::string zstd = "\x28\xb5\x2f\xfd";
    EXPECT_EQ(store_.handle("PUT", "/@alice/zip/1.0/-/zip-1.0-1-x86_64.pkg.tar.zst", "Bearer " + alice_, zstd).status,
              500);
    const package_index::json body = ze::pm::parse_json(
        R"({"repository": "", "files": [{"file": "zip_1.0_amd64.deb", "sha256": ""}]})");
    EXPECT_EQ(store_.handle("PUT", "/@alice/zip/1.0", "Bearer " + alice_, body.dump(-1)).status, 500);
    fs::create_directory_symlink(outside_, database_ / "packages/@alice");
    ze::test::write_file(outside_ / "tool.json", R"({"name": "@alice/tool", "owner": "alice", "versions": []})");
    EXPECT_EQ(store_.handle("GET", "/@alice/tool", "", "").status, 500);
    EXPECT_EQ(store_.handle("PUT", "/@alice/new/1.0.0", "Bearer " + alice_,
                            ze::pm::index::test::from_repository).status,
              500);
    EXPECT_EQ(store_.list("", std::string("alice")).body,
              R"({"schema":1,"packages":[{"name":"zlib","description":"","owner":"alice","latest":"1.0.0"}]})");
    store_.remove_unreferenced_files(std::chrono::seconds(0));
    EXPECT_EQ(store_.handle("DELETE", "/@alice/tool", "Bearer " + alice_, "").status, 500);

    EXPECT_EQ(ze::test::read_file(outside_ / "secret"), "not the index's");
    EXPECT_TRUE(fs::exists(outside_ / "zip/1.0/zip_1.0_amd64.deb"));
    std::vector<std::string> outside;
    for (const auto& entry : fs::directory_iterator(outside_)) outside.push_back(entry.path().filename().string());
    std::sort(outside.begin(), outside.end());
    EXPECT_EQ(outside, (std::vector<std::string>{"secret", "tool.json", "zip"}));
}

}  // namespace
