// One exchange's bounds and failures: time-outs, answer limits, sinks, malformed answers,
// slow uploads, proxies (tinyproxy) and credentials on a redirect to another origin (nginx).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log/journal.hpp"
#include "core/process/interruption.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scoped_environment.hpp"
#include "ze/pm/web/client.hpp"
#include "ze/pm/web/web_peer_fixture.hpp"

namespace {

using ze::pm::web::client;
using ze::pm::web::fetch_options;
using ze::pm::web::request;
using ze::test::message_of;

std::vector<std::string> proxy_variables() {
    return {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
}

struct web_exchange : ::testing::Test {
    static void SetUpTestSuite() { peer = std::make_unique<ze::test::web_peer>(); }
    static void TearDownTestSuite() { peer.reset(); }

    web_exchange() {
        for (const auto& name : proxy_variables()) environment.set(name, nullptr);
        options.idle_timeout = 500;
        options.connect_timeout = 300;
    }

    static request get(const std::string& path) {
        request r;
        r.url = peer->url(path);
        return r;
    }
    std::string failure(const request& r) {
        return message_of([&] { client::fetch(r, options); });
    }

    static inline std::unique_ptr<ze::test::web_peer> peer;
    ze::test::scoped_environment environment;
    fetch_options options;
};

TEST_F(web_exchange, time_outs) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(get("/silent")), "Couldn't reach " + peer->url("/silent") + ": no answer for 500 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    ze::test::counting_listener full(0);
    full.fill_backlog();
    request r;
    r.url = "http://127.0.0.1:" + std::to_string(full.port()) + "/";
    EXPECT_EQ(failure(r), "Couldn't reach " + r.url + ": no connection within 300 ms");
    // The connection wait never outlasts the idle time-out.
    options.connect_timeout = 5000;
    EXPECT_EQ(failure(r), "Couldn't reach " + r.url + ": no connection within 500 ms");

    r.url = "http://127.0.0.1:" + std::to_string(ze::test::free_tcp_port()) + "/";
    EXPECT_TRUE(failure(r).starts_with("Couldn't reach " + r.url + ": connect: ")) << failure(r);
}

TEST_F(web_exchange, answer_limit_and_sinks) {
    options.max_answer_bytes = 1000;
    EXPECT_EQ(client::fetch(get("/bytes/1000"), options).body, std::string(1000, 'x'));
    EXPECT_EQ(failure(get("/bytes/1001")),
              "Couldn't reach " + peer->url("/bytes/1001") + ": the answer is larger than 1000 bytes");

    // A 2xx body goes to the sink, however large; any other stays within the limit.
    std::size_t sunk = 0;
    auto r = get("/bytes/300000");
    r.sink = [&sunk](std::span<const std::byte> piece) {
        sunk += piece.size();
        return true;
    };
    const auto answer = client::fetch(r, options);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(sunk, 300000u);
    EXPECT_TRUE(answer.body.empty());
    r.url = peer->url("/missing");
    EXPECT_EQ(client::fetch(r, options).body, "not here");

    r.url = peer->url("/bytes/10");
    r.sink = [](std::span<const std::byte>) { return false; };
    EXPECT_EQ(failure(r), "Couldn't reach " + r.url + ": the transfer was abandoned");
    r.sink = [](std::span<const std::byte>) -> bool { throw std::runtime_error("disk full"); };
    EXPECT_EQ(failure(r), "Couldn't reach " + r.url + ": disk full");

    // A sink may make an exchange of its own while the outer one waits inside its callback.
    std::string inner;
    r.sink = [&inner, this](std::span<const std::byte>) {
        if (inner.empty()) inner = client::fetch(get("/bytes/5"), options).body;
        return true;
    };
    EXPECT_EQ(client::fetch(r, options).status, 200);
    EXPECT_EQ(inner, "xxxxx");

    // The answer to HEAD ends with its head, though the peer keeps the connection open: a
    // client that waited for the 100 bytes would wait out its minute of idle time.
    auto head = get("/bytes/100");
    head.method = "HEAD";
    options.idle_timeout = 60'000;
    const auto start = std::chrono::steady_clock::now();
    const auto headed = client::fetch(head, options);
    EXPECT_EQ(headed.head.field("content-length"), "100");
    EXPECT_TRUE(headed.body.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(web_exchange, malformed_and_cut_answers_fail) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"bad-status", "status code must be three digits"},
        {"huge-header", "header block exceeds max_header_bytes"},
        {"bad-chunk", "invalid chunk size"},
        {"cut-short", "connection closed mid-message"},
        {"status-000", "status code out of range"},
        {"reason-escape", "control character in reason phrase"},
        {"nul-field", "control character in header field value"},
        {"bad-trailer", "header line has no name"},
        {"nul-in-chunk-extension", "invalid chunk extension"},
        {"space-before-chunk-size", "invalid chunk size"},
        {"space-after-chunk-size", "invalid chunk extension"},
        {"chunked-and-length", "Transfer-Encoding and Content-Length together"},
        {"chunked-http-1.0", "Transfer-Encoding in an HTTP/1.0 response"},
    };
    for (const auto& [name, reason] : rows) {
        const auto r = get("/raw/" + name);
        EXPECT_EQ(failure(r), "Couldn't reach " + r.url + ": " + reason);
    }
    EXPECT_EQ(client::fetch(get("/raw/until-close"), options).body, "all of it");
    EXPECT_EQ(client::fetch(get("/raw/chunked"), options).body, "hello world");
    EXPECT_EQ(client::fetch(get("/raw/chunked-bare-lf"), options).body, "hello");

    // A failure names the address without its user information, which may be a password.
    request secret = get("/raw/cut-short");
    secret.url.insert(secret.url.find("://") + 3, "us%40er:p%40ss@");
    EXPECT_EQ(failure(secret), "Couldn't reach " + peer->url("/raw/cut-short") + ": connection closed mid-message");
}

// A signal caught while the exchange waits for an answer ends the wait at once, as one
// caught before it began ends it before it waits: the exchange throws `interrupted`, and
// no time-out has to pass first (one that did would outlast the program's own patience).
// The server is a listener of the test's own that never answers: a scope that closes
// after a signal ends every process the test started.
TEST(web_exchange_interrupted, an_interruption_ends_the_wait_for_an_answer) {
    using ze::core::process::interruption;
    ze::test::scoped_environment environment;
    for (const auto& name : proxy_variables()) environment.set(name, nullptr);
    const ze::test::counting_listener silent;
    request r;
    r.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    fetch_options options;
    options.idle_timeout = 600'000;
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "caught before" : "caught during");
        const interruption::scope scope;
        std::thread signaller;
        if (before) {
            ::kill(::getpid(), SIGTERM);
        } else {
            signaller = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ::kill(::getpid(), SIGTERM);
            });
        }
        int ended_by = 0;
        try {
            client::fetch(r, options);
        } catch (const ze::core::process::interrupted& stop) {
            ended_by = stop.signal;
        }
        if (signaller.joinable()) signaller.join();
        EXPECT_EQ(ended_by, SIGTERM);
    }
}

// An upload that a slow link takes longer than the idle time-out to carry is progress,
// not silence; a peer that takes nothing still times out.
TEST(web_exchange_upload, slow_upload_is_activity) {
    ze::test::scoped_environment environment;
    for (const auto& name : proxy_variables()) environment.set(name, nullptr);
    ze::test::web_peer slow(65536);
    fetch_options options;
    // The upload lasts about 16 s, several idle time-outs; the time-out itself leaves a loaded
    // machine's peer room to answer once the last byte is in.
    options.idle_timeout = 5000;
    request r;
    r.method = "POST";
    r.url = slow.url("/slow-read?rate=2097152");
    r.body.assign(32 << 20, 'u');
    EXPECT_EQ(client::fetch(r, options).body, std::to_string(32 << 20));

    r.url = slow.url("/no-read");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([&] { client::fetch(r, options); }), "Couldn't reach " + r.url + ": no answer for 5 s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

struct tinyproxy_peer {
    explicit tinyproxy_peer(const ze::test::scratch_directory& dir)
        : port(ze::test::free_tcp_port()), log(dir / "tinyproxy.log") {
        ze::test::write_file(dir / "tinyproxy.conf", "Port " + std::to_string(port) +
                                                         "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + log.string() +
                                                         "\"\nLogLevel Info\nMaxClients 16\nAllow 127.0.0.1\n");
        process = std::make_unique<ze::test::peer_process>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, true);
        ze::test::wait_for_tcp_listener(port);
    }
    std::uint16_t port;
    std::filesystem::path log;
    std::unique_ptr<ze::test::peer_process> process;
};

TEST_F(web_exchange, proxies) {
    PELK_REQUIRE_PEER(std::filesystem::exists("/usr/bin/tinyproxy"), "tinyproxy");
    ze::test::scratch_directory dir("pelk-web-proxy");
    tinyproxy_peer proxy(dir);
    options.idle_timeout = 10000;

    environment.set("http_proxy", ("127.0.0.1:" + std::to_string(proxy.port)).c_str());
    EXPECT_EQ(client::fetch(get("/ok"), options).body, "ok");
    EXPECT_NE(ze::test::read_file(proxy.log).find("GET " + peer->url("/ok") + " HTTP/1.1"), std::string::npos);
    EXPECT_NE(peer->last_request().find("Host: 127.0.0.1:" + std::to_string(peer->port())), std::string::npos);

    environment.set("no_proxy", "");
    environment.set("NO_PROXY", "localhost, 127.0.0.1");
    EXPECT_EQ(client::fetch(get("/bytes/3"), options).body, "xxx");
    EXPECT_EQ(ze::test::read_file(proxy.log).find(peer->url("/bytes/3")), std::string::npos);

    environment.set("http_proxy", nullptr);
    environment.set("NO_PROXY", nullptr);
    environment.set("all_proxy", "socks5://user:secret@127.0.0.1:1080");
    EXPECT_EQ(failure(get("/ok")), "The proxy socks5://127.0.0.1:1080 is not an http:// address");

    // https does not go through a proxy yet: one warning for the process, then directly.
    environment.set("all_proxy", nullptr);
    environment.set("https_proxy", ("http://user:secret@127.0.0.1:" + std::to_string(proxy.port)).c_str());
    std::vector<std::string> warnings;
    auto& dispatcher = ze::core::log::journal::dispatcher();
    dispatcher.clear();
    dispatcher.connect([&warnings](const ze::core::log::journal_entry& entry) {
        if (entry.level == ze::core::log::journal_level::warn) warnings.push_back(entry.message);
    });
    ze::test::counting_listener direct;
    request secure;
    secure.url = "https://127.0.0.1:" + std::to_string(direct.port()) + "/";
    options.connect_timeout = 300;
    for (int i = 0; i < 2; ++i) message_of([&] { client::fetch(secure, options); });
    dispatcher.clear();
    EXPECT_TRUE(direct.connected());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "pelk can't reach https:// through the proxy http://127.0.0.1:" + std::to_string(proxy.port) +
                               " yet, so it connects directly");
}

// nginx logs the credentials fields it gets: a redirect from 127.0.0.1 to localhost
// must bring none.
TEST_F(web_exchange, redirect_to_another_origin_drops_credentials) {
    PELK_REQUIRE_PEER(ze::test::nginx_peer::available(), "nginx-light");
    ze::test::scratch_directory dir("pelk-web-nginx");
    const auto port = ze::test::free_tcp_port();
    const std::string log = (dir / "access.log").string();
    ze::test::write_file(dir / "www" / "page.txt", "page\n");
    ze::test::nginx_peer nginx(dir.path(), "  log_format creds '$request auth=[$http_authorization] cookie=[$http_cookie]';\n"
                                           "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                                               ";\n    root " + (dir / "www").string() + ";\n    access_log " + log +
                                               " creds;\n  }\n");
    ze::test::wait_for_tcp_listener(port);
    const std::string target = "http://localhost:" + std::to_string(port) + "/page.txt";
    auto r = get("/status/302?location=" + target);
    r.headers = {{"Authorization", "Basic dTpw"}, {"Cookie", "session=1"}};
    const auto answer = client::fetch(r, options);
    EXPECT_EQ(answer.url, target);
    EXPECT_EQ(answer.body, "page\n");
    // nginx writes the line once the answer has gone, so it may come after the client is done.
    const std::string line = "GET /page.txt HTTP/1.1 auth=[-] cookie=[-]";
    const std::string logged = ze::test::read_file_once_it_holds(log, line);
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
}

}  // namespace
