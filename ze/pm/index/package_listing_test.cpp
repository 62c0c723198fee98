// The listing a search answers from is kept between requests: every change, by this store
// or by another process on the same database, must show in the next search exactly as a
// fresh reading of the record files shows it.
#include "ze/pm/index/package_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_text.hpp"
#include "ze/pm/index/store_fixture.hpp"
#include "ze/pm/model/parse_json.hpp"

namespace {

using ze::pm::index::index_response;
using ze::pm::index::package_index;
using ze::pm::index::test::json;

class package_listing : public ze::pm::index::test::store_fixture {
protected:
    static index_response request(package_index& store, const std::string& method, const std::string& target,
                                  const std::string& token = "", const std::string& body = "") {
        return store.handle(method, target, token.empty() ? "" : "Bearer " + token, body);
    }
    index_response request(const std::string& method, const std::string& target, const std::string& token = "",
                           const std::string& body = "") {
        return request(store_, method, target, token, body);
    }
    static std::string published(const std::string& description, const std::string& dependency = "") {
        json body = ze::pm::parse_json(ze::pm::index::test::from_repository);
        body["description"] = json(description);
        if (!dependency.empty()) {
            body["dependencies"] = ze::pm::parse_json(R"([{"name": ")" + dependency + R"(", "constraint": "*"}])");
        }
        return body.dump(-1);
    }
    // The search as the kept listing answers it, beside the same search of a store that
    // keeps nothing yet and reads every record file.
    void expect_fresh(const std::string& query, const std::string& token, const std::string& step) {
        const std::optional<std::string> account = store_.account_of(token);
        const std::string kept = store_.list(query, account).body;
        EXPECT_EQ(kept, package_index(database_, "").list(query, account).body) << step;
    }
    // The names an anonymous search for everything lists.
    std::vector<std::string> names() {
        std::vector<std::string> found;
        const json answer = ze::pm::parse_json(store_.list("", std::nullopt).body);
        for (const json& summary : answer["packages"].as_array()) found.push_back(summary["name"].as_string());
        return found;
    }
};

TEST_F(package_listing, every_change_through_the_index_shows_in_the_next_search) {
    struct step {
        std::string what;
        std::string method;
        std::string target;
        std::string token;
        std::string body;
    };
    const std::string dave = account("dave");
    const step steps[] = {
        {"a first package", "PUT", "/zlib/1.0.0", alice_, published("Compression")},
        {"a newer version", "PUT", "/zlib/1.1.0", alice_, published("Compression, faster")},
        {"a second package", "PUT", "/libpng/1.0.0", bob_, published("PNG \"images\"\n\xC3\xA9", "zlib")},
        {"a scoped package", "PUT", "/@carol/zip/0.1.0", carol_, published("Zip archives")},
        {"a second scoped version", "PUT", "/@carol/zip/0.1.1", carol_, published("Zip archives")},
        {"the newest yanked", "PUT", "/-/packages/zlib/versions/1.1.0/yanked", alice_, ""},
        {"a maintainer", "PUT", "/-/packages/libpng/maintainers/carol", bob_, ""},
        {"made private", "PUT", "/-/packages/libpng/private", bob_, ""},
        {"offered", "PUT", "/-/packages/zlib/offer", alice_, R"({"to": "dave"})"},
        {"taken", "PUT", "/-/packages/zlib/owner", dave, ""},
        {"deprecated", "PUT", "/-/packages/zlib/deprecated", dave, R"({"message": "use zstd"})"},
        {"a version deleted", "DELETE", "/@carol/zip/0.1.0", carol_, ""},
        {"made public", "DELETE", "/-/packages/libpng/private", bob_, ""},
        {"a package deleted", "DELETE", "/@carol/zip", carol_, ""},
        {"published again after deletion", "PUT", "/@carol/zip/0.2.0", carol_, published("Zip, again")},
    };
    for (const step& s : steps) {
        // A search before each change, so that a listing is kept when the change comes.
        expect_fresh("", "", "before: " + s.what);
        const index_response answer = request(s.method, s.target, s.token, s.body);
        ASSERT_LT(answer.status, 300) << s.what << ": " << answer.body;
        for (const std::string& token : {std::string(), bob_, carol_}) {
            for (const std::string query : {"", "ZIP", "images", "\xC3\xA9", "nothing"}) {
                expect_fresh(query, token, s.what + ", query '" + query + "'");
            }
        }
    }
    EXPECT_EQ(store_.list("com", std::nullopt).body,
              R"({"schema":1,"packages":[{"name":"zlib","description":"Compression, faster","owner":"dave",)"
              R"("latest":"1.0.0"}]})");
    EXPECT_EQ(names(), (std::vector<std::string>{"@carol/zip", "libpng", "zlib"}));
}

TEST_F(package_listing, another_process_changes_show_in_the_next_search) {
    // Another index on the same database: its own mutex, its own kept listing, the same
    // lock file, as a second `pelk serve` or a tool beside the running one.
    package_index other(database_, "");
    ASSERT_EQ(request(other, "PUT", "/zlib/1.0.0", alice_, published("Compression")).status, 201);
    EXPECT_EQ(names(), (std::vector<std::string>{"zlib"}));

    ASSERT_EQ(request(other, "PUT", "/app/1.0.0", bob_, published("An app", "zlib")).status, 201);
    EXPECT_EQ(names(), (std::vector<std::string>{"app", "zlib"}));
    // The kept listing also answers who depends on a package.
    EXPECT_EQ(request("DELETE", "/zlib", alice_).status, 409);

    ASSERT_EQ(request(other, "PUT", "/app/2.0.0", bob_, published("An app")).status, 201);
    expect_fresh("", "", "a newer version without the dependency");
    ASSERT_EQ(request("DELETE", "/zlib", alice_).status, 200) << "no newest version depends on it now";
    EXPECT_EQ(names(), (std::vector<std::string>{"app"}));

    ASSERT_EQ(request(other, "PUT", "/-/packages/app/versions/2.0.0/yanked", bob_).status, 200);
    expect_fresh("", "", "yanked elsewhere");
    EXPECT_EQ(store_.list("", std::nullopt).body,
              R"({"schema":1,"packages":[{"name":"app","description":"An app","owner":"bob","latest":"1.0.0"}]})");
    ASSERT_EQ(request(other, "DELETE", "/app", bob_).status, 200);
    EXPECT_TRUE(names().empty());

    // And this store's changes show in the other's listing.
    ASSERT_EQ(request("PUT", "/zlib2/1.0.0", alice_, published("Compression")).status, 201);
    EXPECT_EQ(ze::pm::parse_json(other.list("", std::nullopt).body)["packages"].as_array().size(), 1u);
}

TEST_F(package_listing, refusals_leave_the_change_tag) {
    ASSERT_EQ(request("PUT", "/zlib/1.0.0", alice_, published("Compression")).status, 201);
    // The lock file holds the change tag alone.
    const std::string tag = ze::test::read_file(database_ / ".lock");
    EXPECT_EQ(tag.size(), ze::pm::index::store_lock::tag_size);
    EXPECT_EQ(request("PUT", "/zlib/1.0.0", alice_, published("Compression")).status, 409);
    EXPECT_EQ(request("PUT", "/-/packages/zlib/private", bob_).status, 403);
    EXPECT_EQ(request("DELETE", "/zlib", bob_).status, 403);
    EXPECT_EQ(ze::test::read_file(database_ / ".lock"), tag);
    ASSERT_EQ(request("PUT", "/-/packages/zlib/private", alice_).status, 200);
    EXPECT_NE(ze::test::read_file(database_ / ".lock"), tag);
}

// A file that another tool renames into a record directory, or removes, changes the
// directory's times: the kept listing is read again. The directories' times are set far
// back before each search, so that the tool's change lands on a later time even where the
// file system's clock is coarse.
TEST_F(package_listing, a_record_file_another_tool_puts_in_place_or_removes) {
    ASSERT_EQ(request("PUT", "/zlib/1.0.0", alice_, published("Compression")).status, 201);
    ASSERT_EQ(request("PUT", "/@alice/zip/1.0.0", alice_, published("Zip")).status, 201);
    const auto search_with_old_directories = [&] {
        for (const auto& directory : {database_ / "packages", database_ / "packages" / "@alice"}) {
            const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, directory.c_str(), long_ago, 0), 0);
        }
        expect_fresh("", "", "kept");
    };
    const std::vector<std::pair<std::string, std::function<void()>>> tools = {
        {"a record renamed in",
         [&] { package_index::write(store_.package_file("libpng"), ze::pm::parse_json(R"({"name": "libpng"})")); }},
        {"a scoped record renamed over",
         [&] {
             package_index::write(store_.package_file("@alice/zip"),
                                  ze::pm::parse_json(R"({"name": "@alice/zip", "description": "Changed"})"));
         }},
        {"a record removed", [&] { std::filesystem::remove(store_.package_file("zlib")); }},
        {"a new scope", [&] { package_index::write(store_.package_file("@bob/x"), ze::pm::parse_json(R"({"name": "@bob/x"})")); }},
    };
    for (const auto& [what, tool] : tools) {
        search_with_old_directories();
        const std::string before = store_.list("", std::nullopt).body;
        tool();
        const std::string after = store_.list("", std::nullopt).body;
        EXPECT_NE(after, before) << what;
        expect_fresh("", "", what);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"@alice/zip", "@bob/x", "libpng"}));
}

// A record file that another tool rewrites in place leaves its directory as it was: the
// listing agrees with what reading the record says all the same. The file's times are set
// far back before each search, so that the rewrite lands on a later time even where the
// file system's clock is coarse.
TEST_F(package_listing, a_record_file_another_tool_rewrites_in_place) {
    ASSERT_EQ(request("PUT", "/zlib/1.0.0", alice_, published("Compression")).status, 201);
    ASSERT_EQ(request("PUT", "/@alice/zip/1.0.0", alice_, published("Zip")).status, 201);
    const std::filesystem::path zlib = store_.package_file("zlib");
    const auto rewrite = [&](const std::string& text) {
        const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, zlib.c_str(), long_ago, 0), 0);
        // Past the time in which a change is too recent to trust its times: the listing
        // read now is kept, and only the file's own look tells of the rewrite.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        expect_fresh("", "", "kept");
        const int fd = ::open(zlib.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    };
    const std::string record = ze::test::read_file(zlib);
    rewrite(std::string(record.size(), 'x'));  // garbage of the same size
    EXPECT_EQ(names(), (std::vector<std::string>{"@alice/zip"}));
    EXPECT_EQ(request("GET", "/zlib").status, 500);
    EXPECT_EQ(request("GET", "/?q=compression").body, R"({"schema":1,"packages":[]})");
    expect_fresh("", "", "garbage");

    rewrite(R"({"name": "zlib", "owner": "alice", "description": "Mended", "versions": []})");
    EXPECT_EQ(request("GET", "/zlib").status, 200);
    EXPECT_EQ(request("GET", "/?q=mended").body,
              R"({"schema":1,"packages":[{"name":"zlib","description":"Mended","owner":"alice","latest":""}]})");
    expect_fresh("", "", "mended in place");

    // Replaced by a symbolic link, to the very same record: no record is read through one.
    const std::filesystem::path aside = scratch_ / "zlib.json";
    std::filesystem::copy_file(zlib, aside);
    std::filesystem::remove(zlib);
    std::filesystem::create_symlink(aside, zlib);
    EXPECT_EQ(names(), (std::vector<std::string>{"@alice/zip"}));
    EXPECT_EQ(request("GET", "/zlib").status, 500);
    expect_fresh("", "", "a link");
}

// A record rewritten in place through a hard link outside the store, right after a search:
// nothing in the store's directories changes, and the file keeps its size and may keep its
// times. Each search says what the record says.
TEST_F(package_listing, a_record_file_rewritten_through_another_name) {
    ASSERT_EQ(request("PUT", "/zlib/1.0.0", alice_, published("Compression")).status, 201);
    const std::filesystem::path link = scratch_ / "zlib-link.json";
    std::filesystem::create_hard_link(store_.package_file("zlib"), link);
    for (int round = 0; round < 20; ++round) {
        expect_fresh("", "", "kept");
        json record = record_of("zlib");
        const std::string description = "edited " + std::to_string(round % 10);
        record["description"] = json(description);
        const std::string text = record.dump(2);
        const int fd = ::open(link.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        const json answer = ze::pm::parse_json(store_.list("zlib", std::nullopt).body);
        ASSERT_EQ(answer["packages"].as_array().size(), 1u) << round;
        EXPECT_EQ(answer["packages"].as_array()[0]["description"].as_string(), description) << round;
    }
    // The index's own writes after that are its own again, and still seen.
    ASSERT_EQ(request("PUT", "/zlib/1.1.0", alice_, published("Newer")).status, 201);
    EXPECT_EQ(ze::pm::parse_json(store_.list("zlib", std::nullopt).body)["packages"].as_array()[0]["latest"].as_string(), "1.1.0");
    expect_fresh("", "", "after");
}

// Searches beside publishing from two stores on one database, on several threads: every
// search lists at least what was published before it began (a kept listing never goes
// back), and the last lists everything.
TEST_F(package_listing, searches_beside_publishing_from_two_stores) {
    package_index other(database_, "");
    constexpr int per_store = 12;
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    const auto publisher = [&](package_index& store, const std::string& prefix) {
        for (int i = 0; i < per_store; ++i) {
            const index_response answer =
                request(store, "PUT", "/" + prefix + std::to_string(i) + "/1.0.0", alice_, published("x"));
            if (answer.status != 201) failed = true;
            ++done;
        }
    };
    const auto searcher = [&](package_index& store) {
        while (done < 2 * per_store) {
            const int least = done;
            const json answer = ze::pm::parse_json(store.list("", std::nullopt).body);
            if (answer["packages"].as_array().size() < static_cast<std::size_t>(least)) failed = true;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(publisher, std::ref(store_), "a");
    threads.emplace_back(publisher, std::ref(other), "b");
    threads.emplace_back(searcher, std::ref(store_));
    threads.emplace_back(searcher, std::ref(other));
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(names().size(), static_cast<std::size_t>(2 * per_store));
    expect_fresh("", "", "after all");
}

}  // namespace
