#pragma once
// Addresses with the parts parse_url gives them, or its refusal; shared by every reader of
// addresses, so that they agree on which host and user information an address names.
#include <string>
#include <vector>

namespace ze::test {

struct url_case {
    std::string text;
    bool ok;
    std::string scheme, host;
    int port;
    std::string authority, target;
    std::string userinfo;  // as written, before percent-decoding; empty when there is none
};

inline const std::vector<url_case>& url_cases() {
    static const std::vector<url_case> cases = {
        {"https://user:pw@h:8443/a/b?q=1#top", true, "https", "h", 8443, "h:8443", "/a/b?q=1", "user:pw"},
        {"HTTP://[::1]/x", true, "http", "::1", 80, "[::1]", "/x", ""},
        {"http://[::1]:8080", true, "http", "::1", 8080, "[::1]:8080", "/", ""},
        {"http://h?x=1", true, "http", "h", 80, "h", "/?x=1", ""},
        {"http://h#f", true, "http", "h", 80, "h", "/", ""},
        {"https://h", true, "https", "h", 443, "h", "/", ""},
        {"http://h:65535", true, "http", "h", 65535, "h:65535", "/", ""},
        {"http://h:00080", true, "http", "h", 80, "h:00080", "/", ""},
        {"ftp://h", true, "ftp", "h", 80, "h", "/", ""},
        {"/only/path", true, "", "", 0, "", "/only/path", ""},
        {"abc", true, "", "", 0, "", "/abc", ""},
        {"*", true, "", "", 0, "", "*", ""},
        {"", true, "", "", 0, "", "/", ""},
        {"http://h/%0D%0A", true, "http", "h", 80, "h", "/%0D%0A", ""},
        {"http://h/\xc3\xa9", true, "http", "h", 80, "h", "/\xc3\xa9", ""},
        // The last "@" of the authority ends the user information: a host holds none.
        {"http://a@evil@good/", true, "http", "good", 80, "good", "/", "a@evil"},
        {"https://u:p@ss@h:8443/r.git", true, "https", "h", 8443, "h:8443", "/r.git", "u:p@ss"},
        {"http://@h/", true, "http", "h", 80, "h", "/", ""},
        {"http://u@[::1]:81/", true, "http", "::1", 81, "[::1]:81", "/", "u"},
        {"https://h/r@x?a@b#c@d", true, "https", "h", 443, "h", "/r@x?a@b", ""},
        {"http://h?u@x/", true, "http", "h", 80, "h", "/?u@x/", ""},
        {"http://u@[::1]@h/", true, "http", "h", 80, "h", "/", "u@[::1]"},
        {"http://h\\@evil/", true, "http", "evil", 80, "evil", "/", "h\\"},
        // Refused: no scheme before "://", no host, junk after a bracket, bad ports.
        {"://x", false, "", "", 0, "", "", ""},
        {"://u@x/", false, "", "", 0, "", "", "u"},
        {"http://", false, "", "", 0, "", "", ""},
        {"http:///p", false, "", "", 0, "", "", ""},
        {"http://[]/", false, "", "", 0, "", "", ""},
        {"http://:80/", false, "", "", 0, "", "", ""},
        {"http://u@/p", false, "", "", 0, "", "", "u"},
        {"http://a@evil@/", false, "", "", 0, "", "", "a@evil"},
        {"http://[::1]junk/", false, "", "", 0, "", "", ""},
        {"http://[::1]x/y", false, "", "", 0, "", "", ""},
        {"http://[::1/x", false, "", "", 0, "", "", ""},
        {"http://h:0/", false, "", "", 0, "", "", ""},
        {"http://h:8x/", false, "", "", 0, "", "", ""},
        {"http://h:-1/", false, "", "", 0, "", "", ""},
        {"http://h:65536/", false, "", "", 0, "", "", ""},
        // Ports that wrap to 28480 in 32 or 64 bits.
        {"http://h:4294995776/", false, "", "", 0, "", "", ""},
        {"http://h:18446744073709580096/", false, "", "", 0, "", "", ""},
        {"http://h:000080/", false, "", "", 0, "", "", ""},
        // A second colon: no host holds one outside brackets.
        {"http://b:pw:1/", false, "", "", 0, "", "", ""},
        {"http://a@b:pw:1/@host", false, "", "", 0, "", "", "a"},
        // Shapes that a looser reader takes for another host than a resolver or proxy
        // would: an empty port, a zone ID, a host character outside a registered name, a
        // scheme that is none.
        {"http://h:/p", false, "", "", 0, "", "", ""},
        {"http://[::1]:/x", false, "", "", 0, "", "", ""},
        {"http://127.0.0.1:/@127.0.0.1:41375", false, "", "", 0, "", "", ""},
        {"https://localhost:/@index.example", false, "", "", 0, "", "", ""},
        {"http://[::ffff:127.0.0.1%0]:41375/@127.0.0.1:41375", false, "", "", 0, "", "", ""},
        {"http://[fe80::1%25eth0]/", false, "", "", 0, "", "", ""},
        // A name (or an IPvFuture) in brackets: never handed to a resolver.
        {"http://[v1.x]:81/", false, "", "", 0, "", "", ""},
        {"https://u@[localhost]/", false, "", "", 0, "", "", "u"},
        {"http://u@[::1%lo]:81/", false, "", "", 0, "", "", "u"},
        {"http://127.0.0.1%0/@h", false, "", "", 0, "", "", ""},
        {"http://h\\evil/", false, "", "", 0, "", "", ""},
        {"http://h^x/", false, "", "", 0, "", "", ""},
        {"http://h\"x/", false, "", "", 0, "", "", ""},
        {"ht/tp://h/", false, "", "", 0, "", "", ""},
        // A blank or a control byte in the user information: what remains once it is cut
        // out would be an address, of another host than the one typed.
        {"http://github.example @127.0.0.1/org/lib.git", false, "", "", 0, "", "", "github.example "},
        {"https://tok\ten@127.0.0.1:8443/r", false, "", "", 0, "", "", "tok\ten"},
        {"1http://h/", false, "", "", 0, "", "", ""},
    };
    return cases;
}

}  // namespace ze::test
