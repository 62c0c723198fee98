#include "ze/pm/index/client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/support/peer_process.hpp"
#include "ze/pm/index/client_fixture.hpp"

namespace {

using ze::pm::index::client;
using ze::pm::index::index_response;
using ze::test::runtime_message_of;
using index_client = ze::test::index_client_fixture;

TEST_F(index_client, configured_url_settles_the_address) {
    struct row {
        const char* what;
        std::string explicit_address;
        std::optional<std::string> pelk_index;
        std::optional<std::string> file;
        std::string expected;
    };
    const row rows[] = {
        {"explicit wins", "http://a", "http://b", "http://c\n", "http://a"},
        {"explicit off", "off", "http://b", "http://c\n", ""},
        {"environment next", "", "http://b///", "http://c\n", "http://b"},
        {"environment none, files not read", "", "none", "http://c\n", ""},
        {"empty environment counts as unset", "", "", "http://c/\n", "http://c"},
        {"file: comments, blanks, trimmed address", "", std::nullopt, "# mine\n\n  \t http://c/ \r\n", "http://c"},
        {"file: a hash after the address stays", "", std::nullopt, "http://c #x\n", "http://c #x"},
        {"file says off", "", std::nullopt, "off\n", ""},
        {"only slashes: no index", "///", std::nullopt, std::nullopt, ""},
        {"other case is an address", "OFF", std::nullopt, std::nullopt, "OFF"},
    };
    for (const auto& r : rows) {
        env_.set("PELK_INDEX", r.pelk_index);
        std::filesystem::remove(home_ / "pelk" / "index");
        if (r.file) write("index", *r.file);
        EXPECT_EQ(client::configured_url(r.explicit_address), r.expected) << r.what;
    }
}

TEST_F(index_client, address_files_in_order) {
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("HOME", home_.string());
    auto files = client::configuration_files();
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front(), home_ / ".config" / "pelk" / "index");
    EXPECT_EQ(files.back(), std::filesystem::path("/etc/pelk/index"));
    EXPECT_EQ(client::credentials_file(), home_ / ".config" / "pelk" / "credentials.json");

    env_.set("HOME", std::nullopt);
    files = client::configuration_files();
    EXPECT_EQ(files.front(), std::filesystem::path("/etc/pelk/index")) << "no user file without HOME";
    EXPECT_EQ(client::credentials_file(), std::filesystem::path(".") / ".config" / "pelk" / "credentials.json");
}

TEST_F(index_client, default_address_when_nothing_is_configured) {
    for (const auto& file : client::configuration_files()) {
        if (std::filesystem::exists(file)) GTEST_SKIP() << file << " configures an index on this machine";
    }
    const std::string address = client::configured_url("");
    EXPECT_TRUE(address.starts_with("https://")) << address;
    EXPECT_FALSE(address.ends_with("/"));
}

// No message shows the user information of the index address: it may hold a password.
TEST_F(index_client, messages_show_the_address_without_its_user_information) {
    const std::string port = std::to_string(ze::test::free_tcp_port());  // nobody listens there
    const client index("http://us%40er:p%40ss@127.0.0.1:" + port);
    const std::string shown = "http://127.0.0.1:" + port;
    EXPECT_EQ(index.shown_address(), shown);
    const std::string unreachable = runtime_message_of([&] { index.search(""); });
    EXPECT_TRUE(unreachable.starts_with("Couldn't reach " + shown + "/: ")) << unreachable;

    answer_with(500, "<html>");
    EXPECT_EQ(runtime_message_of([&] { index.search(""); }), "Couldn't list the packages: no reason given (" + shown +
                                                          " answered 500)");
    answer_with(200, "<html>");
    EXPECT_EQ(runtime_message_of([&] { index.search(""); }),
              "Couldn't list the packages: " + shown + " did not answer with JSON. Is it a pelk index?");
    answer_with(404, R"({"error": "no package named zlib"})");
    env_.set("PELK_TOKEN", "pelk_x");
    EXPECT_EQ(runtime_message_of([&] { index.unpublish("zlib", ""); }),
              "Couldn't unpublish zlib: no package named zlib (" + shown + " answered 404). zlib is not on " + shown);
    env_.set("PELK_TOKEN", std::nullopt);
    EXPECT_EQ(runtime_message_of([&] { index.unpublish("zlib", ""); }),
              "Couldn't unpublish zlib: not logged in to " + shown + ". Run `pelk login` first");
}

// A route goes after the index's origin and path as the parser reads them; an index
// address with a query or fragment is refused, since a route would land in it.
TEST_F(index_client, routes_go_after_the_origin_and_path_only) {
    const std::pair<std::string, std::string> routes[] = {
        {"http://idx", "http://idx/-/whoami"},
        {"HTTPS://Idx:8443/pkgs/", "https://Idx:8443/pkgs/-/whoami"},
        {"http://alice:pw@idx/pkgs", "http://idx/pkgs/-/whoami"},
        {"http://idx//", "http://idx/-/whoami"},
    };
    for (const auto& [address, whoami] : routes) {
        EXPECT_EQ(client(address).route("/-/whoami"), whoami) << address;
        EXPECT_NO_THROW(client(address).address_check()) << address;
    }
    for (const std::string address : {"http://idx#x", "http://idx/#x", "http://idx?x=1", "http://idx?", "http://idx/?",
                                      "http://idx/pkgs?q#f"}) {
        EXPECT_EQ(runtime_message_of([&] { client(address).address_check(); }),
                  "The index address " + address +
                      " can't be used: an index address has no query or fragment: the paths of pelk's requests go "
                      "after it");
        EXPECT_EQ(client(address).credentials_key(), "") << address;
    }
}

TEST_F(index_client, package_reads_the_record) {
    std::vector<client::request> seen;
    client::replaced() = [&](const client::request& r) {
        seen.push_back(r);
        return index_response{200,
                              R"({"description": "JSON", "owner": "ann", "deprecated": "use json2",
                                  "maintainers": ["ann", 5], "tags": {"latest": "1.1", "odd": 1},
                                  "versions": [{"version": "1.0", "deprecated": "old",
                                                "dependencies": [{"name": "@x/y", "constraint": ">=2"}],
                                                "files": [{"file": "a.tar", "size": 12.9}]},
                                               {"version": "1.1", "yanked": false}],
                                  "yanked": [{"version": "0.9", "yanked": true}, 7]})",
                              "application/json",
                              {}};
    };
    env_.set("PELK_TOKEN", "secret");
    const auto package = client("http://idx").package("@acme/json");
    ASSERT_TRUE(package.has_value());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "http://idx/@acme/json");
    EXPECT_EQ(seen[0].token, "secret");
    EXPECT_TRUE(seen[0].body.empty());

    EXPECT_EQ(package->name, "@acme/json");
    EXPECT_EQ(package->deprecated, "use json2");
    EXPECT_EQ(package->maintainers, (std::vector<std::string>{"ann", ""}));
    ASSERT_EQ(package->tags.size(), 2u);
    EXPECT_EQ(package->tags[1], (std::pair<std::string, std::string>{"odd", ""}));
    ASSERT_EQ(package->versions.size(), 2u);
    EXPECT_EQ(package->versions[0].package, "@acme/json");
    EXPECT_EQ(package->versions[0].deprecated, "old");
    ASSERT_EQ(package->versions[0].dependencies.size(), 1u);
    EXPECT_EQ(package->versions[0].dependencies[0].scope, "x");
    EXPECT_EQ(package->versions[0].dependencies[0].constraint, ">= 2");
    ASSERT_EQ(package->versions[0].files.size(), 1u);
    EXPECT_EQ(package->versions[0].files[0].size, 12);
    EXPECT_FALSE(package->versions[1].yanked);
    ASSERT_EQ(package->yanked.size(), 2u);
    EXPECT_EQ(package->yanked[0].version, "0.9");
    EXPECT_TRUE(package->yanked[0].yanked);
    EXPECT_EQ(package->yanked[1].version, "");
}

TEST_F(index_client, answers_and_their_failures) {
    struct row {
        int status;
        std::string body;
        std::string message;  // empty: no failure
        bool found;
    };
    const row rows[] = {
        {404, "<html>not here</html>", "", false},
        {500, "<html>oops</html>", "Couldn't look up fmt: no reason given (http://idx answered 500)", false},
        {403, R"({"error": "private package"})", "Couldn't look up fmt: private package (http://idx answered 403)",
         false},
        {400, R"({"error": ""})", "Couldn't look up fmt: no reason given (http://idx answered 400)", false},
        {200, "<html>hello</html>", "Couldn't look up fmt: http://idx did not answer with JSON. Is it a pelk index?",
         false},
        {200, "", "Couldn't look up fmt: http://idx did not answer with JSON. Is it a pelk index?", false},
        {200, "[]", "", true},
    };
    for (const auto& r : rows) {
        client::replaced() = [&](const client::request&) { return index_response{r.status, r.body, "", {}}; };
        std::optional<ze::pm::index::index_package> package;
        const std::string message = runtime_message_of([&] { package = client("http://idx").package("fmt"); });
        if (r.message.empty()) {
            EXPECT_EQ(message, "(no exception)") << r.body;
            EXPECT_EQ(package.has_value(), r.found) << r.body;
        } else {
            EXPECT_EQ(message, r.message);
        }
    }
}

TEST_F(index_client, an_index_that_is_down_is_one_line) {
    const std::string message = runtime_message_of([] { client("http://127.0.0.1:1").package("fmt"); });
    EXPECT_TRUE(message.starts_with("Couldn't reach http://127.0.0.1:1/fmt")) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

TEST_F(index_client, token_comes_from_the_environment_or_the_credentials) {
    client::request last;
    client::replaced() = [&](const client::request& r) {
        last = r;
        return index_response{404, "", "", {}};
    };
    const client idx("http://idx");

    idx.package("fmt");
    EXPECT_EQ(last.token, "") << "no credentials file";

    write("credentials.json", R"({"indexes": {"http://other": {"token": "o"}, "http://idx": {"account": "ann", "token": "t1"}}, "schema": 1})");
    idx.package("fmt");
    EXPECT_EQ(last.token, "t1");

    write("credentials.json", "[1, 2]");
    EXPECT_EQ(idx.token(), "") << "a document that is no object reads as empty";

    write("credentials.json", "");
    const std::string path = (home_ / "pelk" / "credentials.json").string();
    EXPECT_EQ(runtime_message_of([&] { (void)idx.token(); }), path + ": unexpected end of input (at offset 0)");
    last.token = "none yet";
    idx.package("fmt");
    EXPECT_EQ(last.token, "") << "a read needs no token: a damaged file doesn't stop it";

    env_.set("PELK_TOKEN", "from-env");
    idx.package("fmt");
    EXPECT_EQ(last.token, "from-env") << "the broken file is not read";
}

TEST(index_client_escape, escapes_path_segments) {
    struct row {
        std::string text;
        std::string escaped;
        std::string name;
    };
    const row rows[] = {
        {"fmt", "fmt", "fmt"},
        {"a-b.c_d~e", "a-b.c_d~e", "a-b.c_d~e"},
        {"1.0+build", "1.0%2Bbuild", "1.0%2Bbuild"},
        {"@acme/json", "%40acme%2Fjson", "@acme/json"},
        {"@/json", "%40%2Fjson", "%40%2Fjson"},
        {"@acme/a/b", "%40acme%2Fa%2Fb", "@acme/a%2Fb"},
        {"a b\xc3\xa9", "a%20b%C3%A9", "a%20b%C3%A9"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(client::escape(r.text), r.escaped) << r.text;
        EXPECT_EQ(client::escape_name(r.text), r.name) << r.text;
    }
}

}  // namespace
