#include "ze/pm/web/repository_address.hpp"

#include "networking/protocol/http/message.hpp"
#include "networking/protocol/http/url_parts.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::web {

namespace url = networking::protocol::http::detail;

std::string repository_address::refusal(std::string_view address) {
    const std::size_t separator = address.find("://");
    if (separator == std::string_view::npos) return {};
    if (url::to_lower(address.substr(0, separator)) == "file") return {};
    return url::parse_url(address).error;
}

void repository_address::check(std::string_view address) {
    if (const std::string why = refusal(address); !why.empty()) {
        throw runtime_exception("The repository address {} can't be used: {}", url::hidden_address(address), why);
    }
}

std::string repository_address::without_credentials(const std::string& address) {
    if (const auto parts = url::parse_url(address); parts.ok && (parts.scheme == "http" || parts.scheme == "https")) {
        return url::without_userinfo(address);
    }
    // A mistyped address ("http://alice:pw/x@host") keeps its password out too.
    const auto userinfo = url::find_shown_userinfo(address);
    if (!userinfo) return address;
    const auto colon = address.find(':', userinfo->begin);
    if (colon == std::string::npos || colon > userinfo->end) return address;
    return address.substr(0, colon) + address.substr(userinfo->end);
}

}  // namespace ze::pm::web
