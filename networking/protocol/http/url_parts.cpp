#include "networking/protocol/http/url_parts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "networking/protocol/http/message.hpp"

namespace ze::networking::protocol::http::detail {

namespace {

// The value of a port text, or 0 when it is not 1 to 65535 written in at most five digits.
std::uint16_t port_value(std::string_view text) {
    if (text.size() > 5) return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 2.3 and 2.2.
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }

// reg-name of RFC 3986 3.2.2: unreserved characters, sub-delims and percent-encodings.
bool is_reg_name(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_unreserved(text[i]) || is_sub_delim(text[i])) continue;
        if (text[i] != '%' || i + 2 >= text.size() || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2]))
            return false;
        i += 2;
    }
    return true;
}

// An IPv6 address as inet_pton reads it: no zone ID, nothing after it.
bool is_ipv6_address(std::string_view inside) {
    if (inside.size() >= INET6_ADDRSTRLEN) return false;
    char text[INET6_ADDRSTRLEN];
    inside.copy(text, inside.size());
    text[inside.size()] = '\0';
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET6, text, address) == 1;
}

// The inside of the brackets of an IP-literal (RFC 3986 3.2.2): an IPv6 address or an
// IPvFuture. What a Host field may carry; what pelk connects to is an IPv6 address alone.
bool is_ip_literal(std::string_view inside) {
    if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
        const std::size_t dot = inside.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
        const std::string_view version = inside.substr(1, dot - 1);
        const std::string_view rest = inside.substr(dot + 1);
        return std::all_of(version.begin(), version.end(), is_hex_digit) &&
               std::all_of(rest.begin(), rest.end(), [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
    }
    return is_ipv6_address(inside);
}

// The authority of an address with "://": from just after it to the first "/", "?" or "#".
std::optional<std::pair<std::size_t, std::size_t>> authority_bounds(std::string_view address) {
    std::size_t separator = address.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    std::size_t begin = separator + 3;
    return std::pair(begin, std::min(address.find_first_of("/?#", begin), address.size()));
}

// An authority (without user information) as its host and port: the host of "[...]"
// is what the brackets hold; the port is nothing without a ':', and may be empty.
struct host_and_port {
    std::string_view host;
    bool bracketed = false;
    std::optional<std::string_view> port;
};

std::optional<host_and_port> split_authority(std::string_view authority) {
    host_and_port split{authority, false, std::nullopt};
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        split.host = authority.substr(1, close - 1);
        split.bracketed = true;
        const std::string_view after = authority.substr(close + 1);
        // Only a port may follow the bracket: anything else would go out in the Host field.
        if (!after.empty() && after[0] != ':') return std::nullopt;
        if (!after.empty()) split.port = after.substr(1);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        split.host = authority.substr(0, colon);
        split.port = authority.substr(colon + 1);
    }
    return split;
}

}  // namespace

bool is_authority(std::string_view text, bool port_required) {
    // Checked here, not left to the parts: a NUL would end the text that inet_pton reads.
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    const auto split = split_authority(text);
    if (!split) return false;
    if (split->bracketed ? !is_ip_literal(split->host) : split->host.empty() || !is_reg_name(split->host)) return false;
    if (!split->port) return !port_required;
    return port_value(*split->port) != 0;
}

std::string bracketed_host_refusal(std::string_view inside) {
    // A NUL would end the text inet_pton reads.
    if (inside.find('\0') == std::string_view::npos && is_ipv6_address(inside)) return {};
    return "the brackets hold no IPv6 address (a name there is never looked up, nor a zone ID taken)";
}

bool is_scheme(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

std::optional<userinfo_span> find_userinfo(std::string_view address) {
    auto bounds = authority_bounds(address);
    if (!bounds) return std::nullopt;
    auto [begin, end] = *bounds;
    std::size_t at = address.substr(begin, end - begin).rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return userinfo_span{begin, begin + at};
}

std::optional<userinfo_span> find_shown_userinfo(std::string_view address) {
    // An address only when parse_url takes it with a scheme: "ht/tp://" or "http://[a:b]"
    // are text.
    if (const url_parts parts = parse_url(address); parts.ok && !parts.scheme.empty()) return find_userinfo(address);
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t begin = 0;
    // "scheme:/" keeps its scheme and slashes in sight: they name no one.
    if (const std::size_t colon = address.find(':');
        colon != std::string_view::npos && colon < at && is_scheme(address.substr(0, colon)) &&
        colon + 1 < address.size() && address[colon + 1] == '/') {
        begin = colon + 1;
        while (begin < at && address[begin] == '/') ++begin;
    }
    return userinfo_span{begin, at};
}

std::string hidden_address(std::string_view text) {
    const std::size_t separator = text.find("://");
    if (separator != std::string_view::npos && is_scheme(text.substr(0, separator)))
        return std::string(text.substr(0, separator + 3)) + "\u2026";
    return "\u2026";
}

std::string without_userinfo(std::string_view address) {
    const url_parts parts = parse_url(address);
    if (parts.ok && !parts.scheme.empty()) {
        const auto userinfo = find_userinfo(address);
        if (!userinfo) return std::string(address);
        std::string shown(address.substr(0, userinfo->begin));
        shown += address.substr(userinfo->end + 1);
        return shown;
    }
    if (address.find('@') == std::string_view::npos) return std::string(address);
    // Any other text is shown as no address at all: what a looser reading would take for
    // its host need not be where anything connects.
    return hidden_address(address);
}

url_parts parse_url(std::string_view text) {
    url_parts parts;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            parts.error = "it holds a space or a control character";
            return parts;
        }
    }

    std::string_view path = text;
    if (auto bounds = authority_bounds(text)) {
        auto [begin, end] = *bounds;
        if (!is_scheme(text.substr(0, begin - 3))) {
            parts.error = "what comes before \"://\" is no scheme";
            return parts;
        }
        parts.scheme = to_lower(text.substr(0, begin - 3));
        path = text.substr(end);
        if (auto userinfo = find_userinfo(text)) begin = userinfo->end + 1;
        std::string_view authority = text.substr(begin, end - begin);

        const auto split = split_authority(authority);
        const std::string_view host = split ? split->host : std::string_view();
        if (!split) {
            parts.error = "its host has an unclosed \"[\" or something other than a port after \"]\"";
        } else if (host.empty()) {
            parts.error = "it names no host";
        } else if (split->bracketed && !bracketed_host_refusal(host).empty()) {
            parts.error = bracketed_host_refusal(host);
        } else if (!split->bracketed && host.find(':') != std::string_view::npos) {
            // "b:pw" taken for a host would send what the user typed as a password out
            // in a name lookup.
            parts.error = "its host holds a \":\" outside brackets";
        } else if (!split->bracketed && !is_reg_name(host)) {
            parts.error = "its host holds a character no host name holds";
        } else if (split->port && split->port->empty()) {
            // A resolver or proxy may read "h:" as another port than the default.
            parts.error = "its port is empty";
        } else if (split->port && port_value(*split->port) == 0) {
            parts.error = "its port is not a number from 1 to 65535";
        }
        if (!parts.error.empty()) {
            parts.scheme.clear();
            return parts;
        }
        parts.authority = std::string(authority);
        parts.host = std::string(host);
        parts.port = split->port ? port_value(*split->port) : (parts.scheme == "https" ? 443 : 80);
    }

    bool rooted = !path.empty() && (path[0] == '/' || path[0] == '*');
    std::string target(rooted ? 0 : 1, '/');
    target.append(path.substr(0, path.find('#')));
    parts.target = std::move(target);
    parts.ok = true;
    return parts;
}

}  // namespace ze::networking::protocol::http::detail
