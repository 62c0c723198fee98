// For any text given as an index or repository address, either pelk refuses it on every
// road (index, git, web client) and passes it on to none as another address, or every
// form it is shown in (messages, the credentials key, the lock file, the git remote) names
// the very origin its requests go to. Inputs are raw bytes, or addresses built from the
// shapes that make readers disagree: empty ports, zone IDs, "@" in the user information,
// the path, the query or the fragment, and hosts that are no host names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "networking/protocol/http/url_parts.hpp"
#include "ze/pm/fetcher.hpp"
#include "ze/pm/git/git_remote.hpp"
#include "ze/pm/index/client.hpp"
#include "ze/pm/web/client.hpp"
#include "ze/pm/web/repository_address.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

template <std::size_t N>
std::string_view one_of(bytes& in, const std::string_view (&choices)[N]) {
    return choices[in.next() % N];
}

std::string address_of(bytes& in) {
    static constexpr std::string_view schemes[] = {"http://", "https://", "HTTP://", "ssh://", "git@", "", "ht/tp://"};
    static constexpr std::string_view users[] = {"", "alice@", "alice:pw@", "127.0.0.1:1@", "a@b@", "h:@", "@",
                                                 "u%40:p@", "[::1]@", "github.example @", "t\tk:x@"};
    static constexpr std::string_view hosts[] = {"127.0.0.1", "[::1]", "[::ffff:127.0.0.1%0]", "[fe80::1%25lo]",
                                                 "index.example", "h^x", "127.0.0.1%0", "h%41", "", "[v1.x]",
                                                 "a:b", "[::1"};
    static constexpr std::string_view ports[] = {"", ":", ":41375", ":0", ":65536", ":80x", "::1"};
    static constexpr std::string_view tails[] = {"", "/", "/@127.0.0.1:41375", "?@h", "#@h", "/org/lib.git",
                                                 "/x@y/z", ":o/r.git", "\\@h"};
    std::string text(one_of(in, schemes));
    text += one_of(in, users);
    text += one_of(in, hosts);
    text += one_of(in, ports);
    text += one_of(in, tails);
    if (in.next() % 4 == 0) text += one_of(in, tails);
    return text;
}

bool web_address(std::string_view text) {
    const auto parts = ze::networking::protocol::http::detail::parse_url(text);
    return parts.ok && (parts.scheme == "http" || parts.scheme == "https");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    bytes in{data + 1, size - 1};
    const std::string text =
        data[0] % 4 == 0 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1) : address_of(in);
    using ze::pm::web::client;

    const bool accepted = web_address(text);
    const ze::pm::index::client index(text);
    bool refused = false;
    try {
        index.address_check();
    } catch (const std::exception&) {
        refused = true;
    }
    // An index address takes the paths of routes after it: a query or fragment is refused.
    const bool index_accepted = accepted && text.find_first_of("?#") == std::string::npos;
    check(refused != index_accepted);
    if (index_accepted) {
        // A route names the index's origin, and its path ends with the route's.
        const std::string whoami = index.route("/-/whoami");
        check(web_address(whoami) && client::origin(whoami) == client::origin(text));
        check(ze::networking::protocol::http::detail::parse_url(whoami).target.ends_with("/-/whoami"));
    }

    // The git road decides as the web client does, before anything connects; a repository
    // address has no query or fragment besides.
    if (ze::pm::web::git_remote::speaks(text)) {
        check(ze::pm::web::repository_address::refusal(text).empty() == index_accepted);
    }

    ze::pm::web::git_remote remote;
    const std::string base = remote.without_userinfo(text);
    const std::string shown[] = {index.shown_address(), remote.url, ze::pm::fetcher::shown_address(text)};
    if (accepted) {
        const std::string connected = client::origin(text);
        check(client::origin(text + "/-/whoami") == connected);
        check(client::origin(base) == connected);
        for (const std::string& form : shown) check(web_address(form) && client::origin(form) == connected);
        if (index_accepted) check(index.credentials_key() == index.shown_address());
    } else {
        // Nothing refused is shown as an address that would be connected to, nor cut into
        // one; text the parser refuses goes on as it is, with no credentials.
        check(!web_address(base));
        if (!ze::networking::protocol::http::detail::parse_url(text).ok) {
            check(base == text && remote.authorization.empty() && remote.username.empty());
        }
        for (const std::string& form : shown) check(!web_address(form));
        check(index.credentials_key().empty());
    }
    return 0;
}
