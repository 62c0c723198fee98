#include "networking/protocol/http/url_parts.hpp"

#include <gtest/gtest.h>

#include <string>

using ze::networking::protocol::http::detail::parse_url;

TEST(http_parse_url, accepted_addresses) {
    struct row {
        std::string text;
        std::string scheme, host;
        int port;
        std::string authority, target;
    };
    const row rows[] = {
        {"https://user:pw@h:8443/a/b?q=1#top", "https", "h", 8443, "h:8443", "/a/b?q=1"},
        {"HTTP://[::1]/x", "http", "::1", 80, "[::1]", "/x"},
        {"http://[::1]:8080", "http", "::1", 8080, "[::1]:8080", "/"},
        {"http://[::1]x/y", "http", "::1", 80, "[::1]x", "/y"},
        {"http://h:/p", "http", "h", 80, "h:", "/p"},
        {"http://h?x=1", "http", "h", 80, "h", "/?x=1"},
        {"http://h#f", "http", "h", 80, "h", "/"},
        {"https://h", "https", "h", 443, "h", "/"},
        {"http://h:65535", "http", "h", 65535, "h:65535", "/"},
        {"http://h:00080", "http", "h", 80, "h:00080", "/"},
        {"ftp://h", "ftp", "h", 80, "h", "/"},
        {"http://", "http", "", 80, "", "/"},
        {"/only/path", "", "", 0, "", "/only/path"},
        {"abc", "", "", 0, "", "/abc"},
        {"*", "", "", 0, "", "*"},
        {"", "", "", 0, "", "/"},
        {"http://h/%0D%0A", "http", "h", 80, "h", "/%0D%0A"},
        {"http://h/\xc3\xa9", "http", "h", 80, "h", "/\xc3\xa9"},
    };
    for (const auto& r : rows) {
        auto u = parse_url(r.text);
        EXPECT_TRUE(u.ok) << r.text;
        EXPECT_EQ(u.scheme, r.scheme) << r.text;
        EXPECT_EQ(u.host, r.host) << r.text;
        EXPECT_EQ(u.port, r.port) << r.text;
        EXPECT_EQ(u.authority, r.authority) << r.text;
        EXPECT_EQ(u.target, r.target) << r.text;
    }
}

TEST(http_parse_url, refused_addresses) {
    const std::string refused[] = {
        "http://[::1/x",
        "http://h:0/",
        "http://h:8x/",
        "http://h:-1/",
        "http://h:65536/",
        // Ports that wrap to 28480 in 32 or 64 bits.
        "http://h:4294995776/",
        "http://h:18446744073709580096/",
        "http://h:000080/",
        // A URL from a record, a lock file or a redirect must not carry a line into a request.
        "http://h/a\r\nX-Injected: 1",
        "http://h/a b",
        "http://h/a\tb",
        std::string("http://h/a\0b", 12),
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
