// Messages and the parser against real peers: nginx, python3's http.server, a python3 server
// that sends interim answers, and curl as a client.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/io/event_loop.hpp"
#include "core/serialization/ordered_json.hpp"
#include "networking/protocol/http/message.hpp"
#include "networking/protocol/http/parser.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/http_exchange.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace {

namespace http = ze::networking::protocol::http;
using ze::core::io::event_loop;

// Answers every request with a JSON account of what it read: method, target, version, the
// fields in arrival order and the body.
const char* const echo_server = R"(
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class Echo(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def echo(self):
        body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
        out = json.dumps({'method': self.command, 'target': self.path, 'version': self.request_version,
                          'fields': [[k.lower(), v] for k, v in self.headers.items()],
                          'body': body.decode('latin-1')}, separators=(',', ':')).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(out)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = do_DELETE = echo
    def log_message(self, *args):
        pass
ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Echo).serve_forever()
)";

// Sends 100 Continue and 103 Early Hints before its answer, as servers do for Expect and
// for preloading.
const char* const interim_server = R"(
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', int(sys.argv[1])))
listener.listen(8)
while True:
    peer, _ = listener.accept()
    head = b''
    while b'\r\n\r\n' not in head:
        got = peer.recv(65536)
        if not got:
            break
        head += got
    if b'\r\n\r\n' in head:
        peer.sendall(b'HTTP/1.1 100 Continue\r\n\r\n')
        peer.sendall(b'HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n')
        peer.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello')
    peer.close()
)";

// Debian's interpreter itself, not a wrapper that may stand first on the path.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The length is passed along, so NUL bytes inside a body survive; a plain C-string conversion
// would stop at the first one.
std::string text_of(std::span<const std::byte> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The tests of the suite share one event loop and one set of peer processes, held in static
// members, so the peers are started once and not per test. The tests only send requests to them
// and read the shared text, so none depends on another having run first.
class HttpPeers : public testing::Test {
protected:
    static void SetUpTestSuite() {
        loop = std::make_shared<event_loop>();
        loop->start();
        dir = std::make_unique<ze::test::scratch_directory>("pelk-http");
        ze::test::write_file(*dir / "echo.py", echo_server);
        ze::test::write_file(*dir / "interim.py", interim_server);
        // 3 MB of text that compresses well but not trivially.
        std::string text;
        // The fixed seed gives the same text on every run, so a failure can be repeated.
        std::mt19937 random(7);
        while (text.size() < 3'000'000) text += "line " + std::to_string(text.size()) + " " + std::to_string(random()) + "\n";
        // Kept in memory as the reference that the uncompressed nginx answer is compared with.
        big_text = text;
        ze::test::write_file(*dir / "www/big.txt", text);

        // The port is chosen here and reaches the script as its first argument; the tests use the
        // same number to connect.
        echo_port = ze::test::free_tcp_port();
        echo = std::make_unique<ze::test::peer_process>(
            std::vector<std::string>{python(), (*dir / "echo.py").string(), std::to_string(echo_port)});
        interim_port = ze::test::free_tcp_port();
        interim = std::make_unique<ze::test::peer_process>(
            std::vector<std::string>{python(), (*dir / "interim.py").string(), std::to_string(interim_port)});
        // Without nginx the pointer stays null and nginx_port stays 0, so a test that uses either
        // has to require the peer first.
        if (ze::test::nginx_peer::available()) {
            // nginx compresses only text/html by default; without the gzip_types line the text
            // file would go out plain even to a client that accepts gzip.
            nginx = std::make_unique<ze::test::nginx_peer>(dir->path(), "  gzip on;\n  gzip_types text/plain;\n");
            nginx_port = nginx->port();
        }
        // Starting a process doesn't mean that it listens yet. Without these waits the first
        // exchange could be refused while Python is still loading.
        ze::test::wait_for_tcp_listener(echo_port);
        ze::test::wait_for_tcp_listener(interim_port);
    }

    // The peers go first, since their scripts and served files lie in the scratch directory, which
    // is released last. The loop is stopped before its last reference here is dropped.
    static void TearDownTestSuite() {
        nginx.reset();
        interim.reset();
        echo.reset();
        loop->stop();
        loop.reset();
        dir.reset();
    }

    // A bodiless request that a test may still extend before sending. It asks for the connection
    // to be closed, so each exchange uses a connection of its own.
    static http::message get(const std::string& target, std::uint16_t port) {
        http::message m;
        m.set_request_line("GET", target, "HTTP/1.1");
        m.set_field("host", "127.0.0.1:" + std::to_string(port));
        m.set_field("connection", "close");
        return m;
    }

    // The exchange with the body gathered.
    static std::pair<ze::test::http_exchange_result, std::string> exchange(std::uint16_t port, const http::message& request) {
        // The sink appends to this local by reference, piece by piece as body bytes arrive, so it
        // must not be called any more once http_exchange has returned.
        std::string body;
        auto result = ze::test::http_exchange(loop, "127.0.0.1", port, request.serialize(),
                                              [&body](std::span<const std::byte> bytes) { body += text_of(bytes); });
        return {result, body};
    }

    static inline std::shared_ptr<event_loop> loop;
    static inline std::unique_ptr<ze::test::scratch_directory> dir;
    static inline std::unique_ptr<ze::test::peer_process> echo, interim;
    static inline std::unique_ptr<ze::test::nginx_peer> nginx;
    static inline std::uint16_t echo_port = 0, interim_port = 0, nginx_port = 0;
    static inline std::string big_text;
};

// Compressing on the fly leaves nginx without a length to announce, so the answer comes chunked.
// The same file is then fetched uncompressed, where the length is known and sent as
// Content-Length.
TEST_F(HttpPeers, gzip_answer_from_nginx_arrives_chunked_with_the_bytes_curl_sees) {
    PELK_REQUIRE_PEER(nginx, "nginx-light");
    auto request = get("/big.txt", nginx_port);
    request.set_field("accept-encoding", "gzip");
    auto [result, body] = exchange(nginx_port, request);
    ASSERT_TRUE(result.complete()) << result.error;
    EXPECT_EQ(result.heads, std::vector<std::string>{"HTTP/1.1 200 OK"});
    EXPECT_EQ(result.head->field("transfer-encoding"), "chunked");
    EXPECT_EQ(result.head->field("content-encoding"), "gzip");
    // The header is given by hand and not through --compressed, so curl removes the chunk framing
    // but leaves the gzip data as it is. That makes its output comparable with the gathered body
    // byte for byte.
    auto curl = ze::test::run_shell("curl -s -H 'Accept-Encoding: gzip' http://127.0.0.1:" + std::to_string(nginx_port) +
                                    "/big.txt");
    ASSERT_EQ(curl.status, 0);
    // Compared as a bool so that a mismatch prints two sizes and not the whole binary content of
    // both strings.
    EXPECT_TRUE(body == curl.output) << body.size() << " bytes against curl's " << curl.output.size();
    // These two bytes open every gzip stream; the check shows that the body was not decompressed
    // on the way.
    EXPECT_TRUE(body.starts_with("\x1f\x8b"));

    auto [plain, text] = exchange(nginx_port, get("/big.txt", nginx_port));
    ASSERT_TRUE(plain.complete()) << plain.error;
    EXPECT_EQ(plain.head->field("content-length"), std::to_string(big_text.size()));
    EXPECT_TRUE(text == big_text);
}

// The peer writes three heads: 100, 103 and 200. Only the last may be recorded in heads, and its
// five bytes are the whole body; an interim head taken for the answer would fail both checks.
TEST_F(HttpPeers, interim_answers_are_passed_over) {
    auto request = get("/", interim_port);
    auto [result, body] = exchange(interim_port, request);
    ASSERT_TRUE(result.complete()) << result.error;
    EXPECT_EQ(result.heads, std::vector<std::string>{"HTTP/1.1 200 OK"});
    EXPECT_EQ(body, "hello");
}

// Each row pairs a request with what the Python peer should report. The peer lists fields in
// arrival order with lower-cased names, so the expected lists also fix the order on the wire:
// sorted by name, with the Content-Length that comes from the body last.
TEST_F(HttpPeers, requests_built_with_the_setters_reach_python_as_intended) {
    using fields = std::vector<std::pair<std::string, std::string>>;
    struct row {
        http::message request;
        std::string method, target;
        fields expected;
        std::string body;
    };
    const std::string host = "127.0.0.1:" + std::to_string(echo_port);
    std::vector<row> rows;
    {
        http::message m;
        m.set_request_line("GET", "/path?q=1&r=%20", "HTTP/1.1");
        m.set_field("Host", host);
        m.set_field("Connection", "close");
        m.append_field("Accept", "text/plain");
        m.append_field("accept", "*/*");
        // Unlike Accept, repeated Set-Cookie values must stay separate fields, in the order they
        // were added.
        m.append_field("Set-Cookie", "a=1");
        m.append_field("Set-Cookie", "b=2");
        // A value taken from outside must not become a field of its own.
        m.set_field("X-Note", "a\r\nX-Injected: 1");
        // CR and LF each become a space, hence the two spaces in the expected x-note value.
        rows.push_back({m, "GET", "/path?q=1&r=%20",
                        {{"accept", "text/plain,*/*"}, {"connection", "close"}, {"host", host}, {"set-cookie", "a=1"},
                         {"set-cookie", "b=2"}, {"x-note", "a  X-Injected: 1"}},
                        ""});
    }
    {
        http::message m;
        m.set_request_line("POST", "/upload", "HTTP/1.1");
        m.set_field("host", host);
        m.set_field("connection", "close");
        m.set_field("content-type", "application/octet-stream");
        // The explicit length matches the bytes: 4 for "line", 2 for CR LF, 2 for the escapes and
        // 4 for " end", 12 in all. The space after \xff matters, as a hex escape would otherwise
        // swallow the "e" that follows.
        m.set_body(std::string("line\r\n\x01\xff end", 12));
        rows.push_back({m, "POST", "/upload",
                        {{"connection", "close"}, {"content-type", "application/octet-stream"}, {"host", host},
                         {"content-length", "12"}},
                        std::string("line\r\n\x01\xff end", 12)});
    }
    {
        http::message m;
        m.set_request_line("PUT", "/empty", "HTTP/1.1");
        m.set_field("host", host);
        m.set_field("connection", "close");
        // An empty body is expected to add no Content-Length; the peer then reads zero bytes.
        m.set_body("");
        rows.push_back({m, "PUT", "/empty", {{"connection", "close"}, {"host", host}}, ""});
    }
    for (const auto& r : rows) {
        auto [result, body] = exchange(echo_port, r.request);
        ASSERT_TRUE(result.complete()) << result.error;
        ze::core::serialization::ordered_json::parser reader(body);
        auto seen = reader.value(0);
        EXPECT_EQ(seen["method"].as_string(), r.method);
        EXPECT_EQ(seen["target"].as_string(), r.target);
        EXPECT_EQ(seen["version"].as_string(), "HTTP/1.1");
        fields got;
        for (const auto& pair : seen["fields"].as_array()) got.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
        EXPECT_EQ(got, r.expected) << r.method;
        // The body comes back as latin-1 text, written in UTF-8.
        std::string latin1;
        const std::string& utf8 = seen["body"].as_string();
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            auto byte = static_cast<unsigned char>(utf8[i]);
            // Latin-1 characters need at most two bytes in UTF-8, so one lead and one continuation
            // byte are enough. For 0xff the text holds c3 bf: 0xc3 & 0x1f is 3, shifted by 6 gives
            // 192, and 0xbf & 0x3f adds 63, which makes 255.
            if (byte >= 0xc0 && i + 1 < utf8.size()) latin1 += static_cast<char>((byte & 0x1f) << 6 | (utf8[++i] & 0x3f));
            else latin1 += static_cast<char>(byte);
        }
        EXPECT_EQ(latin1, r.body) << r.method;
    }
}

// Here the parser plays the server: a thread accepts one connection from curl, feeds the parser
// whatever each read returns and answers once the message is complete or has failed.
TEST_F(HttpPeers, request_parser_reads_a_chunked_upload_from_curl) {
    // Larger than the 65536-byte read buffer, so the upload takes at least five reads and chunks
    // get split between calls of feed.
    std::string upload(300'000, '\0');
    std::mt19937 random(11);
    // The cast keeps the low byte of each number, so CR, LF and NUL turn up in the data and the
    // parser has to go by the chunk sizes.
    for (auto& c : upload) c = static_cast<char>(random());
    ze::test::write_file(*dir / "upload.bin", upload);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the kernel picks a free one at bind; getsockname below reads it
    // back into this struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening begins before curl is started, so its connection waits in the backlog even if the
    // thread has not reached accept4. The assertions also come before the thread exists: returning
    // with a joinable thread would terminate the process.
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);

    // Written by the server thread without a lock; the test reads them only after join.
    std::vector<std::string> heads;
    std::string body, error, coding;
    std::thread server([&] {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        auto send_text = [peer](std::string_view text) { (void)!::write(peer, text.data(), text.size()); };
        http::parser parser(http::parser::mode::request, {});
        bool done = false;
        parser.on_headers() += [&](const http::message& m) {
            heads.push_back(m.start_line());
            // Runs inside feed, before the body has arrived. A client that sent Expect holds its
            // body back until it sees this answer or gives up waiting.
            if (m.field("expect") == "100-continue") send_text("HTTP/1.1 100 Continue\r\n\r\n");
        };
        parser.on_message() += [&](const http::message& m) {
            body = m.body();
            coding = m.field("transfer-encoding").value_or("");
            done = true;
        };
        // An error also has to set done, or the loop would go back to a read that may block, with
        // curl still waiting for an answer.
        parser.on_error() += [&](const std::string& reason) {
            error = reason;
            done = true;
        };
        char buffer[65536];
        while (!done) {
            auto got = ::read(peer, buffer, sizeof buffer);
            if (got <= 0) break;
            parser.feed(std::as_bytes(std::span<const char>(buffer, static_cast<std::size_t>(got))));
        }
        // Sent after a parse error too, so that curl can finish and the failure shows in the
        // checks below.
        send_text("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(peer);
    });
    // The header makes curl send chunks in place of a Content-Length, and --data-binary keeps the
    // line breaks that --data would strip from the file.
    auto curl = ze::test::run_shell("curl -s -H 'Transfer-Encoding: chunked' --data-binary @" + (*dir / "upload.bin").string() +
                                    " http://127.0.0.1:" + std::to_string(port) + "/up");
    server.join();
    ::close(listener);
    EXPECT_EQ(curl.status, 0) << curl.output;
    EXPECT_EQ(error, "");
    EXPECT_EQ(heads, std::vector<std::string>{"POST /up HTTP/1.1"});
    EXPECT_EQ(coding, "");  // the kept body is no longer chunked
    EXPECT_TRUE(body == upload) << body.size();
}

}  // namespace
