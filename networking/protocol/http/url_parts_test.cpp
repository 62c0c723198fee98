#include "networking/protocol/http/url_parts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/url_cases.hpp"

using ze::networking::protocol::http::detail::find_userinfo;
using ze::networking::protocol::http::detail::is_authority;
using ze::networking::protocol::http::detail::parse_url;
using ze::networking::protocol::http::detail::without_userinfo;

TEST(http_parse_url, splits_or_refuses_each_address) {
    for (const auto& c : ze::test::url_cases()) {
        auto u = parse_url(c.text);
        EXPECT_EQ(u.ok, c.ok) << c.text;
        auto userinfo = find_userinfo(c.text);
        EXPECT_EQ(userinfo ? c.text.substr(userinfo->begin, userinfo->end - userinfo->begin) : "", c.userinfo) << c.text;
        if (!c.ok) {
            EXPECT_EQ(u.target, "") << c.text;
            EXPECT_FALSE(u.error.empty()) << c.text;
            EXPECT_EQ(u.error.find(c.text), std::string::npos) << c.text;
            continue;
        }
        EXPECT_EQ(u.scheme, c.scheme) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.authority, c.authority) << c.text;
        EXPECT_EQ(u.target, c.target) << c.text;
        EXPECT_EQ(u.host.find('@'), std::string::npos) << c.text;
    }
}

TEST(http_parse_url, refuses_control_characters_and_spaces) {
    const std::string refused[] = {
        // A URL from a record, a lock file or a redirect must not carry a line into a request.
        "http://h/a\r\nX-Injected: 1",
        "http://h/a b",
        "http://h/a\tb",
        std::string("http://h/a\0b", 12),
        std::string("\0\0://x", 6),
        "http://h/a\x7f",
        "http://h\n/",
        " http://h/",
    };
    for (const auto& text : refused) {
        auto u = parse_url(text);
        EXPECT_FALSE(u.ok) << text;
        EXPECT_EQ(u.target, "") << text;
    }
}

// How every message shows an address: without what may be a password, whatever the scheme.
TEST(http_without_userinfo, drops_the_user_information_of_any_address) {
    const std::pair<std::string, std::string> rows[] = {
        {"https://x-access-token:SECRET@github.example/o/r.git", "https://github.example/o/r.git"},
        {"http://us%40er:p%40ss@127.0.0.1:7878", "http://127.0.0.1:7878"},
        {"https://a:b@c@host/p?q=@#@", "https://host/p?q=@#@"},
        {"ssh://git:pw@host/r", "ssh://host/r"},
        {"ssh://git@host/r", "ssh://host/r"},
        {"https://@h", "https://h"},
        {"https://host/path@x", "https://host/path@x"},
        {"http://127.0.0.1:7878", "http://127.0.0.1:7878"},
        {"", ""},
        {"http://alice:S3c[ret@host:81/p", "http://host:81/p"},
        // Text that is no address is never shown as one: a reserved character in the
        // password ends the authority early, a scheme is mistyped, a port is empty, a zone
        // ID or a host character outside a registered name makes readers disagree on the
        // host.
        {"http://alice:S3cretPW#@host", "http://\u2026"},
        {"http://alice:S3cretPW/x@host", "http://\u2026"},
        {"http://alice:S3cretPW?x@host", "http://\u2026"},
        {"http://alice:S3cretPW/x@host/h.git", "http://\u2026"},
        {"http://127.0.0.1:/@127.0.0.1:41375", "http://\u2026"},
        {"HTTPS://localhost:/@index.example", "HTTPS://\u2026"},
        {"http://[::ffff:127.0.0.1%0]:41375/@127.0.0.1:41375", "http://\u2026"},
        {"http://127.0.0.1:/x", "http://127.0.0.1:/x"},
        {"https:///user:S3cretPW@h/p", "https://\u2026"},
        {"ht/tp://alice:S3cretPW@host", "\u2026"},
        {"http@://alice:S3cretPW@host", "\u2026"},
        {" http://user:S3cretPW@h/", "\u2026"},
        {"TOKEN@host/r?u=http://x", "\u2026"},
        {"http:/alice@/bob:S3cretPW@host", "\u2026"},
        {"user:S3cretPW@127.0.0.1:1", "\u2026"},
        {"http:user:S3cretPW@h", "\u2026"},
        {"git@host:o/r.git", "\u2026"},
        {"/srv/r.git", "/srv/r.git"},
        {"//", "//"},
    };
    for (const auto& [address, shown] : rows) EXPECT_EQ(without_userinfo(address), shown) << address;
    // Shown, an address names what it connects to; what is refused stays refused.
    for (const auto& c : ze::test::url_cases()) {
        const std::string shown = without_userinfo(c.text);
        EXPECT_FALSE(find_userinfo(shown)) << c.text;
        const auto again = parse_url(shown);
        EXPECT_EQ(again.ok && !again.scheme.empty(), c.ok && !c.scheme.empty()) << c.text;
        if (c.ok && !c.scheme.empty()) {
            EXPECT_EQ(again.host, c.host) << c.text;
            EXPECT_EQ(again.port, c.port) << c.text;
            EXPECT_EQ(again.target, c.target) << c.text;
        }
    }
}

// A Host field or CONNECT target: host and port, nothing that ends or breaks the text.
TEST(http_is_authority, refuses_controls_and_what_is_no_host) {
    const std::pair<std::string, bool> rows[] = {
        {"h", true},
        {"127.0.0.1:8080", true},
        {"[::1]:443", true},
        {"[v1.x]", true},
        {std::string("[::1\0 evil\r\nX: y]", 17), false},
        {std::string("[::1\0]", 6), false},
        {std::string("h\0", 2), false},
        {"[::1]\r", false},
        {"h\t", false},
        {"h\x7f", false},
        {"[::1 ]", false},
        {"a b", false},
        {"u@h", false},
        {"h:0", false},
        {"h:65536", false},
        {"[::1", false},
        {"", false},
    };
    for (const auto& [text, accepted] : rows) EXPECT_EQ(is_authority(text, false), accepted) << text;
    EXPECT_FALSE(is_authority("h", true));
    EXPECT_TRUE(is_authority("h:1", true));
}
