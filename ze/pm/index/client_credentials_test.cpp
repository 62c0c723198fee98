#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/file_size_limit.hpp"
#include "ze/pm/index/client_fixture.hpp"
#include "ze/pm/model/parse_json.hpp"

namespace {

using ze::core::serialization::ordered_json;
using ze::pm::index::client;
using ze::test::runtime_message_of;
using index_credentials = ze::test::index_client_fixture;

TEST_F(index_credentials, token_store_keeps_other_entries_and_members) {
    std::filesystem::remove_all(home_ / "pelk");
    client("http://a").token_store("ann", "t1");
    EXPECT_EQ(read("credentials.json"),
              "{\n  \"indexes\": {\n    \"http://a\": {\n      \"account\": \"ann\",\n      \"token\": \"t1\"\n    }\n  },\n"
              "  \"schema\": 1\n}\n");
    struct stat status {};
    ASSERT_EQ(::stat((home_ / "pelk" / "credentials.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(client("http://a").token(), "t1");

    write("credentials.json",
          R"({"mine": true, "indexes": {"http://a": {"account": "ann", "token": "t1", "note": 1}, "http://b": {"token": "b", "x": 2}}})");
    client("http://b").token_store("bob", "t2");
    client("http://c").token_store("cy", "t3");
    EXPECT_EQ(ze::pm::parse_json(read("credentials.json")).dump(-1),
              R"({"mine":true,"indexes":{"http://a":{"account":"ann","token":"t1","note":1},)"
              R"("http://b":{"account":"bob","token":"t2"},"http://c":{"account":"cy","token":"t3"}},"schema":1})");

    write("credentials.json", "[1]");
    client("http://a").token_store("ann", "t");
    EXPECT_EQ(ze::pm::parse_json(read("credentials.json")).dump(-1),
              R"({"indexes":{"http://a":{"account":"ann","token":"t"}},"schema":1})");
}

// An entry is keyed by the address without user information, so the file holds no
// password; a file keyed by the whole address, as an earlier pelk wrote it, still gives
// its token, and loses that key at the next login or logout.
TEST_F(index_credentials, entries_are_keyed_without_user_information) {
    const std::pair<std::string, std::string> rows[] = {
        {"http://alice:S3cretPW@host:81", "http://host:81"},
        {"http://alice:S3cretPW#@host", "http://host"},
        {"http://alice:S3cretPW/x@host", "http://host"},
        {"http@://alice:S3cretPW@host", "host"},
        {"http://host:81", "http://host:81"},
    };
    for (const auto& [address, key] : rows) {
        std::filesystem::remove_all(home_ / "pelk");
        client(address).token_store("ann", "t1");
        const std::string text = read("credentials.json");
        EXPECT_EQ(text.find("S3cretPW"), std::string::npos) << text;
        const ordered_json document = ze::pm::parse_json(text);
        EXPECT_EQ(document["indexes"][key].get_string("token", ""), "t1") << address << " " << text;
        EXPECT_EQ(client(address).token(), "t1") << address;

        write("credentials.json", R"({"indexes": {")" + address + R"(": {"account": "ann", "token": "old"}}})");
        EXPECT_EQ(client(address).token(), "old") << address;
        client(address).token_store("ann", "t2");
        const std::string rewritten = read("credentials.json");
        EXPECT_EQ(rewritten.find("S3cretPW"), std::string::npos) << rewritten;
        EXPECT_EQ(client(address).token(), "t2") << address;

        ordered_json both = ze::pm::parse_json(rewritten);
        both["indexes"][address] = ze::pm::parse_json(R"({"token": "old"})");
        EXPECT_TRUE(client(address).credentials_forget(both)) << address;
        EXPECT_EQ(both["indexes"].dump(-1), "{}") << address;
        EXPECT_FALSE(client(address).credentials_forget(both)) << address;
    }
}

TEST_F(index_credentials, a_broken_file_is_reported_and_never_overwritten) {
    write("credentials.json", "{\"indexes\": ");
    const std::string path = (home_ / "pelk" / "credentials.json").string();
    EXPECT_EQ(runtime_message_of([] { client("http://a").token_store("ann", "t"); }),
              path + ": unexpected end of input (at offset 12)");
    EXPECT_EQ(read("credentials.json"), "{\"indexes\": ");
}

TEST_F(index_credentials, a_failing_write_keeps_the_old_file) {
    client("http://a").token_store("ann", "old");
    const std::string before = read("credentials.json");
    const int status = ze::test::with_file_size_limit(0, [] {
        try {
            client("http://b").token_store("bob", "new");
        } catch (const ze::pm::runtime_exception& e) {
            return std::string(e.what()).starts_with("Couldn't write ") ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(status, 0) << "1: the write did not fail; 2: another message";
    EXPECT_EQ(read("credentials.json"), before);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(home_ / "pelk")) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"credentials.json", "credentials.json.lock"})) << "no temporary file left";
}

TEST_F(index_credentials, processes_that_log_in_at_once_lose_no_entry) {
    std::vector<pid_t> children;
    for (int i = 0; i < 10; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int code = 0;
            try {
                for (int round = 0; round < 5; ++round) {
                    client("http://index-" + std::to_string(i)).token_store("a" + std::to_string(i), "t");
                }
            } catch (...) {
                code = 1;
            }
            ::_exit(code);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(client::credentials()["indexes"].as_object().size(), 10u);
}

TEST_F(index_credentials, credentials_update_writes_only_a_change) {
    EXPECT_FALSE(client::credentials_update([](ordered_json& document) { return document["indexes"].erase("x"); }));
    EXPECT_FALSE(std::filesystem::exists(home_ / "pelk" / "credentials.json"));
    client("http://x").token_store("a", "t");
    EXPECT_TRUE(client::credentials_update([](ordered_json& document) { return document["indexes"].erase("http://x"); }));
    EXPECT_EQ(ze::pm::parse_json(read("credentials.json")).dump(-1), R"({"indexes":{},"schema":1})");
}

}  // namespace
