// The requests the client writes and the redirects it follows, seen by a python3 peer that
// records every request byte for byte.
#include "ze/pm/web/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/printable.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/scoped_environment.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/web/exchange_state.hpp"
#include "ze/pm/web/web_peer_fixture.hpp"

namespace {

using ze::pm::web::client;
using ze::pm::web::fetch_options;
using ze::pm::web::request;
using ze::test::message_of;

// The proxy variables of the machine must not steer these tests.
struct web_client : ::testing::Test {
    // One peer serves the whole suite, so last_request() may still hold what an earlier test sent:
    // read it only after a fetch of the test's own.
    static void SetUpTestSuite() { peer = std::make_unique<ze::test::web_peer>(); }
    static void TearDownTestSuite() { peer.reset(); }

    // GoogleTest constructs the fixture anew for each test, so the variables are set again before
    // each body runs, and a change to `options` never reaches the next test.
    web_client() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            environment.set(name, nullptr);
    }

    // Needs the running peer for its URL, so it can only be called from within the suite's tests,
    // not from static initializers.
    static request make(std::string method, const std::string& path, std::string body = {}) {
        request r;
        r.method = std::move(method);
        r.url = peer->url(path);
        r.body = std::move(body);
        return r;
    }

    static inline std::unique_ptr<ze::test::web_peer> peer;
    ze::test::scoped_environment environment;
    fetch_options options;
};

// Plain TEST, not TEST_F: these functions work on text alone and need no peer.
TEST(web_client_urls, resolve_and_origin) {
    const std::string base = "https://h/x/y/z?q";
    // The base's query must vanish in each row. "../b" is appended to "/x/y/" without being
    // collapsed, an absolute http or https location comes back untouched, even its upper-case
    // scheme, and "mailto:x" is taken for a relative path because its scheme is neither of the
    // two.
    const std::vector<std::pair<std::string, std::string>> locations = {
        {"../b", "https://h/x/y/../b"},
        {"?p=1", "https://h/x/y/z?p=1"},
        {"//other/p", "https://other/p"},
        {"/p", "https://h/p"},
        {"HTTPS://h2/p", "HTTPS://h2/p"},
        {"http://plain/", "http://plain/"},
        {"b", "https://h/x/y/b"},
        {"mailto:x", "https://h/x/y/mailto:x"},
    };
    for (const auto& [location, expected] : locations) EXPECT_EQ(client::resolve(base, location), expected) << location;
    // A base without a path must still put a slash between the port and the relative location.
    EXPECT_EQ(client::resolve("http://h:8080", "p"), "http://h:8080/p");

    // Origins are compared as strings, so the spelled-out port matters: a URL without one must
    // equal the same host with ":443" written.
    EXPECT_EQ(client::origin("HTTPS://Host.A/a"), "https://host.a:443");
    EXPECT_EQ(client::origin("HTTPS://Host.A/a"), client::origin("https://host.a:443/b"));
    EXPECT_NE(client::origin("http://a/"), client::origin("https://a/"));
    // User info and the brackets of an IPv6 host are dropped. The result is a key for comparing,
    // not a URL to connect to.
    EXPECT_EQ(client::origin("http://user@[::1]:81/x"), "http://::1:81");
}

TEST(web_client_urls, proxy_bypass_list_and_durations) {
    using ze::pm::web::detail::bypasses_proxy;
    // Spaces around entries and letter case don't count, and ".X.Y" covers x.y itself as well as
    // w.x.y. The hosts that must fail show that a suffix matches only at a dot: "bx.y" merely ends
    // in the same letters, and "y" is shorter than the entry.
    const std::string list = " .X.Y , z";
    for (const char* host : {"x.y", "w.x.y", "z"}) EXPECT_TRUE(bypasses_proxy(host, list)) << host;
    for (const char* host : {"bx.y", "z.q", "y"}) EXPECT_FALSE(bypasses_proxy(host, list)) << host;
    // A "*" counts wherever it stands in the list, not only when it is the whole list.
    EXPECT_TRUE(bypasses_proxy("anything", "a, *"));
    EXPECT_FALSE(bypasses_proxy("host", "host:80"));
    // Entries of nothing but dots or spaces must match no host; taken as an empty suffix they
    // would match every one.
    EXPECT_FALSE(bypasses_proxy("host", "..., ,"));
    EXPECT_TRUE(bypasses_proxy("::1", "::1"));
    EXPECT_FALSE(bypasses_proxy("host", ""));

    using ze::pm::web::detail::duration_text;
    // Seconds are used only when the milliseconds divide evenly: 1500 stays in ms, while 0 divides
    // and reads "0 s".
    EXPECT_EQ(duration_text(10000), "10 s");
    EXPECT_EQ(duration_text(1500), "1500 ms");
    EXPECT_EQ(duration_text(0), "0 s");
}

TEST_F(web_client, request_bytes_on_the_wire) {
    // The port is part of the expected Host field, and it differs with the peer, so the expected
    // bytes are put together at run time.
    const std::string host = "127.0.0.1:" + std::to_string(peer->port());
    EXPECT_EQ(client::fetch(make("GET", "/ok"), options).body, "ok");
    EXPECT_EQ(peer->last_request(),
              "GET /ok HTTP/1.1\r\nConnection: close\r\nHost: " + host + "\r\nUser-Agent: pelk\r\n\r\n");

    // An empty POST still announces "Content-Length: 0", while the GET above sends no such field.
    client::fetch(make("POST", "/ok"), options);
    EXPECT_EQ(peer->last_request(), "POST /ok HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\nHost: " + host +
                                        "\r\nUser-Agent: pelk\r\n\r\n");

    // The caller's fields, in any letter case, replace the client's; the later of two wins.
    auto r = make("PUT", "/ok?a=b", "data");
    // "Host: elsewhere" changes only the field: the connection still goes to the URL's address, or
    // the peer would not have recorded the request. The later "x-thing" wins, yet is written as
    // "X-Thing".
    r.headers = {{"USER-AGENT", "tool/1"}, {"X-Thing", "1"}, {"x-thing", "2"}, {"Host", "elsewhere"}};
    client::fetch(r, options);
    EXPECT_EQ(peer->last_request(),
              "PUT /ok?a=b HTTP/1.1\r\nConnection: close\r\nContent-Length: 4\r\nHost: elsewhere\r\n"
              "User-Agent: tool/1\r\nX-Thing: 2\r\n\r\ndata");
}

TEST_F(web_client, redirects_change_the_method_as_the_status_says) {
    struct row {
        std::string method;
        int status;
        std::string expected;  // the request line that reaches the final URL, and whether the body came along
        bool body_kept;
    };
    // Only 303 turns a PUT into a GET, while 301 and 302 do so for a POST. 307 and 308 leave the
    // request alone, and HEAD stays HEAD even on 303, so its body and content type travel on too.
    const std::vector<row> rows = {
        {"POST", 302, "GET /ok HTTP/1.1", false}, {"POST", 301, "GET /ok HTTP/1.1", false},
        {"POST", 307, "POST /ok HTTP/1.1", true}, {"POST", 308, "POST /ok HTTP/1.1", true},
        {"HEAD", 303, "HEAD /ok HTTP/1.1", true}, {"PUT", 303, "GET /ok HTTP/1.1", false},
        {"PUT", 302, "PUT /ok HTTP/1.1", true},
    };
    for (const auto& [method, status, expected, body_kept] : rows) {
        auto r = make(method, "/status/" + std::to_string(status) + "?location=/ok", "payload");
        r.headers = {{"Content-Type", "text/plain"}, {"X-Kept", "yes"}};
        const auto answer = client::fetch(r, options);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.url, peer->url("/ok"));
        // By the time fetch returns, the last request recorded is the one for /ok, after the
        // redirect; the one for /status/... came before it.
        const std::string seen = peer->last_request();
        EXPECT_TRUE(seen.starts_with(expected)) << method << " " << status << ": " << seen;
        EXPECT_NE(seen.find("X-Kept: yes"), std::string::npos) << seen;
        EXPECT_EQ(seen.ends_with("payload"), body_kept) << seen;
        // Content-Type describes the body, so the two must be kept or dropped together.
        EXPECT_EQ(seen.find("Content-Type") != std::string::npos, body_kept) << seen;
    }
}

TEST_F(web_client, redirects_that_are_not_followed) {
    // A redirect status without a usable location is handed back as the answer. 304 and 300 are
    // handed back even with a location, since they are not among the statuses followed.
    EXPECT_EQ(client::fetch(make("GET", "/status/301"), options).status, 301);
    EXPECT_EQ(client::fetch(make("GET", "/status/301?location="), options).status, 301);
    EXPECT_EQ(client::fetch(make("GET", "/status/304?location=/ok"), options).status, 304);
    EXPECT_EQ(client::fetch(make("GET", "/status/300?location=/ok"), options).status, 300);
    const auto not_found = client::fetch(make("GET", "/nothing"), options);
    EXPECT_EQ(not_found.status, 404);
    EXPECT_EQ(not_found.body, "not here");

    // /chain/5 takes exactly the five hops allowed, and the sixth request gets "end". From
    // /chain/6 the sixth request is for /chain/1, whose redirect would be hop six, so the error
    // names that URL.
    EXPECT_EQ(client::fetch(make("GET", "/chain/5"), options).body, "end");
    EXPECT_EQ(message_of([&] { client::fetch(make("GET", "/chain/6"), options); }),
              "Couldn't reach " + peer->url("/chain/1") + ": more than 5 redirects");
    // With 0 the first redirect already throws; it is not returned as an answer.
    options.max_redirects = 0;
    EXPECT_EQ(message_of([&] { client::fetch(make("GET", "/chain/1"), options); }),
              "Couldn't reach " + peer->url("/chain/1") + ": more than 0 redirects");
}

TEST_F(web_client, credentials_stay_with_their_origin) {
    // The location is a path, so scheme, host and port stay the same and all the credentials must
    // arrive, whatever letter case they were given in.
    auto r = make("GET", "/status/302?location=/ok");
    r.headers = {{"Authorization", "Bearer t"}, {"COOKIE", "c=1"}, {"Proxy-Authorization", "p"}, {"X-Other", "o"}};
    client::fetch(r, options);
    const std::string same = peer->last_request();
    for (const char* field : {"Authorization: Bearer t", "Cookie: c=1", "Proxy-Authorization: p", "X-Other: o"})
        EXPECT_NE(same.find(field), std::string::npos) << field;

    // localhost is another origin, though it reaches the same peer.
    const std::string elsewhere = "http://localhost:" + std::to_string(peer->port()) + "/ok";
    r.url = peer->url("/status/302?location=" + elsewhere);
    EXPECT_EQ(client::fetch(r, options).url, elsewhere);
    const std::string other = peer->last_request();
    EXPECT_NE(other.find("Host: localhost:"), std::string::npos) << other;
    EXPECT_NE(other.find("X-Other: o"), std::string::npos) << other;
    // Searching for "Authorization" also finds "Proxy-Authorization", so this covers all three
    // credential fields.
    for (const char* field : {"Authorization", "Cookie"}) EXPECT_EQ(other.find(field), std::string::npos) << other;
}

// Text from a manifest or a redirect must not be able to add lines to a request.
TEST_F(web_client, urls_locations_and_fields_that_would_split_the_request) {
    // A listener of its own, apart from the peer, so that a single connection by any of the bad
    // requests below would show.
    ze::test::counting_listener listener;
    const std::string base = "http://127.0.0.1:" + std::to_string(listener.port());
    const std::string controls = ": it holds a space or a control character";
    // Spaces and control characters are reported ahead of the scheme: "no address" has no scheme
    // either, but the reason given is its space. A wrong scheme by itself, as in ftp, gets no
    // extra reason.
    for (const auto& [url, reason] : std::vector<std::pair<std::string, std::string>>{
             {base + "/a\r\nX-Injected: 1", controls},
             {base + "/a b", controls},
             {base + "/\x7f", controls},
             {"ftp://h/x", ""},
             {"http:///path", ": it names no host"},
             {"no address", controls}}) {
        request r;
        r.url = url;
        // Shown with its control characters as "?", never obeyed.
        EXPECT_EQ(message_of([&] { client::fetch(r, options); }),
                  ze::core::text::printable(url) + " is not an http:// or https:// address" + reason);
    }
    // The NUL case needs the explicit length 3; built from the literal alone, the string would end
    // at "a" and be a valid value. The last row puts the break in the name instead of the value.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-A", "1\r\nX-Injected: 1"}, {"X-A", std::string("a\0b", 3)}, {"X-A\nB", "1"}}) {
        request r;
        r.url = base + "/";
        r.headers = {{name, value}};
        EXPECT_NE(message_of([&] { client::fetch(r, options); }).find("holds a line break or NUL"), std::string::npos);
    }
    // The messages alone wouldn't tell when the check ran; this shows that each request was
    // refused before connecting.
    EXPECT_FALSE(listener.connected());

    // The peer decodes the query, so "%20" reaches the client as a real space in the location. The
    // redirect's target gets the same check as a URL given by the caller, and the error names the
    // target. Below, "%25" decodes to "%", leaving "%0D%0A" still encoded in the location.
    const std::string target = peer->url("/a b");
    EXPECT_EQ(message_of([&] { client::fetch(make("GET", "/status/302?location=/a%20b"), options); }),
              target + " is not an http:// or https:// address" + controls);
    // Percent-encoded bytes are not control bytes.
    EXPECT_EQ(client::fetch(make("GET", "/status/302?location=/ok%253Fx%250D%250A"), options).status, 404);
}

}  // namespace
