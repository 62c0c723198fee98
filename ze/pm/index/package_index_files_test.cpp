// Package files in the store: only the index's own files are served or written (a link or
// a FIFO where a file or a scope belongs is damage).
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

// Sets up a published package beside a directory for link targets. The test plants links and a
// FIFO inside the store where its own files and scopes belong, then sends requests that would
// touch outside_ if any of them were followed.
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

    const fs::path outside_ = scratch_ / "outside";
};

// Every planted link leads to something that would otherwise be usable, so a 500 can only come
// from noticing the link itself. The end of the test compares outside_ with what was put there.
TEST_F(store_files, links_and_fifos_are_never_served_nor_written_through) {
    published();
    fs::create_directories(outside_ / "zip" / "1.0");
    ze::test::write_file(outside_ / "secret", "not the index's");
    ze::test::write_file(outside_ / "zip/1.0/zip_1.0_amd64.deb", "x");
    const fs::path stored = database_ / "files/zlib/1.0.0/zlib_1.0.0_amd64.deb";
    fs::create_directories(stored.parent_path());
    const std::string download = "/zlib/1.0.0/-/zlib_1.0.0_amd64.deb";

    // The link sits at the exact path the record names for 1.0.0, so the request is a valid
    // download in everything but the kind of file.
    fs::create_symlink(outside_ / "secret", stored);
    auto answer = store_.handle("GET", download, "", "");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.find("not the index"), std::string::npos);
    fs::remove(stored);
    // Opening a FIFO for reading normally blocks until a writer opens it, so a store that did a
    // plain open here would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
    EXPECT_EQ(store_.handle("GET", download, "", "").status, 500);  // without waiting for a writer
    fs::remove(stored);

    // Scopes of package files and of records that are links outside.
    fs::create_directory_symlink(outside_, database_ / "files/@alice");
    const std::string zstd = "\x28\xb5\x2f\xfd";
    EXPECT_EQ(store_.handle("PUT", "/@alice/zip/1.0/-/zip-1.0-1-x86_64.pkg.tar.zst", "Bearer " + alice_, zstd).status,
              500);
    // The named file does exist behind the files/@alice link. If the lookup followed it,
    // publishing would get as far as comparing digests and answer 400 for the empty sha256, not
    // 500.
    const package_index::json body = ze::pm::parse_json(
        R"({"repository": "", "files": [{"file": "zip_1.0_amd64.deb", "sha256": ""}]})");
    EXPECT_EQ(store_.handle("PUT", "/@alice/zip/1.0", "Bearer " + alice_, body.dump(-1)).status, 500);
    fs::create_directory_symlink(outside_, database_ / "packages/@alice");
    ze::test::write_file(outside_ / "tool.json", R"({"name": "@alice/tool", "owner": "alice", "versions": []})");
    EXPECT_EQ(store_.handle("GET", "/@alice/tool", "", "").status, 500);
    EXPECT_EQ(store_.handle("PUT", "/@alice/new/1.0.0", "Bearer " + alice_,
                            ze::pm::index::test::from_repository).status,
              500);
    // Listing skips the linked scope instead of failing: @alice/tool is left out even though
    // alice, its owner, is asking.
    EXPECT_EQ(store_.list("", std::string("alice")).body,
              R"({"schema":1,"packages":[{"name":"zlib","description":"","owner":"alice","latest":"1.0.0"}]})");
    // The sweep runs with both links in place. No record names the deb under outside_/zip, so
    // following files/@alice could delete it.
    store_.remove_unreferenced_files(std::chrono::seconds(0));
    EXPECT_EQ(store_.handle("DELETE", "/@alice/tool", "Bearer " + alice_, "").status, 500);

    EXPECT_EQ(ze::test::read_file(outside_ / "secret"), "not the index's");
    EXPECT_TRUE(fs::exists(outside_ / "zip/1.0/zip_1.0_amd64.deb"));
    // The whole listing is compared, so a package file or record written through a link shows up
    // as well as a deletion. Directory order is unspecified, hence the sort.
    std::vector<std::string> outside;
    for (const auto& entry : fs::directory_iterator(outside_)) outside.push_back(entry.path().filename().string());
    std::sort(outside.begin(), outside.end());
    EXPECT_EQ(outside, (std::vector<std::string>{"secret", "tool.json", "zip"}));
}

}  // namespace
