#pragma once
// Splitting an http:// or https:// address into what a request needs: the host and port to
// connect to, the authority for the Host field and the target for the request line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ze::networking::protocol::http::detail {

struct url_parts {
    bool ok = false;        // the text was accepted; the other fields mean nothing otherwise
    std::string error;      // why it was refused, as the end of a sentence; never the text itself
    std::string scheme;     // lower case, without "://"; empty when the text has none
    std::string host;       // as written, without the brackets of an IPv6 literal
    std::uint16_t port = 0; // the explicit port, else 443 for https and 80 for other schemes; 0 without a scheme
    std::string authority;  // host and optional port as written, without user information
    std::string target;     // path and query, never empty, without the fragment
};

// The one reading of an address: what pelk connects to, the Host field, the credentials key
// and every shown form come from it. Refuses control characters and spaces anywhere (a URL
// from a record or a redirect must not carry line breaks into a request), "://" after
// anything but a scheme, and an authority that is_authority refuses: an empty host or port,
// anything but an IPv6 address in brackets (see bracketed_host_refusal), a host character
// no registered name holds, a port that is not 1 to 65535. Each of those would let resolvers, proxies or
// a looser reader take another host than the one named. A text without "://" is a target
// alone.
url_parts parse_url(std::string_view text);

// Whether the text is host [":" port] as a Host field or a CONNECT target carries it
// (RFC 9110 7.2; RFC 3986 3.2.2 and 3.2.3): a registered name of unreserved characters,
// sub-delims and percent-encodings, or an IP literal in brackets, then a port of 1 to
// 65535 when there is a colon. A user information, a space or a second colon would make
// two readers of the request send it to different hosts.
bool is_authority(std::string_view text, bool port_required);

// Why what a pair of brackets holds is no host pelk connects to or listens on, or nothing
// when it is one: an IPv6 address, without a zone ID. A name (or an IPvFuture such as
// "v1.x") in brackets is refused, never handed to a resolver. Every reader of an address
// (URLs, ssh and scp-style repositories, `pelk serve --listen`) refuses with this reason.
std::string bracketed_host_refusal(std::string_view inside);

// Whether the text is a URI scheme (RFC 3986 3.1): a letter, then letters, digits, '+',
// '-' and '.'.
bool is_scheme(std::string_view text);

// Where the user information of an address lies, the "@" that ends it excluded: from just
// after the first "://" up to the last "@" before the "/", "?" or "#" that ends the
// authority. A host never holds "@" (RFC 3986), so every reader of an address that splits
// off its user information here agrees on the host it names.
struct userinfo_span {
    std::size_t begin = 0;
    std::size_t end = 0;  // the position of the "@"
};
std::optional<userinfo_span> find_userinfo(std::string_view address);

// Where a text may hold a password, for leaving it out of what is written or kept, never
// for showing a host. Of an address that parse_url takes, with a scheme: what
// find_userinfo finds. Of any other text (a mistyped scheme, a reserved character inside
// a password, "git@host:r", a path): from just after its scheme, ":" and the "/" after
// them (or from its start, when it begins with no such scheme) up to its last "@".
// Whatever the text, a password never lies outside the span.
std::optional<userinfo_span> find_shown_userinfo(std::string_view address);

// The address as every message, journal entry, lock file and JSON document shows it. An
// address that parse_url takes with a scheme: the text without its user information
// (which may hold a password or a token), so that it names the very host, port and path
// connected to. Any other text as written when it holds no "@", else as hidden_address
// gives it: never as another address that a looser reading finds in it.
std::string without_userinfo(std::string_view address);

// The shown form of text that may hold user information but is no address parse_url takes:
// its scheme and "://" when it begins with them, then an ellipsis.
std::string hidden_address(std::string_view text);

}  // namespace ze::networking::protocol::http::detail
