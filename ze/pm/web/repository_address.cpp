#include "ze/pm/web/repository_address.hpp"

#include <algorithm>

#include "networking/protocol/http/message.hpp"
#include "networking/protocol/http/url_parts.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::web {

namespace url = networking::protocol::http::detail;

namespace {

bool control_or_blank(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
}

bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Why ssh may not be given the host, or nothing: a host is a name of letters, digits,
// '-', '.' and '_' that does not begin with '-' (which ssh would read as an option), or an
// IPv6 address in brackets, never a name in them.
std::string ssh_host_refusal(std::string_view host) {
    static const std::string no_host = "its host is no name ssh connects to";
    if (host.empty() || host.front() == '-') return no_host;
    if (host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return no_host;
        return url::bracketed_host_refusal(host.substr(1, host.size() - 2));
    }
    const bool name = std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
    return name ? std::string() : no_host;
}

// The path a file:// URL names after its host, or nothing when the host is another than
// "localhost".
std::string file_url_path(std::string_view address, std::size_t separator) {
    const std::string_view rest = address.substr(separator + 3);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string host = url::to_lower(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return {};
    return std::string(rest.substr(slash));
}

// The advice of a refused file: URL: to give the path itself, shown when it names one
// plainly. Not shown: a percent-encoding, a "?" or "#" (whose reading would be a guess),
// or an "@" (what was typed may be user information, which no message shows).
std::string path_advice(const std::string& path) {
    if (path.empty() || !path.starts_with('/') || path.find_first_of("%@?#") != std::string::npos ||
        std::any_of(path.begin(), path.end(), control)) {
        return "give the repository's path itself";
    }
    return "give the path itself: " + path;
}

std::string with_scheme(std::string_view address, std::size_t separator) {
    const std::string scheme = url::to_lower(address.substr(0, separator));
    if (scheme != "http" && scheme != "https" && scheme != "ssh") {
        if (!url::is_scheme(address.substr(0, separator))) return "what comes before \"://\" is no scheme";
        if (scheme == "file") return "file:// is not fetched from: " + path_advice(file_url_path(address, separator));
        return "pelk fetches git repositories over https://, http:// or ssh://, or from a path, not " + scheme + "://";
    }
    const url::url_parts parts = url::parse_url(address);
    if (!parts.ok) return parts.error;
    if (address.find_first_of("?#") != std::string_view::npos) {
        return "it holds a \"?\" or \"#\", which no repository address has (a revision is given on its own)";
    }
    if (scheme == "ssh") {
        if (std::string why = ssh_host_refusal(parts.host.find(':') != std::string::npos ? "[" + parts.host + "]"
                                                                                             : parts.host);
            !why.empty()) {
            return why;
        }
        if (const auto userinfo = url::find_userinfo(address); userinfo && userinfo->end > userinfo->begin &&
                                                               address[userinfo->begin] == '-') {
            return "its user name begins with \"-\"";
        }
    }
    return {};
}

}  // namespace

std::string repository_address::refusal(std::string_view address) {
    if (address.empty()) return "it is empty";
    if (address.front() == '-') return "it begins with \"-\", which git would read as an option";
    if (const std::size_t separator = address.find("://"); separator != std::string_view::npos) {
        return with_scheme(address, separator);
    }
    if (std::any_of(address.begin(), address.end(), control)) return "it holds a control character";
    // git's "transport::address" runs the remote helper "git-remote-transport".
    if (const std::size_t helper = address.find("::");
        helper != std::string_view::npos && url::is_scheme(address.substr(0, helper))) {
        return "git would run a program for it (\"transport::\" names a remote helper)";
    }
    // A path of this machine: git reads any text with a '/' before its first ':' as one.
    const std::size_t colon = address.find(':');
    const std::size_t slash = address.find('/');
    if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) return {};
    // Otherwise git reads "[user@]host:path" as an ssh address.
    const std::string_view before = address.substr(0, colon);
    static constexpr std::string_view schemes[] = {"http", "https", "ssh", "git", "file", "ftp", "ftps"};
    if (std::find(std::begin(schemes), std::end(schemes), url::to_lower(before)) != std::end(schemes) &&
        address.substr(colon + 1).starts_with("/")) {
        // "file:/srv/r.git" is a file URL all the same: the advice is the path it names.
        if (url::to_lower(before) == "file") {
            return "file: is not fetched from: " + path_advice(std::string(address.substr(colon + 1)));
        }
        return "it reads as an address with one \"/\" after its scheme, which git takes for a host named \"" +
               std::string(before) + "\": write \"" + std::string(before) + "://\"";
    }
    if (std::any_of(address.begin(), address.end(), control_or_blank)) return "it holds a space";
    // "alice:pw@host:r": git takes "alice" for the host.
    if (const std::string_view rest = address.substr(colon + 1); rest.find('@') < rest.find('/')) {
        return "it reads as a user name and password before a host, but git takes what comes before the first "
               "\":\" for the host; ssh takes no password in the address";
    }
    const std::size_t at = address.substr(0, address.find_first_of(":[")).rfind('@');
    const std::size_t host_begin = at == std::string_view::npos ? 0 : at + 1;
    if (at == 0) return "its user name is empty";
    std::size_t host_end = colon;
    if (address.substr(host_begin).starts_with('[')) {
        // "[::1]:path": the brackets hold the colons of the host.
        const std::size_t close = address.find(']', host_begin);
        if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") {
            return "its host is no name ssh connects to";
        }
        host_end = close + 1;
    }
    if (std::string why = ssh_host_refusal(address.substr(host_begin, host_end - host_begin)); !why.empty()) return why;
    if (host_end + 1 == address.size()) return "it names no path on its host";
    return {};
}

void repository_address::check(std::string_view address) {
    if (const std::string why = refusal(address); !why.empty()) {
        throw runtime_exception("The repository address {} can't be used: {}", url::hidden_address(address), why);
    }
}

std::string repository_address::without_credentials(const std::string& address) {
    if (!refusal(address).empty()) {
        // Refused: nothing of it is kept that may be user information.
        return url::find_shown_userinfo(address) ? url::hidden_address(address) : address;
    }
    const std::size_t separator = address.find("://");
    if (separator == std::string::npos) return address;  // a path, or scp-style, which holds no password
    const auto userinfo = url::find_userinfo(address);
    if (!userinfo) return address;
    if (url::to_lower(address.substr(0, separator)) != "ssh") return url::without_userinfo(address);
    const std::size_t colon = address.find(':', userinfo->begin);
    if (colon == std::string::npos || colon > userinfo->end) return address;
    return address.substr(0, colon) + address.substr(userinfo->end);
}

std::string repository_address::for_git(const std::string& address) {
    const std::size_t separator = address.find("://");
    if (separator == std::string::npos || !url::is_scheme(std::string_view(address).substr(0, separator))) return address;
    return url::to_lower(std::string_view(address).substr(0, separator)) + address.substr(separator);
}

std::string repository_address::revision_refusal(std::string_view revision) {
    if (std::any_of(revision.begin(), revision.end(), control_or_blank)) {
        return "it holds a blank or a control character";
    }
    if (revision.starts_with('-')) return "it begins with \"-\", which git would read as an option";
    return {};
}

}  // namespace ze::pm::web
