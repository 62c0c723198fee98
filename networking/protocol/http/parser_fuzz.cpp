// Any bytes, in either mode, give the same events whether they come at once or cut at random
// points; at most one error, always last and always one of the parser's texts; and never more
// buffered than the limits allow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "networking/protocol/http/url_parts.hpp"
#include "tests/support/http_parser_log.hpp"

namespace http = ze::networking::protocol::http;

namespace {

// The first two bytes of the fuzzer's data choose the settings and the kind of input; the rest is
// used raw or steers a generator of HTTP messages. That input first goes to the URL helpers, whose
// answers are checked for consistency, and then twice through a new parser with equal settings,
// once whole and once in pieces. Each run checks heads, buffer size and errors as it goes and
// returns its event log as text, and the two texts must match. An error text missing from this set
// aborts the run, so a new or reworded parser error has to be entered here too.
const std::set<std::string> known_errors = {
    "bare CR in header line",
    "start line exceeds max_start_line",
    "empty start line",
    "malformed start line",
    "request line needs method, target and version",
    "invalid request method",
    "control character in request target",
    "empty request target",
    "unsupported HTTP version",
    "status code must be three digits",
    "status code out of range",
    "control character in reason phrase",
    "header block exceeds max_header_bytes",
    "obsolete line folding is not supported",
    "header line has no name",
    "invalid header field name",
    "control character in header field value",
    "missing Host field",
    "more than one Host field",
    "unsupported Transfer-Encoding",
    "Transfer-Encoding and Content-Length together",
    "Transfer-Encoding in an HTTP/1.0 request",
    "Transfer-Encoding in an HTTP/1.0 response",
    "conflicting Content-Length values",
    "empty Content-Length",
    "non-numeric Content-Length",
    "Content-Length exceeds max_body_bytes",
    "Content-Length too large",
    "missing chunk size",
    "invalid chunk size",
    "bare CR in chunk size line",
    "chunk size line exceeds max_start_line",
    "chunked body exceeds max_body_bytes",
    "trailer section exceeds max_header_bytes",
    "response body exceeds max_body_bytes",
    "connection closed mid-message",
    "bare LF in header line",
    "bare LF in chunk size line",
    "bare LF after chunk data",
    "invalid chunk extension",
    "invalid Host field",
    "invalid request target",
};

// Messages built from the input's bytes, so that most inputs reach the body and beyond;
// now and then a byte is replaced or a stray piece put in.
class generator {
public:
    generator(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Each round takes at least one byte for its start line, so the loop ends when the data does.
    // The size is tested only between messages, so the last one may carry the text past 2048
    // bytes.
    std::string messages(bool response) {
        static const std::string_view requests[] = {"GET / HTTP/1.1\r\nHost: h", "POST /x?y HTTP/1.1\r\nHost: h",
                                                    "PUT /p HTTP/1.0", "HEAD / HTTP/1.1"};
        static const std::string_view answers[] = {"HTTP/1.1 200 OK", "HTTP/1.0 200 OK", "HTTP/1.1 204 No Content",
                                                   "HTTP/1.1 304 Not Modified", "HTTP/1.1 100 Continue",
                                                   "HTTP/1.1 103 Early Hints", "HTTP/1.1 101 Switching Protocols",
                                                   "HTTP/1.1 404"};
        static const std::string_view fields[] = {"Host: h", "Set-Cookie: a=1", "X-T:  1 ", "Content-Length: 3",
                                                  "Content-Length: 18446744073709551617", "Transfer-Encoding: gzip, chunked",
                                                  "Transfer-Encoding: chunked", "Connection: close", "A:", "Accept: */*"};
        static const std::string_view stray[] = {"\r", "\n", "\r\n", " ", ":", ";", ",", "\t", "0\r\n", "ffffffffffffffff\r\n"};
        std::string out;
        while (size_ > 0 && out.size() < 2048) {
            out += response ? answers[next() % std::size(answers)] : requests[next() % std::size(requests)];
            out += "\r\n";
            for (int n = next() % 4; n > 0; --n) (out += fields[next() % std::size(fields)]) += "\r\n";
            // 1 gives a Content-Length body, 2 a chunked one, 0 and 3 no framing field of their
            // own. The random fields above may add a second, conflicting framing.
            std::uint8_t framing = next() % 4;
            if (framing == 1) {
                std::size_t length = next() % 12;
                out += "Content-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(length, 'b');
            } else if (framing == 2) {
                out += "Transfer-Encoding: chunked\r\n\r\n";
                for (int n = next() % 4; n > 0; --n) {
                    // 1 to 12, so one hex digit is enough (12 is written as "c"), and never 0,
                    // which would end the body early.
                    std::size_t length = next() % 12 + 1;
                    out += "0123456789abcdef"[length];
                    if (next() % 4 == 0) out += ";e=1";
                    // A lone LF is an error in a request but may end a line of an answer, so both
                    // outcomes get exercised.
                    out += next() % 2 ? "\r\n" : "\n";
                    out += std::string(length, 'c') + "\r\n";
                }
                out += "0\r\n";
                if (next() % 4 == 0) out += "X-T: 2\r\n";
                out += "\r\n";
            } else {
                out += "\r\n";
                // Without a framing field an answer's body runs to the end of the connection,
                // while in a request these bytes are read as the start of the next message.
                if (framing == 3) out += "body";
            }
            // A change below takes up to three bytes, so the loop stops when fewer are left.
            if (size_ < 3) break;
            std::uint8_t change = next();
            // The right side of an assignment is evaluated first, so the new value is read before
            // the position. Bytes 5, 65, 10 put "A" at 70 modulo the text's length, which may fall
            // in an earlier message.
            if (change < 16) out[next() * 7 % out.size()] = static_cast<char>(next());
            else if (change < 32) out += stray[next() % std::size(stray)];
        }
        return out;
    }

    std::string raw() const { return std::string(reinterpret_cast<const char*>(data_), size_); }

private:
    // Gives 0 once the data has run out, so a message already begun is still finished, and in the
    // same way on every replay.
    std::uint8_t next() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }

    const std::uint8_t* data_;
    std::size_t size_;
};

struct setup {
    http::parser::mode kind;
    http::parse_limits limits;
    bool stream_body, expect_no_body, pause, end;
};

// Calls abort rather than assert, so the checks also hold in builds that define NDEBUG.
void check(bool condition) {
    if (!condition) std::abort();
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
// controls. Tab is allowed.
bool is_control(char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}

// What the parser promises of every head it hands out: field values without control bytes
// (Set-Cookie joins its values with a newline), a status of 100 to 599 with a clean reason,
// and a request with a target and, in HTTP/1.1, a Host field.
void check_head(const http::message& m, http::parser::mode kind) {
    for (const auto& [key, value] : m) {
        // A body may hold any byte, and the start line is checked in its parts below.
        if (key == http::message::start_line_key || key == http::message::body_key) continue;
        const auto* text = std::get_if<std::string>(&value.base());
        if (!text) continue;
        check(std::none_of(text->begin(), text->end(),
                           [&](char c) { return is_control(c) && !(c == '\n' && key == http::message::set_cookie_key); }));
    }
    const auto parts = m.split_start_line();
    check(parts.size() == 3);
    if (kind == http::parser::mode::response) {
        check(m.status_code() >= 100 && m.status_code() <= 599);
        check(std::none_of(parts[2].begin(), parts[2].end(), is_control));
    } else {
        check(!parts[1].empty());
        check(parts[2] == "HTTP/1.0" || m.has_field("host"));
    }
}

// The cuts must ascend and not exceed the input's size. Cuts 3 and 7 of ten bytes feed 0-3, 3-7
// and 7-10; no cuts feed everything at once.
std::string run(const setup& s, const std::string& input, const std::vector<std::size_t>& cuts) {
    ze::test::http_parser_log log(s.kind, s.limits);
    log.parser.on_headers() += [&s](const http::message& m) { check_head(m, s.kind); };
    log.parser.on_message() += [&s](const http::message& m) { check_head(m, s.kind); };
    log.parser.stream_body = s.stream_body;
    log.parser.expect_no_body = s.expect_no_body;
    log.pause_after_message = s.pause;
    // With limits of 16 and 32 this is 33 bytes. The body limit has no part in it, so body bytes
    // left waiting in the buffer would show up as an excess.
    std::size_t most = std::max(s.limits.max_start_line, s.limits.max_header_bytes) + 1;
    std::size_t from = 0;
    auto feed = [&](std::size_t to) {
        log.feed(std::string_view(input).substr(from, to - from));
        from = to;
        log.drain();
        check(log.parser.buffered().size() <= most);
    };
    for (std::size_t cut : cuts) feed(cut);
    feed(input.size());
    if (s.end) {
        log.parser.end_of_input();
        log.drain();
    }
    for (std::size_t i = 0; i < log.events.size(); ++i) {
        const std::string& e = log.events[i];
        if (!e.starts_with("error ")) continue;
        // Requiring every error to be the last event also rules out a second one.
        check(i + 1 == log.events.size());
        check(known_errors.count(e.substr(6)) == 1);
        check(log.parser.buffered().empty());
    }
    return log.text();
}

}  // namespace

// Bit 0 of the flags picks the mode, bits 1 and 2 the limits, and bits 3 to 7 one switch each.
// 0x4B, for example, is an answer with the second set of limits, stream_body and an end of input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::uint8_t flags = data[0];
    generator make(data + 2, size - 2);
    std::string input = data[1] % 4 == 0 ? make.raw() : make.messages(flags & 1);

    // The URL splitter never accepts a control character or a port outside 1 to 65535; an
    // address with a scheme names a host, without user information, and the authority is
    // that host with at most a port after it.
    auto url = http::detail::parse_url(input);
    if (url.ok) {
        check(std::none_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }));
        check(!url.target.empty());
        // Without a scheme the host, port and authority must all be unset; with one, a port is
        // required even if the address names none.
        check(url.scheme.empty() ? url.port == 0 && url.host.empty() && url.authority.empty()
                                 : url.port != 0 && !url.host.empty());
        check(url.host.find('@') == std::string::npos);
        std::string_view authority = url.authority;
        // The host is kept without its brackets: "[::1]:80" loses "[", then "::1", then "]", and
        // ":80" remains.
        if (authority.starts_with('[')) authority.remove_prefix(1);
        check(authority.starts_with(url.host));
        authority.remove_prefix(url.host.size());
        if (url.authority.starts_with('[')) {
            check(authority.starts_with(']'));
            authority.remove_prefix(1);
        }
        check(authority.empty() || authority[0] == ':');
    }

    // Nor does an authority hold one: a Host field's NUL would end the text another reader sees.
    const auto controlled = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
    if (http::detail::is_authority(input, false) || http::detail::is_authority(input, true)) {
        check(std::none_of(input.begin(), input.end(), controlled));
    }

    setup s{};
    s.kind = flags & 1 ? http::parser::mode::response : http::parser::mode::request;
    // The small limits bring limit errors within reach of short inputs: "GET / HTTP/1.1" has 14
    // bytes, which fits 16 but not 8.
    switch ((flags >> 1) & 3) {
        case 0: s.limits = {}; break;
        case 1: s.limits = {16, 32, 8, 32}; break;
        case 2: s.limits = {64, 128, 64, 32}; break;
        default: s.limits = {8, 8, 1, 32}; break;
    }
    s.stream_body = flags & 8;
    s.expect_no_body = flags & 16;
    s.pause = flags & 32;
    s.end = flags & 64;
    // Comes after the switch so that it overrides any of the sets; generated Content-Length bodies
    // of 0 to 11 bytes fall on both sides of 5.
    if (flags & 128) s.limits.max_body_bytes = 5;
    // While paused, a whole input may be held where its pieces would not be; the guard itself
    // has tests of its own.
    if (s.pause) s.limits.max_pipelined = std::size_t{1} << 20;

    // Seeded from the input alone, so a failing input gets the same cuts when it is replayed.
    std::mt19937 random(data[1] + static_cast<unsigned>(size));
    std::vector<std::size_t> cuts;
    // Starts at 1 and stops before the end, so no piece is empty; a piece averages about eight
    // bytes.
    for (std::size_t i = 1; i < input.size(); ++i)
        if (random() % 8 == 0) cuts.push_back(i);
    std::string whole = run(s, input, {});
    std::string split = run(s, input, cuts);
    check(whole == split);
    return 0;
}
