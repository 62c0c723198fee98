#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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
// password; an address that is no usable index address is refused before any file is read
// or written, and no token is found for it.
TEST_F(index_credentials, entries_are_keyed_without_user_information) {
    const std::pair<std::string, std::string> rows[] = {
        {"http://alice:S3cretPW@host:81", "http://host:81"},
        {"https://alice:S3cretPW@host/prefix", "https://host/prefix"},
        {"http://S3cretPW@a@host", "http://host"},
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
        EXPECT_EQ(client(key).token(), "t1") << address;

        ordered_json both = ze::pm::parse_json(text);
        EXPECT_TRUE(client(address).credentials_forget(both)) << address;
        EXPECT_EQ(both["indexes"].dump(-1), "{}") << address;
        EXPECT_FALSE(client(address).credentials_forget(both)) << address;
    }

    const std::pair<std::string, std::string> refused[] = {
        {"http://alice:S3cretPW#@host", "http://\u2026 can't be used: its port is not a number from 1 to 65535"},
        {"http://alice:S3cretPW/x@host", "http://\u2026 can't be used: its port is not a number from 1 to 65535"},
        {"http@://alice:S3cretPW@host", "\u2026 can't be used: what comes before \"://\" is no scheme"},
        {"http://127.0.0.1:/@host", "http://\u2026 can't be used: its port is empty"},
        {"http://[::1%lo]:81/@host", "http://\u2026 can't be used: the brackets hold no IPv6 address (a name there is "
                                     "never looked up, nor a zone ID taken)"},
        // A name in brackets is refused as `pelk serve --listen` refuses it, never looked up.
        {"http://[v1.x]:81/", "http://[v1.x]:81/ can't be used: the brackets hold no IPv6 address (a name there is "
                              "never looked up, nor a zone ID taken)"},
        {"https://[localhost]", "https://[localhost] can't be used: the brackets hold no IPv6 address (a name there "
                                "is never looked up, nor a zone ID taken)"},
        {"http://h^x", "http://h^x can't be used: its host holds a character no host name holds"},
        {"ftp://host", "ftp://host can't be used: pelk talks to an index at an http:// or https:// address"},
        {"host:81", "host:81 can't be used: pelk talks to an index at an http:// or https:// address"},
    };
    std::filesystem::remove_all(home_ / "pelk");
    env_.set("PELK_TOKEN", "t");
    for (const auto& [address, message] : refused) {
        const client index(address);
        EXPECT_EQ(index.credentials_key(), "") << address;
        for (const auto& use : std::vector<std::function<void()>>{[&] { index.token_store("ann", "t1"); },
                                                                  [&] { (void)index.token(); },
                                                                  [&] { (void)index.token_if_readable(); },
                                                                  [&] { (void)index.search(""); }}) {
            EXPECT_EQ(runtime_message_of(use), "The index address " + message) << address;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home_ / "pelk")) << "nothing written, not even a directory";
}

// A file that an earlier pelk wrote keyed by whole addresses loses every password on the
// first read, whoever reads it: each entry moves to its address without user information
// (in its place) unless an entry there is newer, a key that is no address but may hold a
// password goes, and all else stays as it was.
TEST_F(index_credentials, keys_with_user_information_move_on_any_read) {
    const std::string old = R"({"mine": 1, "indexes": {)"
                            R"("http://d": {"token": "d"}, )"
                            R"("http://alice:S3cretPW@a:81/p": {"account": "alice", "token": "a", "note": 2}, )"
                            R"("http://bob:S3cretPW@b": {"token": "stale"}, )"
                            R"("http://b": {"token": "b"}, )"
                            R"("http://carol:S3cretPW#@c": {"token": "c"}, )"
                            R"("http://h:/@S3cretPW": {"token": "e"}, )"
                            R"("no address": {"token": "f"}}, "schema": 1})";
    const std::string migrated = R"({"mine":1,"indexes":{"http://d":{"token":"d"},)"
                                 R"("http://a:81/p":{"account":"alice","token":"a","note":2},)"
                                 R"("http://b":{"token":"b"},"no address":{"token":"f"}},"schema":1})";
    const std::vector<std::function<void()>> reads = {
        [] { (void)client::credentials(); },
        [] { EXPECT_EQ(client("http://a:81/p").token(), "a"); },
        [] { EXPECT_EQ(client("http://b").token_if_readable(), "b"); },
        [] { client::credentials_update([](ordered_json&) { return false; }); },
        [] { client("http://new").token_store("n", "n"); },
    };
    for (std::size_t i = 0; i < reads.size(); ++i) {
        write("credentials.json", old);
        ::chmod((home_ / "pelk" / "credentials.json").c_str(), 0644);
        reads[i]();
        const std::string text = read("credentials.json");
        EXPECT_EQ(text.find("S3cretPW"), std::string::npos) << i << " " << text;
        ordered_json document = ze::pm::parse_json(text);
        document["indexes"].erase("http://new");
        EXPECT_EQ(document.dump(-1), migrated) << i;
        struct stat status {};
        ASSERT_EQ(::stat((home_ / "pelk" / "credentials.json").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << i;
    }
    // A clean file is left alone by reads.
    write("credentials.json", migrated);
    (void)client::credentials();
    EXPECT_EQ(read("credentials.json"), migrated);
}

// A damaged file fails what needs its token, naming it; a request that works without a
// token goes on without one; a login moves the file aside (never over an earlier copy)
// and writes a new one; a logout leaves it as it is.
TEST_F(index_credentials, a_damaged_file_is_named_and_replaced_by_a_login) {
    const std::string path = (home_ / "pelk" / "credentials.json").string();
    const std::string damaged = "{\"indexes\": ";
    write("credentials.json", damaged);
    const std::string failure = path + ": unexpected end of input (at offset 12)";
    EXPECT_EQ(runtime_message_of([] { (void)client("http://a").token(); }), failure);
    EXPECT_EQ(runtime_message_of([] { (void)client::credentials(); }), failure);
    EXPECT_EQ(runtime_message_of([] {
                  client::credentials_update([](ordered_json& d) { return client("http://a").credentials_forget(d); });
              }),
              failure);
    EXPECT_EQ(read("credentials.json"), damaged);
    EXPECT_EQ(client("http://a").token_if_readable(), "");
    answer_with(200, R"({"packages": []})");
    EXPECT_TRUE(client("http://a").search("x").empty());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].token, "");

    client("http://a").token_store("ann", "t");
    EXPECT_EQ(client("http://a").token(), "t");
    EXPECT_EQ(read("credentials.json.damaged"), damaged);
    struct stat status {};
    ASSERT_EQ(::stat((path + ".damaged").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    write("credentials.json", "[");
    client("http://b").token_store("bob", "u");
    EXPECT_EQ(read("credentials.json.damaged"), damaged);
    EXPECT_EQ(read("credentials.json.damaged.1"), "[");
    EXPECT_EQ(ze::pm::parse_json(read("credentials.json")).dump(-1),
              R"({"indexes":{"http://b":{"account":"bob","token":"u"}},"schema":1})");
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
