#pragma once
// Splitting an http:// or https:// address into what a request needs: the host and port to
// connect to, the authority for the Host field and the target for the request line.
#include <cstdint>
#include <string>
#include <string_view>

namespace ze::networking::protocol::http::detail {

struct url_parts {
    bool ok = false;        // the text was accepted; the other fields mean nothing otherwise
    std::string scheme;     // lower case, without "://"; empty when the text has none
    std::string host;       // as written, without the brackets of an IPv6 literal
    std::uint16_t port = 0; // the explicit port, else 443 for https and 80 for other schemes; 0 without a scheme
    std::string authority;  // host and optional port as written, without user information
    std::string target;     // path and query, never empty, without the fragment
};

// Refuses control characters and spaces anywhere (a URL from a record or a redirect must not
// carry line breaks into a request), an unclosed IPv6 bracket and a port that is not 1 to 65535.
url_parts parse_url(std::string_view text);

}  // namespace ze::networking::protocol::http::detail
