/*
 * Checks the HTTP/1.x parser by comparing the events it reports, written out as text, with the
 * exact text expected. parse() feeds one input to a fresh http_parser_log and returns that text;
 * expect_events() repeats this with the same input cut in different places, so a result that
 * depends on where a read ends fails. The table tests pass their rows to one of these two. The
 * tests on pausing and on endless input drive a log themselves, because they look at the parser's
 * buffer and state between feeds.
 */
#include "networking/protocol/http/parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/http_parser_log.hpp"

namespace http = ze::networking::protocol::http;
using ze::test::http_parser_log;
using mode = http::parser::mode;

namespace {

// What a row can change about a run. With the defaults the body is collected into the message and
// the parser is not told that the input ended, so an answer whose body runs to the close stays
// open unless end is set.
struct options {
    bool stream_body = false;
    bool expect_no_body = false;
    bool end = false;  // end_of_input after the bytes
    http::parse_limits limits{};
};

// Feeds the input in pieces cut at the given points, then ends it when asked.
std::string parse(mode kind, const std::string& input, const options& o, const std::vector<std::size_t>& cuts) {
    // A new log, and with it a new parser, for each call, so nothing carries over from one run to
    // the next. The flags are set before the first feed because a single feed may already hold
    // whole messages.
    http_parser_log log(kind, o.limits);
    log.parser.stream_body = o.stream_body;
    log.parser.expect_no_body = o.expect_no_body;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        // Cuts must ascend and lie within the input, as each one ends a piece and starts the next.
        // For "abcd" with cuts 1 and 3 the loop feeds "a" and "bc", and the feed after it adds
        // "d". The pieces are views into input, which outlives the log.
        log.feed(std::string_view(input).substr(from, cut - from));
        from = cut;
    }
    // The rest after the last cut, or the whole input when there are no cuts.
    log.feed(std::string_view(input).substr(from));
    // Has to come after the last byte: the end completes a body that runs to the close and turns a
    // half-read message into an error, so an earlier call would change the events.
    if (o.end) log.parser.end_of_input();
    return log.text();
}

// The same events whether the input comes at once, byte by byte or cut at random points.
void expect_events(mode kind, const std::string& input, const std::string& expected, const options& o = {}) {
    // The uncut run shows a wrong expectation in its plainest form. When it passes and a later run
    // fails, the parser has lost or repeated something between two feeds; the label tells which
    // run it was.
    EXPECT_EQ(parse(kind, input, o, {}), expected) << "whole: " << input;
    std::vector<std::size_t> every;
    // Cuts at 1 to size - 1 make every piece one byte long, so a feed ends inside each CR LF pair,
    // each number and each name. An input of zero or one byte gets no cuts, and the run is the
    // same as the first.
    for (std::size_t i = 1; i < input.size(); ++i) every.push_back(i);
    EXPECT_EQ(parse(kind, input, o, every), expected) << "byte by byte: " << input;
    // Seeded with the input's size, so a failing row is cut at the same points on the next run.
    // The generator is shared by the three rounds, which lets their cuts differ.
    std::mt19937 random(static_cast<unsigned>(input.size()));
    // An input of one byte has no inner point to cut at, so the rounds are skipped.
    for (int round = 0; round < 3 && input.size() > 1; ++round) {
        std::vector<std::size_t> cuts;
        // Starts at 1 because a cut at 0 would only add an empty piece. Each inner point is taken
        // about one time in seven, and walking upwards gives the ascending order parse() needs.
        for (std::size_t i = 1; i < input.size(); ++i)
            if (random() % 7 == 0) cuts.push_back(i);
        EXPECT_EQ(parse(kind, input, o, cuts), expected) << "cut: " << input;
    }
}

// The body is reported in body events instead of being collected, so the message event shows none.
// The expected text has one body line for a run of pieces, even across chunks, or it could not be
// the same for every way of cutting.
options streamed() {
    options o;
    o.stream_body = true;
    return o;
}

// For answers without a length, which are complete only at the close, and for inputs that break
// off in the middle of a message.
options ended() {
    options o;
    o.end = true;
    return o;
}

// Changes max_body_bytes alone and leaves the other limits at their defaults. With stream set, a
// row can show that the limit does not hold for a body that is not collected.
options body_limit(std::size_t n, bool stream = false) {
    options o;
    o.limits.max_body_bytes = n;
    o.stream_body = stream;
    return o;
}

// These constants end in their own CR LF but hold no blank line, so a row can append more fields
// before it closes the head with another "\r\n".
const std::string get = "GET / HTTP/1.1\r\n";
const std::string host = "Host: h\r\n";
const std::string ok = "HTTP/1.1 200 OK\r\n";

}  // namespace

// A good request gives two events, headers once the head is read and message once the body is
// complete. In the text the field names are in lower case and sorted, and the values of a repeated
// field are joined with a comma, as in "a: 1,3".
TEST(http_parser, requests) {
    struct row {
        std::string input, events;
    };
    // The message event can differ from the headers event. Equal lengths "5,5" become "5", and a
    // decoded chunked body swaps transfer-encoding for a content-length, 4 for "Wiki", with
    // trailer fields such as x-t merged in. Errors come at two stages: a bad start line, field or
    // Host fails before any headers event, while a bad Content-Length fails after it. The request
    // line splits at the first two spaces, so "GET /a b HTTP/1.1" has the version "b HTTP/1.1" and
    // fails on that, not on the target.
    const row rows[] = {
        {get + "Host: h\r\n\r\n", "headers GET / HTTP/1.1 | host: h\nmessage GET / HTTP/1.1 | host: h\n"},
        {"GET / HTTP/1.0\r\nHost:  h \t\r\n\r\n", "headers GET / HTTP/1.0 | host: h\nmessage GET / HTTP/1.0 | host: h\n"},
        {"\r\n\r\n" + get + host + "\r\n", "headers GET / HTTP/1.1 | host: h\nmessage GET / HTTP/1.1 | host: h\n"},
        {"GET / HTTP/1.0\r\n\r\n", "headers GET / HTTP/1.0\nmessage GET / HTTP/1.0\n"},
        {get + host + "A: 1\r\nB: 2\r\na: 3\r\n\r\n" + "PUT /x HTTP/1.1\r\nContent-Length: 2\r\nHOST: g\r\n\r\nhi",
         "headers GET / HTTP/1.1 | a: 1,3 | b: 2 | host: h\nmessage GET / HTTP/1.1 | a: 1,3 | b: 2 | host: h\n"
         "headers PUT /x HTTP/1.1 | content-length: 2 | host: g\nmessage PUT /x HTTP/1.1 | content-length: 2 | host: g | body hi\n"},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n" + host + "\r\nhello",
         "headers POST / HTTP/1.1 | content-length: 5,5 | host: h\n"
         "message POST / HTTP/1.1 | content-length: 5 | host: h | body hello\n"},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n" + host + "\r\n",
         "headers POST / HTTP/1.1 | content-length: 0 | host: h\nmessage POST / HTTP/1.1 | content-length: 0 | host: h\n"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n0\r\nX-T: 1\r\n\r\n",
         "headers POST / HTTP/1.1 | host: h | transfer-encoding: chunked\n"
         "message POST / HTTP/1.1 | content-length: 4 | host: h | x-t: 1 | body Wiki\n"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3 ; a=b\r\nabc\r\n0\r\n\r\n",
         "headers POST / HTTP/1.1 | host: h | transfer-encoding: chunked\n"
         "message POST / HTTP/1.1 | content-length: 3 | host: h | body abc\n"},
        // Field values keep inner tabs and any byte from 0x80 up.
        {get + host + "A: \tx\ty \xff\t\r\n\r\n",
         "headers GET / HTTP/1.1 | a: x\ty \xff | host: h\nmessage GET / HTTP/1.1 | a: x\ty \xff | host: h\n"},
        // Failures, each the only event after what was complete.
        {"\r\r\n" + get, "error bare CR in header line\n"},
        {get + "A: b\rc\r\n\r\n", "error bare CR in header line\n"},
        {"GET / HTTP/1.2\r\n\r\n", "error unsupported HTTP version\n"},
        {"GET /a b HTTP/1.1\r\n\r\n", "error unsupported HTTP version\n"},
        {"GET /\r\n\r\n", "error request line needs method, target and version\n"},
        {"GE(T / HTTP/1.1\r\n\r\n", "error invalid request method\n"},
        {" / HTTP/1.1\r\n\r\n", "error invalid request method\n"},
        {"GET /a\tb HTTP/1.1\r\n\r\n", "error control character in request target\n"},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", "error control character in request target\n"},
        {"GET\r\n", "error malformed start line\n"},
        {get + " Host: h\r\n\r\n", "error obsolete line folding is not supported\n"},
        {get + "A: 1\r\n B: 2\r\n\r\n", "error invalid header field name\n"},
        {get + "A: 1\r\n folded\r\n\r\n", "error header line has no name\n"},
        {get + ": x\r\n\r\n", "error header line has no name\n"},
        {get + "A b: x\r\n\r\n", "error invalid header field name\n"},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         "headers POST / HTTP/1.1 | content-length: 5,6 | host: h\nerror conflicting Content-Length values\n"},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n",
         "headers POST / HTTP/1.1 | content-length:  | host: h\nerror empty Content-Length\n"},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n",
         "headers POST / HTTP/1.1 | content-length: -1 | host: h\nerror non-numeric Content-Length\n"},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 0x10\r\n\r\n",
         "headers POST / HTTP/1.1 | content-length: 0x10 | host: h\nerror non-numeric Content-Length\n"},
        {get + host + "\r\n" + "GET / HTTP/2.0\r\n\r\n",
         "headers GET / HTTP/1.1 | host: h\nmessage GET / HTTP/1.1 | host: h\nerror unsupported HTTP version\n"},
        // No control byte in a value (RFC 9110 5.5), one Host and a target (RFC 9112 3).
        {"GET  HTTP/1.1\r\n" + host + "\r\n", "error empty request target\n"},
        {get + "\r\n", "error missing Host field\n"},
        {get + "A: 1\r\n\r\n" + get + host + "\r\n", "error missing Host field\n"},
        {get + "Host: a\r\nhost: b\r\n\r\n", "error more than one Host field\n"},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "error more than one Host field\n"},
        {get + host + "A: x" + std::string(1, '\0') + "y\r\n\r\n", "error control character in header field value\n"},
        {get + host + "A: \x01\r\n\r\n", "error control character in header field value\n"},
        {get + "A: \x1b[2J\r\n" + host + "\r\n", "error control character in header field value\n"},
        {get + host + "A: x\x7f\r\n\r\n", "error control character in header field value\n"},
        {get + "Host: h\x0b\r\n\r\n", "error control character in header field value\n"},
    };
    // Each input also runs byte by byte, which shows that bytes after an error add no further
    // events.
    for (const auto& r : rows) expect_events(mode::request, r.input, r.events);
}

// What a proxy in front could frame or route otherwise fails a request: a line ended by
// LF alone, a chunk size line that is more than the size and its extensions, a Host that
// is not host[:port], a target in none of the request forms. An answer is read leniently.
TEST(http_parser, requests_are_framed_strictly) {
    // Ends with the blank line, so a row continues directly with the first chunk size line.
    const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Comes before the error in each chunk row, since the head is good and the body's framing is
    // read only after the headers event.
    const std::string chunked_head = "headers POST / HTTP/1.1 | host: h | transfer-encoding: chunked\n";
    // The message for one chunk of three bytes. Its extensions leave no trace: only the decoded
    // length and data remain.
    const std::string abc = "message POST / HTTP/1.1 | content-length: 3 | host: h | body abc\n";
    // The value goes in as it is, including an empty one, which is accepted: the field has to be
    // there, but it may name no host.
    auto with_host = [](const std::string& value) { return "GET / HTTP/1.1\r\nHost: " + value + "\r\n\r\n"; };
    // Both events for a request whose Host is accepted. The value appears unchanged, so a percent
    // escape such as "%2e" is checked but not decoded.
    auto hosted = [](const std::string& value) {
        const std::string shown = value.empty() ? "host: " : "host: " + value;
        return "headers GET / HTTP/1.1 | " + shown + "\nmessage GET / HTTP/1.1 | " + shown + "\n";
    };
    // Takes the method and the target together, because which form is allowed depends on the
    // method: "*" passes with OPTIONS and fails with GET, and CONNECT needs host:port.
    auto target = [](const std::string& line) { return line + " HTTP/1.1\r\nHost: h\r\n\r\n"; };
    struct row {
        std::string input, events;
    };
    // Several rows sit right beside an accepted form. A space before ";" is fine, but "3 " with
    // nothing after it is not. Inside quotes a ";" or an escaped quote does not end the extension
    // value, while an unclosed quote fails. Port 65536 is one past the highest, and "a%2" is an
    // escape cut short. For line ends, the error names the place where the bare LF stood: a header
    // line, a chunk size line or the end of the chunk data. Trailer lines count as header lines.
    const row rows[] = {
        // Line ends.
        {"GET / HTTP/1.1\nHost: h\r\n\r\n", "error bare LF in header line\n"},
        {get + "Host: h\n\r\n", "error bare LF in header line\n"},
        {get + host + "\n", "error bare LF in header line\n"},
        {"\n" + get + host + "\r\n", "error bare LF in header line\n"},
        {chunked + "3\nabc\r\n0\r\n\r\n", chunked_head + "error bare LF in chunk size line\n"},
        {chunked + "3\r\nabc\n0\r\n\r\n", chunked_head + "error bare LF after chunk data\n"},
        {chunked + "3\r\nabc\r\n0\n\r\n", chunked_head + "error bare LF in chunk size line\n"},
        {chunked + "3\r\nabc\r\n0\r\nX: 1\n\r\n", chunked_head + "error bare LF in header line\n"},
        {chunked + "3\r\nabc\r\n0\r\n\n", chunked_head + "error bare LF in header line\n"},
        // Chunk size lines.
        {chunked + "3;a\r\nabc\r\n0\r\n\r\n", chunked_head + abc},
        {chunked + "3 ;a = b\t; c=\"d;\\\"e\\\\\"\r\nabc\r\n0\r\n\r\n", chunked_head + abc},
        {chunked + " 3\r\nabc\r\n0\r\n\r\n", chunked_head + "error invalid chunk size\n"},
        {chunked + "\t3\r\nabc\r\n0\r\n\r\n", chunked_head + "error invalid chunk size\n"},
        {chunked + "3 \r\nabc\r\n0\r\n\r\n", chunked_head + "error invalid chunk extension\n"},
        {chunked + "3x\r\nabc\r\n0\r\n\r\n", chunked_head + "error invalid chunk extension\n"},
        {chunked + "3;a=" + std::string(1, '\0') + "\r\nabc\r\n0\r\n\r\n", chunked_head + "error invalid chunk extension\n"},
        {chunked + "3;a" + std::string(1, '\0') + "\r\nabc\r\n0\r\n\r\n", chunked_head + "error invalid chunk extension\n"},
        {chunked + "3;a=\"" + std::string(1, '\0') + "\"\r\nabc\r\n0\r\n\r\n", chunked_head + "error invalid chunk extension\n"},
        {chunked + "3;a=\"b\r\nabc\r\n0\r\n\r\n", chunked_head + "error invalid chunk extension\n"},
        {chunked + "3;\r\nabc\r\n0\r\n\r\n", chunked_head + "error invalid chunk extension\n"},
        {chunked + "3;a=\r\nabc\r\n0\r\n\r\n", chunked_head + "error invalid chunk extension\n"},
        {chunked + "3;a;\r\nabc\r\n0\r\n\r\n", chunked_head + "error invalid chunk extension\n"},
        {chunked + ";a\r\n", chunked_head + "error missing chunk size\n"},
        {chunked + "\r\n", chunked_head + "error missing chunk size\n"},
        // Hosts.
        {with_host("example.org:8443"), hosted("example.org:8443")},
        {with_host("[::1]:80"), hosted("[::1]:80")},
        {with_host("[v1.x:y]"), hosted("[v1.x:y]")},
        {with_host("a%2e_b~!$&'()*+,;="), hosted("a%2e_b~!$&'()*+,;=")},
        {with_host(""), hosted("")},
        {with_host("a b"), "error invalid Host field\n"},
        {with_host("u@a"), "error invalid Host field\n"},
        {with_host("a:b"), "error invalid Host field\n"},
        {with_host("a:1:2"), "error invalid Host field\n"},
        {with_host("a:"), "error invalid Host field\n"},
        {with_host(":80"), "error invalid Host field\n"},
        {with_host("a:65536"), "error invalid Host field\n"},
        {with_host("a/b"), "error invalid Host field\n"},
        {with_host("a%2"), "error invalid Host field\n"},
        {with_host("[::1"), "error invalid Host field\n"},
        {with_host("[::g]"), "error invalid Host field\n"},
        {with_host("[::1]x"), "error invalid Host field\n"},
        // Targets.
        {target("GET zlib"), "error invalid request target\n"},
        {target("GET *"), "error invalid request target\n"},
        {target("GET 1http://h/"), "error invalid request target\n"},
        {target("CONNECT h"), "error invalid request target\n"},
        {target("GET http://h/x"), "headers GET http://h/x HTTP/1.1 | host: h\nmessage GET http://h/x HTTP/1.1 | host: h\n"},
        {target("OPTIONS *"), "headers OPTIONS * HTTP/1.1 | host: h\nmessage OPTIONS * HTTP/1.1 | host: h\n"},
        {target("CONNECT h:443"), "headers CONNECT h:443 HTTP/1.1 | host: h\nmessage CONNECT h:443 HTTP/1.1 | host: h\n"},
    };
    for (const auto& r : rows) expect_events(mode::request, r.input, r.events);

    // An answer may end its lines with a bare LF; its framing is read as strictly as a
    // request's, since a proxy between could read it another way too.
    const std::string answer_head = "headers HTTP/1.1 200 OK | transfer-encoding: chunked\n";
    // A bare LF ends the status line, the field, the blank line, the chunk size line, the chunk
    // data and the trailer section here, so each of these places has to accept it in response
    // mode.
    expect_events(mode::response, "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3;a=b\nabc\n0\n\n",
                  answer_head + "message HTTP/1.1 200 OK | content-length: 3 | body abc\n");
    // Chunk size lines that also fail in a request, with the same error text. They are joined to
    // CR LF below, so the line end cannot be what is refused.
    const std::pair<std::string, std::string> refused[] = {
        {" 3", "invalid chunk size"},
        {"\t3", "invalid chunk size"},
        {"3 ", "invalid chunk extension"},
        {"3;a" + std::string(1, '\0'), "invalid chunk extension"},
        {"3;a=\"" + std::string(1, '\0') + "\"", "invalid chunk extension"},
        {";a", "missing chunk size"},
    };
    for (const auto& [line, error] : refused) {
        // The data after the bad size line is well formed, yet no message follows: the error is
        // final and the parser does not look for the next good chunk.
        expect_events(mode::response, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + line + "\r\nabc\r\n0\r\n\r\n",
                      answer_head + "error " + error + "\n");
    }
}

// In response mode the status and the options decide whether there is a body, and without any
// framing the body runs until the input ends.
TEST(http_parser, responses) {
    struct row {
        std::string input, events;
        options o = {};
    };
    // For an answer that carries a Content-Length but no body, as after a HEAD request. Without
    // the flag the parser would wait for the ten bytes announced. An interim answer does not use
    // the flag up: it still holds for the 200 after a 100.
    options head;
    head.expect_no_body = true;
    // A status without a reason gets the usual phrase where there is one, so "200" shows as "200
    // OK" and 299 keeps an empty one. After a 204 the ten bytes its Content-Length announces are
    // not taken as a body, so "0123456789" is read as the next start line and fails. Set-Cookie
    // values are joined by a line feed, not a comma. At the end of input, blank lines, spaces and
    // tabs left after a complete message are ignored, but a single "H" counts as a message begun
    // and fails.
    const row rows[] = {
        {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
         "headers HTTP/1.1 200 OK | content-length: 0\nmessage HTTP/1.1 200 OK | content-length: 0\n"},
        {"HTTP/1.1 299\r\n\r\nab", "headers HTTP/1.1 299 \n", {}},
        {"HTTP/1.1 299\r\n\r\nab", "headers HTTP/1.1 299 \nmessage HTTP/1.1 299  | content-length: 2 | body ab\n", ended()},
        {ok + "\r\nab", "headers HTTP/1.1 200 OK\nbody ab\nmessage HTTP/1.1 200 OK\n", [] {
             // Both flags together, which neither helper gives. The body "ab" goes out as a body
             // event, and the end of input then completes the message, which has no content-length
             // because nothing was collected.
             auto o = streamed();
             o.end = true;
             return o;
         }()},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n0123456789\r\n",
         "headers HTTP/1.1 204 No Content | content-length: 10\nmessage HTTP/1.1 204 No Content | content-length: 10\n"
         "error malformed start line\n"},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\n",
         "headers HTTP/1.1 304 Not Modified | content-length: 3\nmessage HTTP/1.1 304 Not Modified | content-length: 3\n"},
        {ok + "Content-Length: 10\r\n\r\n", "headers HTTP/1.1 200 OK | content-length: 10\nmessage HTTP/1.1 200 OK | content-length: 10\n",
         head},
        {ok + "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 1\r\n\r\nx",
         "headers HTTP/1.1 200 OK | content-length: 1 | set-cookie: a=1\nb=2\n"
         "message HTTP/1.1 200 OK | content-length: 1 | set-cookie: a=1\nb=2 | body x\n"},
        // Interim answers are not the answer: one on_headers, one on_message, for the final one.
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + ok +
             "Content-Length: 2\r\n\r\nok",
         "headers HTTP/1.1 200 OK | content-length: 2\nmessage HTTP/1.1 200 OK | content-length: 2 | body ok\n"},
        {"HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\n",
         "headers HTTP/1.1 200 OK | content-length: 2\nmessage HTTP/1.1 200 OK | content-length: 2\n", head},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
         "headers HTTP/1.1 101 Switching Protocols | upgrade: x\nmessage HTTP/1.1 101 Switching Protocols | upgrade: x\n"},
        {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "headers HTTP/1.1 200 OK | transfer-encoding: chunked\nbody hello world\n"
         "message HTTP/1.1 200 OK | transfer-encoding: chunked\n",
         streamed()},
        {"HTTP/1.1 599 Odd\tone\r\nA: \x80\tb\r\nContent-Length: 0\r\n\r\n",
         "headers HTTP/1.1 599 Odd\tone | a: \x80\tb | content-length: 0\n"
         "message HTTP/1.1 599 Odd\tone | a: \x80\tb | content-length: 0\n"},
        {"HTTP/1.1 20 OK\r\n\r\n", "error status code must be three digits\n"},
        {"HTTP/1.1 000 OK\r\n\r\n", "error status code out of range\n"},
        {"HTTP/1.1 099 OK\r\n\r\n", "error status code out of range\n"},
        {"HTTP/1.1 600 OK\r\n\r\n", "error status code out of range\n"},
        {"HTTP/1.1 200 O" + std::string(1, '\0') + "K\r\n\r\n", "error control character in reason phrase\n"},
        {"HTTP/1.1 200 \x1b]0;x\x07\r\n\r\n", "error control character in reason phrase\n"},
        {ok + "A: b" + std::string(1, '\0') + "c\r\n\r\n", "error control character in header field value\n"},
        {ok + "Location: /a\x7f\r\n\r\n", "error control character in header field value\n"},
        {"HTTP/1.1 2000 OK\r\n\r\n", "error status code must be three digits\n"},
        {"HTTP/2 200 OK\r\n\r\n", "error unsupported HTTP version\n"},
        {"HTTP/1.1 200 OK", "error connection closed mid-message\n", ended()},
        {ok + "A: 1\r\n", "error connection closed mid-message\n", ended()},
        {ok + "Content-Length: 3\r\n\r\nab", "headers HTTP/1.1 200 OK | content-length: 3\nerror connection closed mid-message\n",
         ended()},
        {ok + "Content-Length: 1\r\n\r\na\r\n\r\n \t",
         "headers HTTP/1.1 200 OK | content-length: 1\nmessage HTTP/1.1 200 OK | content-length: 1 | body a\n", ended()},
        {ok + "Content-Length: 1\r\n\r\naH",
         "headers HTTP/1.1 200 OK | content-length: 1\nmessage HTTP/1.1 200 OK | content-length: 1 | body a\n"
         "error connection closed mid-message\n",
         ended()},
    };
    for (const auto& r : rows) expect_events(mode::response, r.input, r.events, r.o);
}

// Rows come in pairs around a limit where they can: the largest input that passes and one byte
// more. A limit must also act on a line that has not ended yet, or the buffer could grow without
// bound while the parser waits for the line end.
TEST(http_parser, limits) {
    const std::string post = "POST / HTTP/1.1\r\n" + host;
    // HTTP/1.0 needs no Host, so the header block can be small enough to count by hand.
    const std::string get10 = "GET / HTTP/1.0\r\n";
    const std::string te = "Transfer-Encoding: chunked\r\n\r\n";
    struct row {
        mode kind;
        std::string input, events;
        options o = {};
    };
    options small_head;
    // The CR LF of a field line counts, the closing blank line does not. "A: 12345" is 8 bytes
    // plus 2, exactly 10, and passes; "A: 123456" makes 11 and fails.
    small_head.limits.max_header_bytes = 10;
    // The start line may have 8192 bytes: that many without a line end just wait, and one more
    // fails. The size limit on the header block is applied as lines arrive, so it is reported even
    // where Host is absent too. Chunks are added up before their data is read: 6 + 4 reaches the
    // body limit of 10 and passes, while 6 + 5 fails at the second size line. In the last row a
    // streamed body of 20 passes a limit of 10.
    const row rows[] = {
        {mode::request, std::string(8192, 'G'), ""},
        {mode::request, std::string(8193, 'G'), "error start line exceeds max_start_line\n"},
        {mode::request, std::string(8193, 'G') + "\n", "error start line exceeds max_start_line\n"},
        {mode::request, "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n", "error start line exceeds max_start_line\n"},
        {mode::request, get10 + "A: 12345\r\n\r\n", "headers GET / HTTP/1.0 | a: 12345\nmessage GET / HTTP/1.0 | a: 12345\n",
         small_head},
        {mode::request, get10 + "A: 123456\r\n\r\n", "error header block exceeds max_header_bytes\n", small_head},
        {mode::request, get + "A: 1\r\nB: 2\r\nC: 3\r\n", "error header block exceeds max_header_bytes\n", small_head},
        {mode::request, get + "A: 12345678901", "error header block exceeds max_header_bytes\n", small_head},
        {mode::request, post + "Content-Length: 10\r\n\r\n0123456789",
         "headers POST / HTTP/1.1 | content-length: 10 | host: h\n"
         "message POST / HTTP/1.1 | content-length: 10 | host: h | body 0123456789\n",
         body_limit(10)},
        {mode::request, post + "Content-Length: 11\r\n\r\n",
         "headers POST / HTTP/1.1 | content-length: 11 | host: h\nerror Content-Length exceeds max_body_bytes\n", body_limit(10)},
        {mode::request, post + te + "6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n",
         "headers POST / HTTP/1.1 | host: h | transfer-encoding: chunked\n"
         "message POST / HTTP/1.1 | content-length: 10 | host: h | body 0123456789\n",
         body_limit(10)},
        {mode::request, post + te + "6\r\n012345\r\n5\r\n",
         "headers POST / HTTP/1.1 | host: h | transfer-encoding: chunked\nerror chunked body exceeds max_body_bytes\n",
         body_limit(10)},
        {mode::response, ok + "\r\n0123456789", "headers HTTP/1.1 200 OK\nerror response body exceeds max_body_bytes\n",
         body_limit(9)},
        {mode::response, ok + "Content-Length: 20\r\n\r\n", "headers HTTP/1.1 200 OK | content-length: 20\n", body_limit(10, true)},
    };
    for (const auto& r : rows) expect_events(r.kind, r.input, r.events, r.o);
}

// Numbers past 64 bits fail instead of wrapping to a small value that frames the body
// wrongly (a smuggled request, or a body cut short).
TEST(http_parser, numbers_that_do_not_fit_fail) {
    struct row {
        mode kind;
        std::string framing, events;
        options o = {};
    };
    // Closes the head and sends one body byte. If 18446744073709551617, which is 2^64 + 1, wrapped
    // to 1, that "x" would look like a complete body.
    auto length = [](const std::string& n) { return "Content-Length: " + n + "\r\n\r\nx"; };
    // Sends five bytes of data, so that 10000000000000005 in hex, which is 2^64 + 5, would seem to
    // fit exactly if it wrapped to 5.
    auto chunk = [](const std::string& n) { return "Transfer-Encoding: chunked\r\n\r\n" + n + "\r\nabcde\r\n"; };
    const std::string te_headers = "headers HTTP/1.1 200 OK | transfer-encoding: chunked\n";
    // 2^64 - 1 still fits, so a streamed body goes on; with that chunk size even the CR LF after
    // "abcde" is body data. The digits of a chunk size are limited to 16 whatever their value: 5
    // with 15 leading zeros passes, with 16 it fails. A length that does not fit is reported as
    // too large when streaming, but as exceeding max_body_bytes when the body is collected.
    const row rows[] = {
        {mode::response, length("18446744073709551615"),
         "headers HTTP/1.1 200 OK | content-length: 18446744073709551615\nbody x\n", streamed()},
        {mode::response, length("18446744073709551616"),
         "headers HTTP/1.1 200 OK | content-length: 18446744073709551616\nerror Content-Length too large\n", streamed()},
        {mode::response, length("18446744073709551617"),
         "headers HTTP/1.1 200 OK | content-length: 18446744073709551617\nerror Content-Length too large\n", streamed()},
        {mode::response, length("18446744073709551617"),
         "headers HTTP/1.1 200 OK | content-length: 18446744073709551617\nerror Content-Length exceeds max_body_bytes\n"},
        {mode::request, length("18446744073709551617"),
         "headers GET / HTTP/1.1 | content-length: 18446744073709551617 | host: h\nerror Content-Length exceeds max_body_bytes\n"},
        {mode::response, chunk("ffffffffffffffff"), te_headers + "body abcde\r\n\n", streamed()},
        {mode::response, chunk("10000000000000005"), te_headers + "error invalid chunk size\n", streamed()},
        {mode::response, chunk("00000000000000005"), te_headers + "error invalid chunk size\n", streamed()},
        {mode::response, chunk("0000000000000005"), te_headers + "body abcde\n", streamed()},
        {mode::response, chunk("ffffffffffffffff"), te_headers + "error chunked body exceeds max_body_bytes\n"},
    };
    for (const auto& r : rows) {
        // The framing begins with a field line, so only the start line goes before it, plus the
        // Host that an HTTP/1.1 request must have.
        std::string head = r.kind == mode::request ? get + host : ok;
        expect_events(r.kind, head + r.framing, r.events, r.o);
    }
}

// Streams the body, so data from chunks before an error shows as a body event ahead of the error,
// which tells how far the parser got.
TEST(http_parser, chunked_framing_is_bounded_and_exact) {
    const std::string head = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string headers = "headers HTTP/1.1 200 OK | transfer-encoding: chunked\n";
    options small = streamed();
    // Small, but large enough for the head used here: "HTTP/1.1 200 OK" has 15 bytes, and the
    // Transfer-Encoding line has 28 with its CR LF. Lower values would fail in the head, before
    // any chunk is read.
    small.limits.max_start_line = 16;
    small.limits.max_header_bytes = 32;
    struct row {
        std::string body, events;
    };
    // A size line is counted without its line end: "3;" and 14 letters make 16 and pass, 15
    // letters fail. Trailer lines count with theirs, and apart from the header block: "A: " with
    // 27 digits and CR LF is 32 and passes, with 28 digits it fails. Three short trailer lines of
    // 15, 15 and 6 bytes fail by their sum, 36. The data must be followed by a line end at once,
    // so "abcXYZ" under a size of 3 fails after "abc" has been delivered.
    const row rows[] = {
        {"3;abcdefghijklmn\r\nabc\r\n0\r\n\r\n", headers + "body abc\nmessage HTTP/1.1 200 OK | transfer-encoding: chunked\n"},
        {"3;abcdefghijklmno\r\nabc\r\n", headers + "error chunk size line exceeds max_start_line\n"},
        {"3;abcdefghijklmnopq", headers + "error chunk size line exceeds max_start_line\n"},
        {"3\r\nabcXYZ\r\n0\r\n\r\n", headers + "body abc\nerror invalid chunk size\n"},
        {"3\r\nabc\rX", headers + "body abc\nerror invalid chunk size\n"},
        {"3\r\nabc\n0\r\nA: 123456789012345678901234567\r\n\r\n",
         headers + "body abc\nmessage HTTP/1.1 200 OK | a: 123456789012345678901234567 | transfer-encoding: chunked\n"},
        {"3\r\nabc\n0\r\nA: 1234567890123456789012345678\r\n\r\n",
         headers + "body abc\nerror trailer section exceeds max_header_bytes\n"},
        {"3\r\nabc\n0\r\nA: 1234567890\r\nB: 1234567890\r\nC: 1\r\n",
         headers + "body abc\nerror trailer section exceeds max_header_bytes\n"},
        {"3\r\nabc\n0\r\nA: 1234567890123456789012345678901234567890",
         headers + "body abc\nerror trailer section exceeds max_header_bytes\n"},
        {"3\r\nabc\n0\r\nnot a field\r\n\r\n", headers + "body abc\nerror header line has no name\n"},
        {"3\r\nabc\n0\r\n: x\r\n\r\n", headers + "body abc\nerror header line has no name\n"},
        {"3\r\nabc\n0\r\nA b: x\r\n\r\n", headers + "body abc\nerror invalid header field name\n"},
        {"3\r\nabc\n0\r\n A: x\r\n\r\n", headers + "body abc\nerror invalid header field name\n"},
        {"3\r\nabc\n0\r\nA: \x01\r\n\r\n", headers + "body abc\nerror control character in header field value\n"},
        {"3\r\nabc\n0\r\nA: \r\r\n\r\n", headers + "body abc\nerror bare CR in header line\n"},
        {"3;a=\rb\r\nabc\r\n0\r\n\r\n", headers + "error bare CR in chunk size line\n"},
        {"3\r\nabc\r\n0;\r\r\n\r\n", headers + "body abc\nerror bare CR in chunk size line\n"},
        {"\r\n", headers + "error missing chunk size\n"},
        {";x\r\n", headers + "error missing chunk size\n"},
        {"g\r\n", headers + "error invalid chunk size\n"},
        {"+3\r\n", headers + "error invalid chunk size\n"},
        {"3\r\r\n", headers + "error bare CR in chunk size line\n"},
    };
    for (const auto& r : rows) expect_events(mode::response, head + r.body, r.events, small);
}

TEST(http_parser, endless_chunk_extension_fails_with_little_buffered) {
    http_parser_log log(mode::response);
    log.parser.stream_body = true;
    log.feed(ok + "Transfer-Encoding: chunked\r\n\r\n5;");
    const std::string piece(1024, 'x');
    std::size_t fed = 0;
    std::size_t most_buffered = 0;
    // The cap of 256 MiB ends the loop even if the parser never fails; the checks below then
    // report it instead of the test hanging.
    while (!log.parser.failed() && fed < (std::size_t{256} << 20)) {
        log.feed(piece);
        fed += piece.size();
        // Measured after each feed, because the buffer is emptied on failure and its size at the
        // end would say nothing about the peak.
        most_buffered = std::max(most_buffered, log.parser.buffered().size());
    }
    // "5;" and eight pieces make 8194 bytes, over the 8192 allowed for a size line, so the failure
    // is due after 8 KiB. The bound of 16 KiB leaves room without letting real growth pass.
    EXPECT_LT(fed, std::size_t{16} << 10);
    EXPECT_LT(most_buffered, std::size_t{16} << 10);
    EXPECT_EQ(log.events.back(), "error chunk size line exceeds max_start_line");
    EXPECT_EQ(log.parser.buffered().size(), 0u);

    // The same in one large piece: nothing of it is kept.
    http_parser_log at_once(mode::response);
    at_once.parser.stream_body = true;
    // A single feed of 1 MiB has to hit the same limit, so the check cannot rely on the line
    // arriving in several feeds.
    at_once.feed(ok + "Transfer-Encoding: chunked\r\n\r\n5;" + std::string(std::size_t{1} << 20, 'x'));
    EXPECT_EQ(at_once.events.back(), "error chunk size line exceeds max_start_line");
}

// Only the chunked coding alone is understood; a message framed two ways, or an HTTP/1.0
// message with a transfer coding, is refused so that no proxy in between can read it otherwise.
TEST(http_parser, transfer_codings) {
    struct row {
        std::string fields;
        std::string request;   // the last event in request mode
        std::string response;  // and in response mode
    };
    // Starts with the blank line that ends the head, since each row's fields bring their own line
    // ends. One chunk holds "ok", hence the content-length of 2 in the messages.
    const std::string body = "\r\n2\r\nok\r\n0\r\n\r\n";
    // The coding's name is compared without regard to case or surrounding blanks. Two separate
    // chunked lines fail just like "chunked, chunked", and an empty value fails too instead of
    // counting as no coding. With a Content-Length beside it the message is refused in either
    // order of the two fields.
    const row rows[] = {
        {"Transfer-Encoding: chunked\r\n", "message POST / HTTP/1.1 | content-length: 2 | host: h | body ok",
         "message HTTP/1.1 200 OK | content-length: 2 | body ok"},
        {"Transfer-Encoding:  Chunked \r\n", "message POST / HTTP/1.1 | content-length: 2 | host: h | body ok",
         "message HTTP/1.1 200 OK | content-length: 2 | body ok"},
        {"Transfer-Encoding: gzip, chunked\r\n", "error unsupported Transfer-Encoding", "error unsupported Transfer-Encoding"},
        {"Transfer-Encoding: chunked, gzip\r\n", "error unsupported Transfer-Encoding", "error unsupported Transfer-Encoding"},
        {"Transfer-Encoding: chunked, chunked\r\n", "error unsupported Transfer-Encoding", "error unsupported Transfer-Encoding"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "error unsupported Transfer-Encoding",
         "error unsupported Transfer-Encoding"},
        {"Transfer-Encoding: gzip\r\n", "error unsupported Transfer-Encoding", "error unsupported Transfer-Encoding"},
        {"Transfer-Encoding: identity\r\n", "error unsupported Transfer-Encoding", "error unsupported Transfer-Encoding"},
        {"Transfer-Encoding:\r\n", "error unsupported Transfer-Encoding", "error unsupported Transfer-Encoding"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", "error Transfer-Encoding and Content-Length together",
         "error Transfer-Encoding and Content-Length together"},
        {"Content-Length: 100\r\nTransfer-Encoding: chunked\r\n", "error Transfer-Encoding and Content-Length together",
         "error Transfer-Encoding and Content-Length together"},
    };
    for (const auto& r : rows) {
        auto request = parse(mode::request, "POST / HTTP/1.1\r\nHost: h\r\n" + r.fields + body, {}, {});
        auto response = parse(mode::response, ok + r.fields + body, {}, {});
        // Only the end of the text is compared, as the headers event before it repeats the row's
        // fields. Every event ends in a line feed, so adding one here makes the match cover the
        // last event up to its end.
        EXPECT_TRUE(request.ends_with(r.request + "\n")) << r.fields << request;
        EXPECT_TRUE(response.ends_with(r.response + "\n")) << r.fields << response;
    }
    // The coding is the plain "chunked" accepted above, so the version alone is the reason for the
    // refusal.
    auto old = parse(mode::request, "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n" + body, {}, {});
    EXPECT_TRUE(old.ends_with("error Transfer-Encoding in an HTTP/1.0 request\n")) << old;
    auto old_answer = parse(mode::response, "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n" + body, {}, {});
    EXPECT_TRUE(old_answer.ends_with("error Transfer-Encoding in an HTTP/1.0 response\n")) << old_answer;
    // The version is the answer's own: an HTTP/1.1 answer after an HTTP/1.0 one on the same
    // connection is read by its own framing.
    auto after_old = parse(mode::response, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok" + ok +
                                               "Transfer-Encoding: chunked\r\n" + body, {}, {});
    // The "ok" after the first answer's head is its body of two bytes; the constant ok that
    // follows is the second status line. The content-length of 2 at the end is the decoded size of
    // the second answer's chunk.
    EXPECT_TRUE(after_old.ends_with("message HTTP/1.1 200 OK | content-length: 2 | body ok\n")) << after_old;
}

// While paused the parser only stores what it is fed, so a bound is needed for a peer that keeps
// sending.
TEST(http_parser, paused_parser_buffers_up_to_the_pipelining_guard) {
    http_parser_log log(mode::request);
    log.pause_after_message = true;
    log.feed(get + host + "\r\n");
    // Without the pause the bytes below would be parsed as a start line and fail for another
    // reason.
    ASSERT_TRUE(log.paused);
    // 73728 * 32 = 2359296 bytes. Exactly this many may wait; the next byte fails.
    const std::size_t guard = (8192 + 65536) * 32;
    log.feed(std::string(guard - 1, 'x'));
    log.feed("x");
    EXPECT_FALSE(log.parser.failed());
    // The size equals the bytes fed since the pause, so nothing of the finished first request is
    // still held.
    EXPECT_EQ(log.parser.buffered().size(), guard);
    log.feed("x");
    EXPECT_EQ(log.events.back(), "error too many pipelined requests buffered");
    EXPECT_EQ(log.parser.buffered().size(), 0u);
    // A failure is final: neither a well-formed request nor resuming adds an event, and the error
    // stays the last one.
    log.feed(get + host + "\r\n");
    log.drain();
    EXPECT_EQ(log.events.back(), "error too many pipelined requests buffered");
}

TEST(http_parser, pause_holds_pipelined_requests_until_resumed) {
    http_parser_log log(mode::request);
    log.pause_after_message = true;
    std::string many;
    // At most 30 bytes each, so the thousand requests stay far below the guard on what may be
    // buffered while paused.
    for (int i = 0; i < 1000; ++i) many += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    log.feed(many);
    // The end arrives while 999 requests still wait. It must neither discard them nor be reported
    // as a message cut off.
    log.parser.end_of_input();
    // Headers and message of the first request: the pause takes effect within the feed, although
    // all the others are already there.
    EXPECT_EQ(log.events.size(), 2u);
    log.drain();
    // Two events for each of the 1000 requests. The log still pauses after every message, so
    // drain() has to carry on past each pause.
    ASSERT_EQ(log.events.size(), 2000u);
    EXPECT_EQ(log.events.back(), "message GET /999 HTTP/1.1 | host: h");
    EXPECT_EQ(log.parser.buffered().size(), 0u);
    EXPECT_FALSE(log.parser.failed());
}

TEST(http_parser, end_of_input_while_paused_is_seen_after_resume) {
    http_parser_log log(mode::response);
    log.pause_after_message = true;
    // The second answer has neither a length nor a coding, so only the end of input can complete
    // it. That end comes during the pause and has to be remembered until the answer has been read.
    log.feed(ok + "Content-Length: 0\r\n\r\n" + ok + "\r\nrest");
    log.parser.end_of_input();
    EXPECT_EQ(log.events.size(), 2u);
    log.drain();
    // Had the end been forgotten, the last event would be the second answer's headers, with "rest"
    // waiting for more.
    EXPECT_EQ(log.events.back(), "message HTTP/1.1 200 OK | content-length: 4 | body rest");
}
