/*
 * Exercises the HTTP server over real sockets, with served running a server on its own loop thread
 * while the test thread or an outside program plays the client. Tests send literal request bytes,
 * read until an expected text, a time limit or the end of the connection, and check the bytes
 * received. The request count and error texts that served collects show what reached the handlers
 * and what the server reported. They are shared between the loop and test threads, hence the
 * atomic and the mutex. Tests that need curl, wrk or nginx ask for it before the part that uses
 * it.
 */
#include "networking/protocol/http/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/io/event_loop.hpp"
#include "networking/core/socket_ops.hpp"
#include "networking/protocol/local/server.hpp"
#include "tests/support/bound_local_server.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/http_demo_routes.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace {

namespace http = ze::networking::protocol::http;
using namespace std::chrono_literals;
using ze::test::count_of;
using ze::test::raw_http_client;

// The demo service on its own loop thread, listening on a free port of 127.0.0.1.
struct served {
    // Declared before server, whose initializer uses it; members are initialized in the order of
    // their declaration.
    std::shared_ptr<ze::core::io::event_loop> loop = std::make_shared<ze::core::io::event_loop>();
    std::shared_ptr<http::server> server = std::make_shared<http::server>(loop);
    std::atomic<int> requests{0};
    mutable std::mutex mutex;
    std::vector<std::string> errors;

    explicit served(std::chrono::milliseconds timeout = 30s, bool demo = true) {
        server->handler_timeout = timeout;
        // Counts only what reaches on_request. A request stopped by the parser or the head check,
        // or taken by an upgrade handler, leaves the number unchanged.
        server->on_request() += [this](const http::message&, const http::response_writer&) { ++requests; };
        server->on_error() += [this](const std::string& text) {
            std::lock_guard lock(mutex);
            errors.push_back(text);
        };
        // Without the demo routes nothing answers a request: the test adds its own handler, or
        // leaves the request unanswered to reach the timeout.
        if (demo) ze::test::add_demo_routes(*server);
        loop->start();
    }
    // The handlers above capture this, so the loop is stopped before the counter, the mutex and
    // the list they use are destroyed.
    ~served() { loop->stop(); }

    std::uint16_t listen() {
        // Port 0 lets the kernel pick a free port, so tests can run side by side; address then
        // tells which one it was.
        server->listen(0, "127.0.0.1");
        return server->address().port;
    }
    std::vector<std::string> error_texts() const {
        // Returns a copy made under the lock, since the loop thread may add a text while the
        // caller is still comparing.
        std::lock_guard lock(mutex);
        return errors;
    }
    std::string url(std::uint16_t port, const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

TEST(HttpServer, ListenReportsTheBoundPortAndItsErrors) {
    served s;
    const auto port = s.listen();
    EXPECT_NE(port, 0);
    served other;
    // The invalid top-level domain is reserved and never resolves, so this fails before any bind.
    // The next call does resolve, but s already holds that port.
    other.server->listen(0, "no-such-host.invalid");
    other.server->listen(port, "127.0.0.1");
    // Can be read without waiting, because listen reports its failures before it returns.
    const auto errors = other.error_texts();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "EADDRNOTAVAIL: could not resolve no-such-host.invalid");
    EXPECT_EQ(errors[1], ze::networking::core::socket_ops::impl::posix::describe(std::errc::address_in_use, "bind"));
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrderAndBodilessAnswersCarryNoBody) {
    served s;
    raw_http_client client(s.listen());
    // 204 and 304 answers with a body set: a body or a made-up length would be read as the next answer.
    ASSERT_TRUE(client.send("GET /status/204 HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /status/304 HTTP/1.1\r\nHost: x\r\n\r\n"
                            "HEAD /bytes/10 HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET / HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n"));
    // Reads up to the server's close, which the last request asks for. Its "Close" is capitalized,
    // so this also shows that the token is matched without regard to case.
    const std::string got = client.read();
    EXPECT_TRUE(client.ended());
    const auto at_304 = got.find("HTTP/1.1 304 Not Modified\r\n");
    const auto at_head = got.find("HTTP/1.1 200 OK\r\n");
    // The first 200 answers the HEAD and the second the GET, so this search starts one character
    // past the first match.
    const auto at_get = got.find("HTTP/1.1 200 OK\r\n", at_head + 1);
    ASSERT_EQ(got.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << got;
    ASSERT_NE(at_304, std::string::npos);
    ASSERT_NE(at_get, std::string::npos);
    // The four answers are cut apart at their status lines; whatever a bodiless answer wrongly
    // carried would appear at the end of its slice.
    const std::string first = got.substr(0, at_304), second = got.substr(at_304, at_head - at_304);
    const std::string head = got.substr(at_head, at_get - at_head), last = got.substr(at_get);
    for (const auto& bodiless : {first, second}) {
        EXPECT_EQ(bodiless.find("Content-Length"), std::string::npos) << bodiless;
        EXPECT_TRUE(bodiless.ends_with("\r\n\r\n")) << bodiless;
        EXPECT_NE(bodiless.find("Connection: keep-alive\r\n"), std::string::npos);
    }
    EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    EXPECT_TRUE(last.ends_with("\r\n\r\nhello, world\n")) << last;
    EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos);
    // The fields a handler left out are added, in byte order of their names.
    std::size_t previous = 0;
    // Each field must be found further on than the one before it, which checks presence and order
    // together. The length 13 is that of "hello, world" and its newline.
    for (const char* name : {"Connection: ", "Content-Length: 13\r\n", "Content-Type: ", "Date: ", "Server: ze-networking/0"}) {
        const auto at = last.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, previous) << name;
        previous = at;
    }
    EXPECT_TRUE(last.find(" GMT\r\n") != std::string::npos);
    // All four requests, the HEAD included, went through the handlers; bodies are left out when an
    // answer is completed, not by answering elsewhere.
    EXPECT_EQ(s.requests, 4);
}

TEST(HttpServer, AnswersInTheRequestsVersionAndKeepsHttp10OpenOnlyWhenBothAsk) {
    served s;
    const auto port = s.listen();
    struct case_ {
        std::string request;
        std::string status;
        std::string connection;
        bool ends;
    };
    // The demo handler doesn't ask for keep-alive, so the second request is closed although its
    // client did. In the third, CLOSE wins over the keep-alive beside it.
    const std::vector<case_> cases = {
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "close", true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK\r\n", "close", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, CLOSE\r\n\r\n", "HTTP/1.1 200 OK\r\n", "close", true},
        {"GET /status/404 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "keep-alive", false},
    };
    for (const auto& c : cases) {
        raw_http_client client(port);
        client.send(c.request);
        // A kept connection: the head, however slow a loaded machine is, then 300 ms in which
        // the server must not close it.
        std::string got = client.read(10s, c.ends ? "" : "\r\n\r\n");
        if (!c.ends) got += client.read(300ms);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.request << got;
        EXPECT_NE(got.find("Connection: " + c.connection + "\r\n"), std::string::npos) << c.request << got;
        // Checks both directions: a connection announced as closed must really end, and a kept one
        // must still be open after the extra 300 ms.
        EXPECT_EQ(client.ended(), c.ends) << c.request;
    }
    // HTTP/1.0 stays open when the request and the handler both say keep-alive.
    served kept(30s, false);
    kept.server->on_request() += [](const http::message&, const http::response_writer& writer) {
        writer.send(http::message::response(200, {{"connection", "keep-alive"}}));
    };
    raw_http_client client(kept.listen());
    // Two requests in one send: the second can be answered only if the connection outlived the
    // first answer.
    client.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string got;
    // One read may bring both answers or just the first. The loop therefore ends at two status
    // lines, after two reads, or when the server closes.
    for (int reads = 0; reads < 2 && count_of(got, "HTTP/1.0 200 OK\r\n") < 2 && !client.ended(); ++reads)
        got += client.read(10s, "HTTP/1.0 200 OK\r\n");
    // Waits a little longer, so that a close or a surplus answer after the second one would show
    // in the checks below.
    got += client.read(300ms);
    EXPECT_EQ(count_of(got, "HTTP/1.0 200 OK\r\n"), 2u) << got;
    EXPECT_FALSE(client.ended());
}

// Requests a proxy in front could frame differently, and framing numbers that overflow.
const std::vector<std::string> refused_requests = {
    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 184467440737095516160\r\n\r\nabc",
    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000000001\r\nabc",
    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX\r\n0\r\n\r\n",
    "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    // Requests whose host, target or fields a proxy in front could read otherwise.
    "GET / HTTP/1.1\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    "GET  HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a\rb\r\nhello\r\n0\r\n\r\n",
};

// Sends the request with a GET pipelined behind it: exactly one error answer, then the end.
void expect_one_refusal(std::uint16_t port, const std::string& request, const std::string& who) {
    raw_http_client client(port);
    ASSERT_TRUE(client.connected());
    // The GET behind the bad request is the probe: a server that went on reading after the error,
    // or took leftover body bytes for a request, would send a second answer.
    client.send(request + "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string got = client.read(5s);
    EXPECT_TRUE(client.ended()) << who << ": " << request << got;
    // The line break put in front lets the first status line match the same pattern as a later
    // one. One answer thus counts as 1 and a smuggled second as 2.
    EXPECT_EQ(count_of("\r\n" + got, "\r\nHTTP/1."), 1u) << who << ": " << request << got;
    // Accepts any 4xx or 5xx, as the helper also runs against nginx, which need not choose the
    // same code as this server.
    EXPECT_TRUE(got.starts_with("HTTP/1.1 4") || got.starts_with("HTTP/1.1 5")) << who << ": " << request << got;
}

TEST(HttpServer, RefusesBadRequestsWithOne400ThenEndsLikeNginx) {
    served s;
    const auto port = s.listen();
    // Opened before the bad requests and used after them, to show that a refusal affects its own
    // connection alone.
    raw_http_client bystander(port);
    for (const auto& request : refused_requests) {
        expect_one_refusal(port, request, "server");
    }
    struct case_ {
        std::string request, reason;
    };
    // These cases fix the reason text as well. The Content-Length of 1048577 is one byte over 1
    // MiB, while the curl test below uploads exactly 1048576 bytes and gets them back.
    for (const auto& c : std::vector<case_>{
             {"GET / HTTP/2.0\r\n\r\n", "unsupported HTTP version"},
             {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "invalid header field name"},
             {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", "Content-Length exceeds max_body_bytes"},
             {"GET / HTTP/1.1\r\n\r\n", "missing Host field"},
             {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "more than one Host field"},
             {"GET  HTTP/1.1\r\nHost: x\r\n\r\n", "empty request target"},
             {"GET / HTTP/1.1\r\nHost: x\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n", "control character in header field value"},
             {"GET / HTTP/1.1\r\nHost: x\r\nX: \x1b[2J\r\n\r\n", "control character in header field value"},
             {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a\rb\r\nhello\r\n0\r\n\r\n",
              "bare CR in chunk size line"},
             {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nno field\r\n\r\n",
              "header line has no name"},
             {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: \x01\r\n\r\n",
              "control character in header field value"},
             // Framing and routing that a proxy in front may read otherwise.
             {"PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", "bare LF in chunk size line"},
             {"GET / HTTP/1.1\nHost: x\n\n", "bare LF in header line"},
             {"PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=" + std::string(1, '\0') +
                  "\r\nhello\r\n0\r\n\r\n",
              "invalid chunk extension"},
             {"PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n", "invalid chunk size"},
             {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "invalid Host field"},
             {"GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", "invalid Host field"},
             {"GET zlib HTTP/1.1\r\nHost: x\r\n\r\n", "invalid request target"},
         }) {
        raw_http_client client(port);
        client.send(c.request + "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string got = client.read();
        EXPECT_TRUE(client.ended());
        EXPECT_EQ(count_of("\r\n" + got, "\r\nHTTP/1."), 1u) << got;
        // Leaves no room for a Content-Length between the two fields: a parser error is answered
        // without going through complete, and the close marks the end of the body.
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain\r\n"))
            << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\nBad Request: " + c.reason)) << got;
    }
    // Neither a bad request nor the GET behind it may reach a handler.
    EXPECT_EQ(s.requests, 0);
    // A connection opened before all that is served as usual.
    bystander.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(bystander.read(10s, "hello, world\n").ends_with("hello, world\n"));

    // Asked for only here, so the checks of this server above don't depend on nginx being
    // installed.
    PELK_REQUIRE_PEER(ze::test::nginx_peer::available(), "nginx-light");
    ze::test::scratch_directory dir("pelk-http-server");
    std::filesystem::create_directories(dir.path() / "www");
    // A file for the /echo path the requests name: expect_one_refusal accepts any 4xx, so a 404
    // for an absent file would pass as a refusal too.
    ze::test::write_file(dir.path() / "www" / "echo", "x");
    ze::test::nginx_peer nginx(dir.path(), "");
    for (const auto& request : refused_requests) expect_one_refusal(nginx.port(), request, "nginx");
}

// A request the head check refuses is answered before its body arrives, and the body is
// never taken for a next request; an admitted one has the body limit the check set.
TEST(HttpServer, AHeadCheckAnswersBeforeTheBodyAndSetsItsLimit) {
    served s;
    s.server->head_check = [](const http::message& head) {
        http::head_verdict verdict;
        // Applies to every request the check admits. The refusal is set only when X-Refuse is
        // present, and then the limit isn't used.
        verdict.body_limit = 4;
        if (head.has_field("x-refuse")) verdict.refusal = http::message::response(401, {{"content-type", "text/plain"}});
        return verdict;
    };
    const auto port = s.listen();
    raw_http_client refused(port);
    // Announces a million bytes and sends none of them, so an answer can arrive only if the server
    // doesn't wait for the body.
    refused.send("POST /echo HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 1000000\r\n\r\n");
    const std::string answer = refused.read();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    // Late body bytes with a complete GET at their end: if the server were still parsing, this GET
    // could draw an answer, and the read below would return it.
    refused.send(std::string(1000, 'x') + "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(refused.read(1s), "") << "the body was read as a request";
    // A refused request without a body never reaches the handler either.
    raw_http_client bodiless(port);
    bodiless.send("GET / HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n");
    const std::string refusal = bodiless.read();
    EXPECT_TRUE(refusal.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refusal;
    // Without a body the message is complete as soon as its head is, so the parser may report it
    // right after the refusal. A single status line shows that it wasn't answered twice.
    EXPECT_EQ(count_of(refusal, "HTTP/1.1 "), 1u) << refusal;
    EXPECT_TRUE(bodiless.ended());

    raw_http_client large(port);
    // Five bytes against a limit of 4 are refused, and the four sent next are echoed: the limit
    // itself is still allowed.
    large.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
    EXPECT_TRUE(large.read().ends_with("Bad Request: Content-Length exceeds max_body_bytes"));
    raw_http_client small(port);
    small.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd");
    EXPECT_TRUE(small.read(10s, "abcd").ends_with("\r\n\r\nabcd"));
    // Only the four-byte request got through; the two refused by their heads and the one over the
    // limit never reached on_request.
    EXPECT_EQ(s.requests, 1);
}

TEST(HttpServer, ServesCurlAndWrk) {
    PELK_REQUIRE_PEER(ze::test::have_program("curl"), "curl");
    served s;
    const auto port = s.listen();
    // The same address twice in one run makes curl reuse its connection, which its verbose output
    // reports. That line proves keep-alive from the client's side.
    auto both = ze::test::run_shell("curl -sv " + s.url(port) + " " + s.url(port));
    EXPECT_EQ(both.status, 0) << both.output;
    EXPECT_EQ(count_of(both.output, "hello, world\n"), 2u) << both.output;
    EXPECT_NE(both.output.find("Re-using existing connection"), std::string::npos) << both.output;

    // The -0 option makes curl speak HTTP/1.0, so the answer must carry that version and announce
    // the close.
    auto old = ze::test::run_shell("curl -0 -si " + s.url(port));
    EXPECT_NE(old.output.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << old.output;
    EXPECT_NE(old.output.find("Connection: close\r\n"), std::string::npos) << old.output;
    EXPECT_TRUE(old.output.ends_with("hello, world\n"));

    // The -I option sends a HEAD. The length of the 10 bytes is announced, and the output must end
    // with the blank line.
    auto head = ze::test::run_shell("curl -sI " + s.url(port, "/bytes/10"));
    EXPECT_NE(head.output.find("Content-Length: 10\r\n"), std::string::npos) << head.output;
    EXPECT_TRUE(head.output.ends_with("\r\n\r\n")) << head.output;

    ze::test::scratch_directory dir("pelk-http-server");
    std::string upload(1 << 20, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated. Random bytes
    // include zeros and line breaks, which a chunk decoder must pass through untouched.
    std::mt19937 random(17);
    for (auto& c : upload) c = static_cast<char>(random());
    ze::test::write_file(dir.path() / "upload", upload);
    const std::string in = (dir.path() / "upload").string(), out = (dir.path() / "back").string();
    // The header makes curl send the file in chunks, and cmp compares the echo with it byte for
    // byte. Its exit status becomes that of the whole command.
    auto echo = ze::test::run_shell("curl -sf -H 'Transfer-Encoding: chunked' --data-binary @" + in + " " +
                                    s.url(port, "/echo") + " -o " + out + " && cmp " + in + " " + out);
    EXPECT_EQ(echo.status, 0) << echo.output;

    PELK_REQUIRE_PEER(ze::test::have_program("wrk"), "wrk");
    // A hundred connections on two threads for three seconds. wrk prints the "Socket errors" and
    // "Non-2xx" lines only when there were some, so their absence is the check.
    auto load = ze::test::run_shell("wrk -t2 -c100 -d3s " + s.url(port));
    EXPECT_EQ(load.status, 0) << load.output;
    EXPECT_NE(load.output.find("requests in"), std::string::npos) << load.output;
    EXPECT_EQ(load.output.find("Socket errors"), std::string::npos) << load.output;
    EXPECT_EQ(load.output.find("Non-2xx"), std::string::npos) << load.output;
    // Covers the curl runs and the load together: no handler timed out and no request was answered
    // twice.
    EXPECT_TRUE(s.error_texts().empty());
}

TEST(HttpServer, ClosesIdleTricklingAndSilentConnections) {
    // This limit covers the wait for a request head, and arriving bytes don't restart it. The
    // trickling client would otherwise stay connected for the whole minute.
    served s(300ms);
    const auto port = s.listen();
    raw_http_client idle(port);
    raw_http_client trickling(port);
    std::atomic<bool> trickled_whole{false};
    std::thread trickle([&] {
        // A byte every 50 ms keeps the connection busy far longer than the 300 ms limit (a
        // minute in all): that the server ends it before the end shows the limit holds
        // however slowly a client trickles. The head never ends.
        const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Trickle: ";
        for (std::size_t i = 0; i < 1200; ++i) {
            // A failed send means the connection is gone; the thread then returns with
            // trickled_whole still false, which is what the test expects.
            if (!trickling.send(i < head.size() ? head.substr(i, 1) : std::string("a"))) return;
            std::this_thread::sleep_for(50ms);
        }
        trickled_whole = true;
    });
    // Waits for the server to end each connection: a read ends then, whatever the load.
    idle.read(120s);
    EXPECT_TRUE(idle.ended());
    trickling.read(120s);
    EXPECT_TRUE(trickling.ended());
    ::shutdown(trickling.descriptor(), SHUT_RDWR);
    // The shutdown above makes the next send fail, so the thread ends after about one more 50 ms
    // pause. It must be joined before the client and the flag it refers to go out of scope.
    trickle.join();
    EXPECT_FALSE(trickled_whole);

    // A handler that never answers: reported, and the connection closed.
    served silent(300ms, false);
    raw_http_client waiting(silent.listen());
    waiting.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Nothing at all is received: on a handler's timeout the stream is destroyed without an error
    // answer being written.
    EXPECT_EQ(waiting.read(2s), "");
    EXPECT_TRUE(waiting.ended());
    EXPECT_EQ(silent.error_texts(), std::vector<std::string>{"handler did not respond within the timeout"});
}

TEST(HttpServer, UpgradeHandlersTakeTheStreamAndASecondAnswerEndsTheConnection) {
    served s(30s, false);
    s.server->upgrade_handlers.push_back(
        [](const http::message& request, http::server::stream_pointer stream, std::span<const std::byte> rest) {
            // Returning false leaves the stream untouched for the next handler, or for on_request
            // when there is none. The second half of the test takes that path with "other".
            if (request.field("upgrade") != "echo") return false;
            const std::string head = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
            stream->write(std::as_bytes(std::span(head)));
            // These are the bytes the client sent behind its head. Echoing them shows that what
            // the parser had already received isn't lost in the handover.
            stream->write(rest);
            stream->end();
            return true;
        });
    s.server->on_request() += [](const http::message&, const http::response_writer& writer) {
        writer.send(http::message::response(200));
        // The first send has already completed the request, so this one is reported as an error
        // and destroys the stream. The 500 is never written.
        writer.send(http::message::response(500));
    };
    const auto port = s.listen();
    raw_http_client upgraded(port);
    upgraded.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: echo\r\n\r\nafter the head");
    EXPECT_EQ(upgraded.read(), "HTTP/1.1 101 Switching Protocols\r\n\r\nafter the head");
    EXPECT_TRUE(upgraded.ended());
    // A stream that was handed over doesn't count as a request: on_request isn't called for it.
    EXPECT_EQ(s.requests, 0);

    raw_http_client twice(port);
    twice.send("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: other\r\nConnection: upgrade\r\n\r\n");
    const std::string got = twice.read();
    EXPECT_TRUE(twice.ended());
    EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    // One request with two answers: the count follows requests, and just the first answer reached
    // the client.
    EXPECT_EQ(s.requests, 1);
    EXPECT_EQ(s.error_texts(), std::vector<std::string>{"response_writer::send called twice or after teardown"});
}

// Reads this process's resident memory from Linux's /proc. "VmRSS:" is six characters long; stol
// skips the blanks after it and stops before the unit. Returns 0 when the file or the line isn't
// there.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

TEST(HttpServer, AClientThatDoesNotReadGetsNoMoreAnswersQueued) {
    served s;
    raw_http_client client(s.listen());
    constexpr int count = 100;
    // 524288 bytes for each answer, so the hundred requested below come to 50 MiB.
    constexpr std::size_t size = 1 << 19;
    std::string requests;
    for (int i = 0; i < count; ++i) requests += "GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // Measured after the request text is built, so that the text itself doesn't count as growth.
    const long before = resident_kib();
    client.send(requests);
    std::this_thread::sleep_for(1s);
    // Without the wait for the drain, all 50 MiB of answers would be queued by now.
    EXPECT_LT(resident_kib() - before, 40 * 1024);
    // The next request starts only when the previous answer has been flushed. With nobody reading,
    // the count stops after the few answers that the socket buffers absorb.
    EXPECT_LT(s.requests, 10);
    client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Reading drains the stream, which lets the server carry on request by request to the last
    // one, which asks for the close.
    const std::string got = client.read(30s);
    EXPECT_TRUE(client.ended());
    // The hundred large answers and the final greeting: holding requests back must not lose any of
    // them.
    EXPECT_EQ(count_of(got, "HTTP/1.1 200 OK\r\n"), static_cast<std::size_t>(count + 1));
    EXPECT_TRUE(got.ends_with("hello, world\n"));
    EXPECT_GT(got.size(), count * size);
}

// A large answer goes out in pieces as its reader takes them; a refusal that comes meanwhile
// (more was sent behind the request than may wait) follows the whole answer, never inside it.
TEST(HttpServer, ALargeAnswerGoesOutWholeBeforeARefusalThatCameMeanwhile) {
    served s;
    raw_http_client client(s.listen());
    // More than the kernel's buffers of both ends hold, so most of it waits for the reader.
    constexpr std::size_t size = 32 << 20;
    client.send("GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Gives the server time to parse the request and fill the socket buffers, so that the flood
    // below meets an answer still on its way.
    std::this_thread::sleep_for(200ms);
    // Beyond the 32 heads' worth of bytes that may wait behind an answer.
    client.send(std::string(3 << 20, 'y'));
    const std::string got = client.read(30s);
    EXPECT_TRUE(client.ended());
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
    // The 4 skips the blank line that ends the head, which leaves the index of the first body
    // byte.
    const std::size_t body = got.find("\r\n\r\n") + 4;
    EXPECT_NE(got.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
    // The body consists of x alone, so the first other character must come right after its last
    // byte. A refusal written into the middle would show up earlier.
    EXPECT_EQ(got.find_first_not_of('x', body), body + size);
    // The min keeps substr from throwing when the answer was cut short; the failed check above
    // doesn't end the test.
    const std::string rest = got.substr(std::min(got.size(), body + size));
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 400 Bad Request\r\n")) << rest.substr(0, 200);
    EXPECT_TRUE(rest.ends_with("Bad Request: too many pipelined requests buffered")) << rest.substr(0, 200);
}

TEST(HttpServer, ServesAUnixSocketAndItsCloseRemovesOnlyItsOwnFile) {
    PELK_REQUIRE_PEER(ze::test::have_program("curl"), "curl");
    served s;
    ze::test::scratch_directory dir("pelk-http-server");
    const std::string path = (dir.path() / "serve.sock").string();
    // Bound the way the index service does it, then handed to serve.
    auto listener = ze::networking::protocol::local::server::create(s.loop);
    // Handed over before it is bound, so the server's handlers are in place when the first
    // connection arrives.
    s.server->serve(listener);
    // Captures listener by reference, so the second call below binds the new listener and not the
    // closed one.
    const auto bind_socket = [&] { EXPECT_TRUE(ze::test::bind_and_start(*listener, path)); };
    bind_socket();
    // The socket path decides where curl connects; the host in the URL only fills the Host field,
    // which the parser requires.
    auto answer = ze::test::run_shell("curl -s --unix-socket " + path + " http://x/");
    EXPECT_EQ(answer.output, "hello, world\n");
    listener->close();
    EXPECT_FALSE(std::filesystem::exists(path));

    // A file put in its place after the bind is not the server's to remove.
    listener = ze::networking::protocol::local::server::create(s.loop);
    bind_socket();
    // The path stays the same but now names another file, so a close that went by the name alone
    // would delete it.
    std::filesystem::remove(path);
    ze::test::write_file(path, "someone else's");
    listener->close();
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
