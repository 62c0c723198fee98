// For any text, either the address is refused, and so is the form it is shown in, or the
// shown form names the very origin and target connected to. Inputs are raw bytes, or made
// of a scheme (well-formed or mistyped), a user, ":", a marker password, reserved
// characters, "@", a host and the shapes that make looser readers disagree (empty ports,
// zone IDs, "@" after the authority); the shown form never holds the marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "networking/protocol/http/message.hpp"
#include "networking/protocol/http/url_parts.hpp"

namespace http = ze::networking::protocol::http::detail;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::string_view marker = "QzSecretPwQz";

// The input's bytes, taken one at a time; zero once they run out.
struct bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
    bool empty() const { return at >= size; }
};

// Up to `most` characters of `alphabet`, chosen by the bytes.
std::string run_of(bytes& in, std::string_view alphabet, std::size_t most) {
    std::string out;
    const std::size_t count = in.next() % (most + 1);
    for (std::size_t i = 0; i < count; ++i) out += alphabet[in.next() % alphabet.size()];
    return out;
}

std::string address_with_password(bytes& in) {
    static constexpr std::string_view schemes[] = {
        "http://", "https://", "HTTP://", "ssh://", "git+ssh://", "ftp://", "http:///", "http:/", "http:", "",
        "ht/tp://", "http@://", "://", "http:/alice@/", "a@", "h ttp://", "http://x@", "file://"};
    std::string text(schemes[in.next() % std::size(schemes)]);
    // A user name holds no "/", "?" or "#": after one of those the strict parser reads a
    // path, and the text after it is no user information of anybody's.
    text += run_of(in, "alice%40:@-._~!$&'()*+,;=0123456789", 8);
    text += ':';
    text += marker;
    // What a password may hold that ends an authority early, or looks like a port or a host.
    text += run_of(in, "/?#[]@:%x1.-", 6);
    text += '@';
    text += run_of(in, "host.example:8080[::1]@/?#a%0f\\", 12);
    text += run_of(in, "/x@y?q=1#frag:127.0.0.1%", 10);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    bytes in{data + 1, size - 1};
    const std::string input = data[0] % 4 == 0 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                                : address_with_password(in);

    const std::string shown = http::without_userinfo(input);
    // What the strict parser would take for user information is gone from the shown form.
    check(!http::find_userinfo(shown));
    const http::url_parts parts = http::parse_url(input);
    const http::url_parts again = http::parse_url(shown);
    const bool address = parts.ok && !parts.scheme.empty();
    check(address == (again.ok && !again.scheme.empty()));
    if (address) {
        check(again.scheme == parts.scheme && http::to_lower(again.host) == http::to_lower(parts.host) &&
              again.port == parts.port && again.authority == parts.authority && again.target == parts.target);
        check(parts.host.find('@') == std::string::npos);
    } else {
        check(parts.scheme.empty() && parts.host.empty() && parts.port == 0);
    }
    if (data[0] % 4 != 0) {
        check(shown.find(marker) == std::string::npos);
        if (address) {
            check(parts.host.find(marker) == std::string::npos);
            check(parts.authority.find(marker) == std::string::npos);
        }
    }
    return 0;
}
