/*
 * Follows redirects on top of single exchanges. `fetch` owns its copy of the request and rewrites
 * it hop by hop: `resolve` makes the location absolute, `origin` decides whether credentials go
 * along, and the status decides whether method and body survive. The new URL is stored last,
 * because the checks before it compare the target with the URL just asked. The loop ends at the
 * first answer it doesn't follow, or with an exception.
 */
#include "ze/pm/web/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "networking/protocol/http/url_parts.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::web {

namespace http = networking::protocol::http;

namespace {

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The names must be given in lower case: only the request's own field names are lowered before the
// comparison.
void remove_fields(request& r, std::initializer_list<std::string_view> names) {
    std::erase_if(r.headers, [names](const auto& field) {
        const std::string name = http::detail::to_lower(field.first);
        return std::find(names.begin(), names.end(), name) != names.end();
    });
}

}  // namespace

response client::fetch(request r, const fetch_options& options) {
    for (std::int32_t followed = 0;; ++followed) {
        response answer = exchange(r, options);
        if (!is_redirect(answer.status)) return answer;
        const auto location = answer.head.field("location");
        if (!location || location->empty()) return answer;
        // Counts hops, not requests: with max_redirects 5 a sixth exchange still runs, and only a
        // redirect in its answer throws.
        if (followed == options.max_redirects)
            throw runtime_exception("Couldn't reach {}: more than {} redirects", http::detail::without_userinfo(r.url),
                                    options.max_redirects);

        std::string target = resolve(r.url, *location);
        if (http::detail::to_lower(r.url).starts_with("https://") &&
            !http::detail::to_lower(target).starts_with("https://"))
            throw runtime_exception("{} redirects to {}, which is not https: not following it",
                                    http::detail::without_userinfo(r.url), http::detail::without_userinfo(target));
        // Credentials were given for the origin asked, not for wherever it sends us.
        if (origin(r.url) != origin(target)) remove_fields(r, {"authorization", "cookie", "proxy-authorization"});

        const std::string method = http::detail::to_lower(r.method);
        // A PUT answered with 302 keeps its method and body; with 303 it becomes a GET without
        // either body or content type.
        if ((answer.status == 303 && method != "head") ||
            ((answer.status == 301 || answer.status == 302) && method == "post")) {
            r.method = "GET";
            r.body.clear();
            remove_fields(r, {"content-type"});
        }
        r.url = std::move(target);
    }
}

std::string client::origin(std::string_view url) {
    const auto parts = http::detail::parse_url(url);
    return parts.scheme + "://" + http::detail::to_lower(parts.host) + ":" + std::to_string(parts.port);
}

std::string client::resolve(std::string_view base, std::string_view location) {
    if (const std::size_t colon = location.find(':'); colon != std::string_view::npos) {
        const std::string scheme = http::detail::to_lower(location.substr(0, colon + 1));
        if ((scheme == "http:" || scheme == "https:") && location.find("://") == colon) return std::string(location);
    }
    const auto parts = http::detail::parse_url(base);
    if (location.starts_with("//")) return parts.scheme + ":" + std::string(location);
    const std::string root = parts.scheme + "://" + parts.authority;
    if (location.starts_with("/")) return root + std::string(location);
    const std::string_view path = std::string_view(parts.target).substr(0, parts.target.find_first_of("?#"));
    if (location.starts_with("?")) return root + std::string(path) + std::string(location);
    // Cuts after the last slash: "/x/y/z" and "b" give "/x/y/b". Dot segments stay as they are.
    return root + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

std::string client::environment(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

}  // namespace ze::pm::web
