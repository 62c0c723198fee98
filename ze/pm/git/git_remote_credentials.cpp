// Requests as git makes them, the credentials of the address or of git's credential
// helpers, and the failures that answers stand for.
#include <algorithm>

#include "core/serialization/base64.hpp"
#include "core/text/printable.hpp"
#include "networking/protocol/http/url_parts.hpp"
#include "ze/pm/git/git_remote.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm::web {

namespace {

bool holds_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

response git_remote::send(request r, bool protocol_2) {
    r.headers.emplace_back("user-agent", "git/2.0 (pelk)");
    if (protocol_2) r.headers.emplace_back("git-protocol", "version=2");
    // Credentials belong to base's origin only: a discovery redirected elsewhere moves the
    // POSTs to another host, which must see neither the address's password nor the helpers'.
    const std::string own_origin = client::origin(base);
    const auto exchange = [&] {
        request attempt = r;
        if (!authorization.empty() && client::origin(attempt.url) == own_origin) {
            attempt.headers.emplace_back("authorization", authorization);
        }
        return client::fetch(std::move(attempt), options);
    };
    auto answer = exchange();
    if (answer.status == 401 && !asked && client::origin(answer.url) == own_origin) {
        asked = true;
        if (credentials()) {
            answer = exchange();
            if (answer.status == 401 && client::origin(answer.url) == own_origin) {
                credential("reject", "username=" + username + "\n");
            }
        }
    }
    return answer;
}

bool git_remote::credentials() {
    // A password in the address is the one used; a user name alone is asked about.
    if (!authorization.empty()) return false;
    const auto filled = credential("fill", username.empty() ? std::string() : "username=" + username + "\n");
    if (!filled || filled->empty()) return false;
    std::string password;
    std::size_t start = 0;
    while (start < filled->size()) {
        const auto end = std::min(filled->find('\n', start), filled->size());
        const std::string_view line(filled->data() + start, end - start);
        if (line.starts_with("username=")) username = line.substr(9);
        if (line.starts_with("password=")) password = line.substr(9);
        start = end + 1;
    }
    if (password.empty()) return false;
    const std::string pair = username + ":" + password;
    authorization = "Basic " + core::serialization::base64_encode(std::as_bytes(std::span(pair.data(), pair.size())));
    return true;
}

std::optional<std::string> git_remote::credential(std::string_view action, std::string_view extra_lines) const {
    const auto parts = networking::protocol::http::detail::parse_url(base);
    if (!parts.ok) return std::nullopt;
    std::string_view path = parts.target;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // A value holding a line break would add lines of its own choosing (another host=) to
    // the query, and the helpers would answer for that host.
    for (const std::string_view value : {std::string_view(parts.scheme), std::string_view(parts.authority), path}) {
        if (holds_line_break(value)) return std::nullopt;
    }
    if (extra_lines.find('\0') != std::string_view::npos || extra_lines.find('\r') != std::string_view::npos ||
        std::count(extra_lines.begin(), extra_lines.end(), '\n') > 1) {
        return std::nullopt;
    }
    std::string query = "protocol=" + parts.scheme + "\nhost=" + parts.authority + "\npath=" + std::string(path) + "\n";
    query += extra_lines;
    query += "\n";
    process_options run;
    run.environment = {{"GIT_TERMINAL_PROMPT", "0"}};
    const auto result = process_runner::run(
        {"sh", "-c", "printf '%s' \"$1\" | git credential " + std::string(action), "sh", query}, run);
    if (result.status != 0) return std::nullopt;
    return result.out;
}

void git_remote::failed(const response& answer) const {
    if (answer.status >= 200 && answer.status <= 299) return;
    if (answer.status == 401) {
        throw runtime_exception("{} needs credentials, and git's credential helpers have none that work (401)", url);
    }
    if (answer.status == 403) throw runtime_exception("{} refused access (403)", url);
    const std::string excerpt = trimmed(answer.body.substr(0, 200));
    throw runtime_exception("{} answered {}{}", url, answer.status,
                            excerpt.empty() ? std::string() : ": " + core::text::printable(excerpt));
}

}  // namespace ze::pm::web
