#include "networking/protocol/http/url_parts.hpp"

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

}  // namespace

url_parts parse_url(std::string_view text) {
    url_parts parts;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return parts;
    }

    std::string_view path = text;
    if (std::size_t separator = text.find("://"); separator != std::string_view::npos) {
        parts.scheme = to_lower(text.substr(0, separator));
        std::string_view rest = text.substr(separator + 3);
        std::size_t authority_end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, authority_end);
        path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
        if (std::size_t at = authority.find('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        parts.authority = std::string(authority);

        std::string_view host = authority;
        std::string_view port_text;
        if (authority.starts_with('[')) {
            std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return parts;
            host = authority.substr(1, close - 1);
            if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
        } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
        }
        parts.host = std::string(host);
        if (port_text.empty()) {
            parts.port = parts.scheme == "https" ? 443 : 80;
        } else {
            parts.port = port_value(port_text);
            if (parts.port == 0) return parts;
        }
    }

    bool rooted = !path.empty() && (path[0] == '/' || path[0] == '*');
    std::string target(rooted ? 0 : 1, '/');
    target.append(path.substr(0, path.find('#')));
    parts.target = std::move(target);
    parts.ok = true;
    return parts;
}

}  // namespace ze::networking::protocol::http::detail
