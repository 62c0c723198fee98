/*
 * Checks how a message stores its start line, fields and body, and what it writes from them. Most
 * cases build a message through the setters, then compare the complete wire text, so that a change
 * in field order, spacing or framing shows up as well. Entries the setters can't make, such as
 * aliases, odd start lines and values that aren't text, are put in directly with property_set.
 * Tables of rows cover start line parsing, body handling and name spelling.
 */
#include "networking/protocol/http/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http = ze::networking::protocol::http;

namespace {

// Turns the bytes into a string by pointer and size, so a NUL in the output would be compared too
// instead of ending the text.
std::string wire(const http::message& m) {
    auto bytes = m.serialize();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Stores the line as it stands, without set_request_line or set_status_line, so that malformed
// lines can be tested.
http::message with_start_line(const std::string& line) {
    http::message m;
    m.property_set(http::message::start_line_key, line);
    return m;
}

}  // namespace

TEST(http_message, repeated_fields_join_with_a_comma_and_set_cookie_keeps_its_lines) {
    http::message m;
    m.set_request_line("GET", "/", "HTTP/1.1");
    m.append_field("Accept", "a");
    m.append_field("accept", "b");
    m.append_field("Set-Cookie", "x=1");
    m.append_field("set-cookie", "y=2");
    EXPECT_EQ(m.field("ACCEPT"), "a,b");
    // Reading joins the cookies with a comma, while the wire text below still has one line for
    // each.
    EXPECT_EQ(m.field("set-cookie"), "x=1,y=2");
    EXPECT_EQ(wire(m), "GET / HTTP/1.1\r\nAccept: a,b\r\nSet-Cookie: x=1\r\nSet-Cookie: y=2\r\n\r\n");
}

TEST(http_message, start_lines) {
    http::message m;
    m.set_status_line(299, "", "HTTP/1.1");
    // 299 has no standard phrase, so the line keeps the space after the code and ends there.
    EXPECT_EQ(m.start_line(), "HTTP/1.1 299 ");
    EXPECT_EQ(http::message::response(404).start_line(), "HTTP/1.1 404 Not Found");
    // "X-A" and "x-a" lower to the same key, so the second value replaces the first.
    auto r = http::message::response(200, {{"X-A", "1"}, {"x-a", "2"}, {"Server", "s"}});
    EXPECT_EQ(r.field("x-a"), "2");
    EXPECT_EQ(r.field("server"), "s");
    // The alias is read before the key.
    m.property_set(http::message::start_line_alias, std::string("HTTP/1.0 301 Moved"));
    EXPECT_EQ(m.start_line(), "HTTP/1.0 301 Moved");
    EXPECT_EQ(m.status_code(), 301);
}

TEST(http_message, split_start_line_and_status_code) {
    struct row {
        std::string line;
        std::vector<std::string> parts;
        int code;
    };
    // A code of 0 stands for several cases here: a request line, a part that isn't all digits, an
    // empty part left by a double space, and a number above INT_MAX. 4294967496 is 2^32 + 200, so
    // a 32-bit value that wrapped would pass for 200.
    const row rows[] = {
        {"GET / HTTP/1.1", {"GET", "/", "HTTP/1.1"}, 0},
        {"HTTP/1.1 2x0 OK", {"HTTP/1.1", "2x0", "OK"}, 0},
        {"HTTP/1.1 200", {"HTTP/1.1", "200"}, 200},
        {"HTTP/1.0 301 Moved Permanently", {"HTTP/1.0", "301", "Moved Permanently"}, 301},
        {"", {""}, 0},
        {"word ", {"word", ""}, 0},
        {"a  b", {"a", "", "b"}, 0},
        {"HTTP/1.1  200", {"HTTP/1.1", "", "200"}, 0},
        // Codes that do not fit an int are no codes, rather than wrapped values.
        {"HTTP/1.1 2147483647 X", {"HTTP/1.1", "2147483647", "X"}, 2147483647},
        {"HTTP/1.1 2147483648 X", {"HTTP/1.1", "2147483648", "X"}, 0},
        {"HTTP/1.1 4294967496 X", {"HTTP/1.1", "4294967496", "X"}, 0},
        {"HTTP/1.1 18446744073709551816", {"HTTP/1.1", "18446744073709551816"}, 0},
    };
    for (const auto& r : rows) {
        auto m = with_start_line(r.line);
        // The line is added to the failure text to show which row broke.
        EXPECT_EQ(m.split_start_line(), r.parts) << r.line;
        EXPECT_EQ(m.status_code(), r.code) << r.line;
    }
}

TEST(http_message, content_length_is_added_only_where_a_body_was_set) {
    http::message request;
    request.set_request_line("GET", "/", "HTTP/1.1");
    request.set_field("Host", "h");
    EXPECT_EQ(wire(request), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // An empty body on a request adds no length, unlike on the answer below.
    request.set_body("");
    EXPECT_EQ(wire(request), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");

    auto empty = http::message::response(200);
    EXPECT_EQ(wire(empty), "HTTP/1.1 200 OK\r\n\r\n");
    // Storing empty text is what makes the difference: without a body entry the answer had no
    // length, with one it states 0.
    empty.set_body("");
    EXPECT_EQ(wire(empty), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

    // Answers that never have a body get neither a made-up length nor the body set on them;
    // the length a 304 was given (that of the resource) stays.
    for (int code : {100, 204, 304}) {
        auto bodiless = http::message::response(code);
        bodiless.set_body("x");
        EXPECT_EQ(wire(bodiless), "HTTP/1.1 " + std::to_string(code) + " " + http::detail::reason_phrase(code) +
                                      "\r\n\r\n");
    }
    auto not_modified = http::message::response(304, {{"content-length", "10"}});
    // The ten bytes match the given length, yet only the head is written: a 304 never carries its
    // body.
    not_modified.set_body("0123456789");
    EXPECT_EQ(wire(not_modified), "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n");

    auto coded = http::message::response(200, {{"transfer-encoding", "chunked"}});
    // The body is given already in chunked form. It is written unchanged, line ends included, and
    // the coding field keeps a Content-Length from being added.
    coded.set_body("2\r\nok\r\n0\r\n\r\n");
    EXPECT_EQ(wire(coded), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");

    http::message post;
    post.set_request_line("POST", "/p", "HTTP/1.1");
    post.set_field("host", "h");
    post.set_field("content-type", "text/plain");
    post.set_field("accept", "*/*");
    post.set_body("hello");
    // The fields were set as host, content-type, accept but are expected in key order. The
    // computed length is no stored field and so comes after them.
    EXPECT_EQ(wire(post),
              "POST /p HTTP/1.1\r\nAccept: */*\r\nContent-Type: text/plain\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    // Once stored, the length takes its place in key order and no second one is added at the end.
    post.set_field("Content-Length", "5");
    EXPECT_EQ(wire(post),
              "POST /p HTTP/1.1\r\nAccept: */*\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nHost: h\r\n\r\nhello");
}

TEST(http_message, serialize_writes_no_line_break_or_nul_from_a_value) {
    http::message m;
    // CR and LF each become one space, which is why two spaces follow "/a" in the expected text.
    m.set_request_line("GET", "/a\r\nX-Injected: 1", "HTTP/1.1");
    m.set_field("Host", "h\r\nX-Injected: 2");
    // The explicit size 3 is needed: built from the literal alone, the string would stop at the
    // NUL.
    m.set_field("X-Na\nme", std::string("v\0x", 3));
    // Together with the next cookie this stores "a=1\r\nb=2". Splitting at the newline comes
    // first, so the CR stays with the first cookie and turns into a trailing space.
    m.append_field("Set-Cookie", "a=1\r");
    m.append_field("Set-Cookie", "b=2");
    EXPECT_EQ(wire(m),
              "GET /a  X-Injected: 1 HTTP/1.1\r\nHost: h  X-Injected: 2\r\nSet-Cookie: a=1 \r\nSet-Cookie: b=2\r\n"
              "X-Na me: v x\r\n\r\n");
    // A stored value that ends in a newline still gives its empty last line.
    http::message cookies;
    cookies.set_status_line(200, "", "HTTP/1.1");
    cookies.set_field("set-cookie", "a=1\n");
    EXPECT_EQ(wire(cookies), "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: \r\n\r\n");
}

TEST(http_message, fields_of_other_kinds_and_removal) {
    auto m = http::message::response(200, {{"a", "1"}, {"b", "2"}});
    m.set_body("x");
    // A number is present for has_field but has no text, so field returns nothing and the wire
    // form leaves it out.
    m.property_set("c", ze::core::containers::variant(3L));
    EXPECT_FALSE(m.field("c"));
    EXPECT_TRUE(m.has_field("C"));
    EXPECT_EQ(wire(m), "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nContent-Length: 1\r\n\r\nx");

    // Removing an absent name returns before the rebuild, so the number under "c" is still there.
    m.remove_field("nothing");
    EXPECT_TRUE(m.has_field("c"));
    m.remove_field("A");
    EXPECT_FALSE(m.has_field("a"));
    EXPECT_FALSE(m.has_field("c"));  // only text entries survive a rebuild
    EXPECT_EQ(m.field("b"), "2");
    EXPECT_EQ(m.body(), "x");
    EXPECT_EQ(m.start_line(), "HTTP/1.1 200 OK");

    http::message copy;
    copy = m;
    // m is read again below on purpose: after the move it must no longer hold its fields, while
    // the copy made earlier keeps its own.
    http::message moved(std::move(m));
    EXPECT_EQ(copy.field("b"), "2");
    EXPECT_EQ(moved.body(), "x");
    EXPECT_FALSE(m.has_field("b"));
}

TEST(http_message, the_head_and_the_body_are_read_and_taken_without_the_wire_form) {
    struct row {
        http::message m;
        std::string head;
        std::string body;  // what follows the head on the wire
    };
    auto with_alias = http::message::response(200);
    with_alias.set_body("stored");
    // The alias hides the stored body, so the expected length is 7 for "aliased", not 6 for
    // "stored".
    with_alias.property_set(http::message::body_alias, std::string("aliased"));
    auto bodiless = http::message::response(204);
    bodiless.set_body("dropped");
    auto empty = http::message::response(200);
    empty.set_body("");
    http::message request;
    request.set_request_line("PUT", "/f", "HTTP/1.1");
    request.set_body(std::string(70000, 'b'));
    std::vector<row> rows;
    rows.push_back({with_alias, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", "aliased"});
    rows.push_back({bodiless, "HTTP/1.1 204 No Content\r\n\r\n", ""});
    rows.push_back({empty, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""});
    rows.push_back({request, "PUT /f HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", std::string(70000, 'b')});
    for (auto& r : rows) {
        EXPECT_EQ(r.m.serialize_head(), r.head);
        EXPECT_EQ(wire(r.m), r.head + r.body) << r.head;
        // Compared with what the message holds, not with the wire: the 204 still has "dropped"
        // stored although its wire form has no body.
        const std::string stored = r.m.body();
        EXPECT_EQ(r.m.body_size(), stored.size()) << r.head;
        EXPECT_TRUE(r.m.with_body([&](std::string_view body) { return body == stored; })) << r.head;
        // For the row with an alias this must remove both entries, or the reads below would find
        // "stored".
        EXPECT_EQ(r.m.take_body(), stored) << r.head;
        // Taken, the body is gone from the message and from its wire form.
        EXPECT_EQ(r.m.body(), "");
        EXPECT_EQ(r.m.body_size(), 0u);
        EXPECT_EQ(r.m.take_body(), "");
    }
    // No "Content-Length: 0" appears, because taking the body removes its entry instead of leaving
    // empty text behind.
    EXPECT_EQ(wire(rows[0].m), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(wire(rows[3].m), "PUT /f HTTP/1.1\r\n\r\n");
}

TEST(http_message, helpers) {
    // Covers the table of special spellings and the general rule. "ETAG" shows that the table
    // matches lower-case names only, and "a--b" that an empty word between hyphens does no harm.
    const std::pair<std::string, std::string> names[] = {
        {"etag", "ETag"},           {"x-xss-protection", "X-XSS-Protection"}, {"content-type", "Content-Type"},
        {"ETAG", "ETAG"},           {"x-a1b", "X-A1b"},                       {"www-authenticate", "WWW-Authenticate"},
        {"te", "TE"},               {"dnt", "DNT"},                           {"content-md5", "Content-MD5"},
        {"x-1a", "X-1a"},           {"a--b", "A--B"},                         {"", ""},
    };
    for (const auto& [name, written] : names) EXPECT_EQ(http::detail::canonical_header_name(name), written) << name;
    EXPECT_EQ(http::detail::reason_phrase(431), "Request Header Fields Too Large");
    EXPECT_EQ(http::detail::reason_phrase(299), "");
    EXPECT_EQ(http::detail::to_lower("Content-TYPE"), "content-type");
    // The blank between the letters stays; only the outer ones go.
    EXPECT_EQ(http::detail::trim_ows(" \t a b\t "), "a b");
    EXPECT_EQ(http::detail::trim_ows(" \t "), "");
}
