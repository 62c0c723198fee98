// The index's HTTP API as the server sees it: a request reduced to method, target,
// authorization and body is routed to one operation of the store.
#include <exception>
#include <string>
#include <utility>

#include "ze/pm/index/package_index.hpp"

namespace ze::pm::index {

namespace {

using json = package_index::json;

// Returns the value of one hexadecimal digit in either case, or -1 for any other character, which
// the decoder takes as a broken escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes percent escapes in a single pass and keeps malformed ones as they came, so "%zz%4" is
// returned unchanged. Because the output is not scanned again, "%252e" becomes "%2e" and not a
// dot.
std::string percent_decoded(std::string_view piece) {
    std::string decoded;
    decoded.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        // Both digits must lie inside the piece. For "%2D" at index 0 the test is 2 < 3 and it is
        // decoded; for "%4" it is 2 < 2 and the percent sign is copied as it stands.
        if (piece[i] == '%' && i + 2 < piece.size()) {
            const int high = hex_digit(piece[i + 1]);
            const int low = hex_digit(piece[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                // Skips the two digits; the loop's own increment passes the percent sign.
                i += 2;
                continue;
            }
        }
        decoded.push_back(piece[i]);
    }
    return decoded;
}

// "@scope" and "name" sent as two segments (an unencoded '/') become one.
void join_scope(std::vector<std::string>& segments) {
    // A first segment that already holds a slash came encoded, as in "@acme%2Fzlib", and is
    // complete. Joining it again would swallow the version that follows.
    if (segments.size() >= 2 && segments[0].starts_with('@') && segments[0].find('/') == std::string::npos) {
        segments[0] += "/" + segments[1];
        segments.erase(segments.begin() + 1);
    }
}

// Recognizes name, version, "-" and file name. It counts segments, so a scope has to be joined
// first: "@acme/zlib/1.0/-/f" splits into five.
bool file_route(const std::vector<std::string>& segments) { return segments.size() == 4 && segments[2] == "-"; }

index_response answer(int status, json body) { return {status, body.dump(-1), "application/json", {}}; }

}  // namespace

// Takes the token out of an authorization value, matching the scheme in any ASCII case. Another
// scheme or a missing token gives an empty string. Only one space belongs to the scheme, so
// "bearer  abc" yields " abc".
std::string package_index::bearer(std::string_view authorization) {
    static constexpr std::string_view scheme = "bearer ";
    if (authorization.size() <= scheme.size()) return {};
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = authorization[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return {};
    }
    return std::string(authorization.substr(scheme.size()));
}

// Separates path from query at the first question mark, so later ones stay in the query, and takes
// the route prefix off the path. Nothing is decoded yet, which lets split_path tell a separating
// slash from an encoded one.
std::pair<std::string, std::string> package_index::split_target(std::string_view target) const {
    std::string_view path = target;
    std::string_view query;
    if (const std::size_t mark = target.find('?'); mark != std::string_view::npos) {
        path = target.substr(0, mark);
        query = target.substr(mark + 1);
    }
    // The prefix counts only when it ends at a segment boundary: with "/pkgs" configured,
    // "/pkgs/zlib" becomes "/zlib" while "/pkgsx" is left whole.
    if (!route_prefix_.empty() && path.starts_with(route_prefix_) &&
        (path.size() == route_prefix_.size() || path[route_prefix_.size()] == '/')) {
        path.remove_prefix(route_prefix_.size());
    }
    return {std::string(path), std::string(query)};
}

// Splits at slashes first and decodes each segment afterwards, so "%2F" ends up inside a segment
// and does not divide it. Empty segments are dropped, which makes "//zlib//" the same as "/zlib".
// Decoded segments can hold "../", so they must be validated before they are used as names.
std::vector<std::string> package_index::split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.push_back(percent_decoded(path.substr(start, end - start)));
        start = end + 1;
    }
    return segments;
}

// Returns the decoded value of the first parameter with this key. A missing key, a bare "q" and
// "q=" all give an empty string, which callers can't tell apart. Keys are compared as sent,
// without decoding.
std::string package_index::query_value(std::string_view query, std::string_view key) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        const std::size_t equals = piece.find('=');
        if (piece.substr(0, equals) == key) {
            std::string value =
                equals == std::string_view::npos ? std::string() : std::string(piece.substr(equals + 1));
            // Plus signs turn into spaces before the escapes are decoded. In the other order "%2B"
            // would become a plus and then a space.
            for (char& c : value) {
                if (c == '+') c = ' ';
            }
            return percent_decoded(value);
        }
        start = end + 1;
    }
    return {};
}

// Routes one request and turns any standard exception of an operation into the answer of
// internal_failure. Names and versions are checked here before they reach an operation.
index_response package_index::handle(std::string_view method, std::string_view target,
                                     std::string_view authorization, std::string_view body) {
    try {
        const auto [path, query] = split_target(target);
        std::vector<std::string> segments = split_path(path);
        // "-" opens the routes of the index itself, and they leave before the segment could be
        // judged as a package name.
        if (!segments.empty() && segments.front() == "-") return dashed(method, path, segments, authorization, body);

        const std::string token = bearer(authorization);
        // Only reads need the account at this point. The changing operations receive the raw token
        // and look it up themselves. An unknown token on a GET leaves no account, so the request
        // is answered as an anonymous one.
        const std::optional<std::string> account = method == "GET" ? account_of(token) : std::nullopt;
        if (segments.empty()) {
            if (method == "GET") return list(query_value(query, "q"), account);
            return failure(405, "the package list is read with GET");
        }
        join_scope(segments);
        const std::string& name = segments[0];
        if (!package_name::valid(name)) return failure(400, "'" + name + "' is not a package name");

        if (segments.size() == 1) {
            if (method == "DELETE") return remove_package(name, token);
            if (method == "GET") {
                // This is the one route that reads the store in place, so it takes the read lock
                // itself; the lock ends with this block.
                const auto lock = reading();
                const std::optional<json> record = package_read(name);
                if (record && visible(*record, account)) return {200, record->dump(-1), "application/json", {}};
                return failure(404, "no package named " + name);
            }
            return failure(405,
                           "a package is read with GET and deleted with DELETE; a version is published with PUT "
                           "/<name>/<version>");
        }
        // Two segments are a version and four with "-" in third place are a file. Three segments,
        // or another third one, fall through to the 404 below.
        if (segments.size() == 2 || file_route(segments)) {
            const std::string& version = segments[1];
            if (!version_valid(version)) return failure(400, "'" + version + "' is not a version");
            if (segments.size() == 2) {
                if (method == "GET") return this->version(name, version, account);
                if (method == "PUT") return publish(name, version, token, body);
                if (method == "DELETE") return remove_version(name, version, token);
                return failure(405, "a version is read with GET, published with PUT and deleted with DELETE");
            }
            if (method == "GET") return download(name, version, segments[3], account);
            if (method == "PUT") return upload(name, version, segments[3], token, body);
            return failure(405, "a package file is sent with PUT and read with GET");
        }
        return failure(404, "nothing at " + path);
    } catch (const std::exception& e) {
        return internal_failure(e, method, target);
    }
}

// Serves the routes below "/-/". A route of exactly two segments is matched by its second one;
// changes to a package need at least a name and a field after "packages".
index_response package_index::dashed(std::string_view method, std::string_view path,
                                     const std::vector<std::string>& segments, std::string_view authorization,
                                     std::string_view body) {
    // Stays empty for any other length, so "/-/login/start" is not taken for "login" and ends in
    // the 404.
    const std::string second = segments.size() == 2 ? segments[1] : std::string();
    if (second == "healthz") {
        if (method != "GET") return failure(405, "healthz is read with GET");
        return answer(200, json(json::object_t{{"ok", json(true)}}));
    }
    if (second == "whoami") {
        if (method != "GET") return failure(405, "whoami is read with GET");
        const std::optional<std::string> account = account_of(bearer(authorization));
        if (!account) return failure(401, "this token belongs to no account");
        return answer(200, json(json::object_t{{"account", json(*account)}}));
    }
    if (second == "login") {
        return failure(403,
                       "this index keeps no passwords: log in with a token its operator made, pelk login --token "
                       "<token>");
    }
    if (second == "logout") {
        if (method != "POST") return failure(405, "logout is sent with POST");
        return revoke(bearer(authorization));
    }
    if (segments.size() >= 4 && segments[1] == "packages") {
        // The segments are const, so the name and field are copied before a scope sent in two
        // parts is joined.
        std::vector<std::string> field_path(segments.begin() + 2, segments.end());
        join_scope(field_path);
        return change(method, path, field_path, bearer(authorization), body);
    }
    return failure(404, "nothing at " + std::string(path));
}

// Judges a request by its head and decides how many bytes of body may follow. The larger limit is
// granted only to a file upload with a known token; anything else keeps the ordinary one. When no
// length is announced there is no refusal, and the returned limit is what bounds the body.
package_index::admission package_index::admit(std::string_view method, std::string_view target,
                                              std::string_view authorization,
                                              std::optional<std::size_t> announced) const {
    std::vector<std::string> segments = split_path(split_target(target).first);
    join_scope(segments);
    admission verdict;
    const bool upload = method == "PUT" && file_route(segments);
    // The token is looked up only for a body that needs it: a small request never
    // costs a read of the accounts.
    const bool large = announced.value_or(upload_body_limit) > request_body_limit;
    // The order of the conditions matters: the accounts are read last, once the request is known
    // to be an upload and large. An unannounced length counts as large.
    if (upload && large && account_of(bearer(authorization))) verdict.body_limit = upload_body_limit;
    if (announced && *announced > verdict.body_limit) {
        // An upload still at the small limit got there for want of a known token, so it is told to
        // log in. With a token the same route reports 413 only beyond the upload limit.
        if (upload && verdict.body_limit == request_body_limit) {
            verdict.refusal = failure(401, "sending a package needs a token: run `pelk login`");
        } else {
            verdict.refusal = failure(413, "the request's body is " + std::to_string(*announced) +
                                               " bytes; the index takes " + std::to_string(verdict.body_limit) +
                                               " at most here");
        }
    }
    return verdict;
}

}  // namespace ze::pm::index
