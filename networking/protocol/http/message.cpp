/*
 * Keeps an HTTP message as entries of one property map and turns it into wire bytes. Field setters
 * lower-case the name and store text under it; the start line and the body sit in the same map
 * under keys of their own, each with an alias that shadows it. The status code is parsed from the
 * start line on demand, and it decides whether a body may be written. serialize_head writes the
 * start line, the fields and, where needed, a length, and serialize puts the body after it. Start
 * line, names and values are cleaned while being written, not when stored.
 */
#include "networking/protocol/http/message.hpp"

#include <cctype>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "core/text/ascii_case.hpp"

namespace ze::networking::protocol::http {

const std::string message::start_line_key = "header";
const std::string message::body_key = "body";
const std::string message::start_line_alias = ":start-line";
const std::string message::body_alias = ":body";
const std::string message::set_cookie_key = "set-cookie";

namespace {

bool is_request_line(const std::vector<std::string>& parts) {
    // The third part tells the two kinds apart: "GET / HTTP/1.1" ends in a version, while
    // "HTTP/1.1 404 Not Found" ends in a reason.
    return parts.size() == 3 && parts[2].starts_with("HTTP/");
}

// Bytes that would end a line or a C string are written as spaces.
void append_sanitized(std::string& out, std::string_view text) {
    // Only the newly added part is scanned, so the line ends already written to out stay intact.
    std::size_t from = out.size();
    out.append(text);
    for (std::size_t i = from; i < out.size(); ++i) {
        char c = out[i];
        if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
    }
}

void append_field_line(std::string& out, std::string_view name, std::string_view value) {
    append_sanitized(out, name);
    // The separator and the line end are added outside append_sanitized, which would turn the CR
    // LF into two spaces.
    out += ": ";
    append_sanitized(out, value);
    out += "\r\n";
}

}  // namespace

std::string message::string_value(const std::string& key) const {
    auto value = property_get_variant(key);
    if (!value) return {};
    if (auto* text = std::get_if<std::string>(&value->base())) return std::move(*text);
    return {};
}

void message::set_request_line(std::string method, std::string target, std::string version) {
    std::string line;
    // The extra 2 is for the two spaces between the parts.
    line.reserve(method.size() + target.size() + version.size() + 2);
    line.append(method).append(" ").append(target).append(" ").append(version);
    property_set(start_line_key, line);
}

void message::set_status_line(int code, std::string reason, std::string version) {
    // A code without a known phrase leaves the reason empty, and the line then ends in a space:
    // "HTTP/1.1 299 ".
    if (reason.empty()) reason = detail::reason_phrase(code);
    property_set(start_line_key, version + " " + std::to_string(code) + " " + reason);
}

message message::response(int code, std::initializer_list<std::pair<std::string, std::string>> fields) {
    message m;
    m.set_status_line(code, "", "HTTP/1.1");
    // set_field replaces, so when a name occurs twice in the list, in whatever case, the later
    // value wins.
    for (const auto& [name, value] : fields) m.set_field(name, value);
    return m;
}

std::optional<std::string> message::field(std::string_view name) const {
    std::string key = detail::to_lower(name);
    auto value = property_get_variant(key);
    if (!value) return std::nullopt;
    auto* text = std::get_if<std::string>(&value->base());
    // An entry that isn't text reads as absent here, although has_field reports it as present.
    if (!text) return std::nullopt;
    // The stored newlines between cookies are shown to the caller as commas: "x=1\ny=2" is
    // returned as "x=1,y=2". The stored value keeps its newlines, which serialize_head needs to
    // split it again.
    if (key == set_cookie_key) {
        for (auto& c : *text)
            if (c == '\n') c = ',';
    }
    return std::move(*text);
}

bool message::has_field(std::string_view name) const {
    return property_get_variant(detail::to_lower(name)).has_value();
}

void message::set_field(std::string_view name, std::string value) {
    property_set(detail::to_lower(name), value);
}

void message::append_field(std::string_view name, std::string value) {
    std::string key = detail::to_lower(name);
    auto old = property_get_variant(key);
    auto* text = old ? std::get_if<std::string>(&old->base()) : nullptr;
    // With no earlier text there is nothing to join, so the value is stored alone; an entry of
    // another kind is replaced.
    if (!text) {
        property_set(key, value);
        return;
    }
    // The separator goes in before the new value: "a" and "b" become "a,b", but two cookies become
    // "x=1\ny=2". The joined text must then be stored again under the key.
    text->push_back(key == set_cookie_key ? '\n' : ',');
    text->append(value);
    property_set(key, *text);
}

void message::remove_field(std::string_view name) {
    std::string key = detail::to_lower(name);
    // Leaving early matters: the rebuild below drops entries that aren't text, so removing an
    // absent name must not reach it.
    if (!property_get_variant(key)) return;
    // Removal works by building a second map from the text entries whose key differs. The start
    // line and the body are carried over like fields when they are text.
    object rebuilt;
    for (const auto& [k, value] : *this) {
        if (k == key) continue;
        if (auto* text = std::get_if<std::string>(&value.base())) rebuilt.property_set(k, *text);
    }
    // Assigning the base part replaces the whole state, because message adds no data members of
    // its own.
    object::operator=(std::move(rebuilt));
}

void message::set_body(std::string body) { property_set(body_key, std::move(body)); }

std::string message::take_body() {
    // Both entries are taken before one is chosen. Were only the alias removed, a body stored
    // under body_key would show up again in the next read.
    std::optional<ze::core::containers::variant> alias = property_take(body_alias);
    std::optional<ze::core::containers::variant> value = property_take(body_key);
    auto& taken = alias ? alias : value;
    if (!taken) return {};
    auto* text = std::get_if<std::string>(&taken->base());
    return text != nullptr ? std::move(*text) : std::string();
}

std::string message::start_line() const {
    // An alias that is present decides the result even when it isn't text: the answer is then
    // empty, with no fall back to start_line_key.
    if (auto v = property_get_variant(start_line_alias)) {
        if (auto* text = std::get_if<std::string>(&v->base())) return std::move(*text);
        return {};
    }
    return string_value(start_line_key);
}

std::string message::body() const {
    if (auto v = property_get_variant(body_alias)) {
        if (auto* text = std::get_if<std::string>(&v->base())) return std::move(*text);
        return {};
    }
    return string_value(body_key);
}

std::vector<std::string> message::split_start_line() const {
    std::string line = start_line();
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // At most two splits are made, so the last part keeps its spaces: "HTTP/1.0 301 Moved
    // Permanently" gives three parts, the third "Moved Permanently". Two spaces in a row give an
    // empty part between them.
    while (parts.size() < 2) {
        std::size_t space = line.find(' ', pos);
        if (space == std::string::npos) break;
        parts.push_back(line.substr(pos, space - pos));
        pos = space + 1;
        if (pos >= line.size()) break;
    }
    // The last part is pushed even when nothing is left, so an empty line gives one empty part and
    // "word " gives "word" and "".
    parts.push_back(pos < line.size() ? line.substr(pos) : std::string());
    return parts;
}

int message::status_code() const {
    auto parts = split_start_line();
    if (parts.size() < 2 || is_request_line(parts)) return 0;
    const std::string& code = parts[1];
    if (code.empty()) return 0;
    int value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return 0;
        int digit = c - '0';
        // The check comes before the multiplication, since signed overflow is undefined. With a
        // 32-bit int, value 214748364 and digit 7 pass and give 2147483647; digit 8 lowers the
        // bound to 214748363 and is refused.
        if (value > (INT_MAX - digit) / 10) return 0;  // does not fit: no status code
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// Answers that never carry a body (RFC 9110 6.4.1): a body set on one would be read as the
// next answer, and an added Content-Length would be wrong for a 304 and forbidden for the others.
bool bodiless_code(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

}  // namespace

std::string message::serialize_head() const {
    std::string out;
    out.reserve(256);
    std::string line = start_line();
    append_sanitized(out, line);
    out += "\r\n";

    const bool bodiless = bodiless_code(status_code());
    const std::size_t content_size = bodiless ? 0 : body_size();
    bool has_length = false;
    bool has_coding = false;
    bool body_stored = false;
    // Each field is visited in place: an iteration would copy every value, the body too.
    property_each([&](const std::string& key, const ze::core::containers::variant& value) {
        // Noted before the return below, so that a body stored as empty text still counts as set
        // when the length is decided.
        if (key == body_key || key == body_alias) body_stored = true;
        if (key == start_line_key || key == start_line_alias || key == body_key || key == body_alias) return;
        auto* text = std::get_if<std::string>(&value.base());
        if (!text) return;
        if (key == "content-length") has_length = true;
        if (key == "transfer-encoding") has_coding = true;
        std::string name = detail::canonical_header_name(key);
        if (key == set_cookie_key) {
            // Each cookie keeps its own line; the pieces are split before any cleaning.
            std::string_view rest = *text;
            for (;;) {
                // Without a further newline, substr receives npos and yields the whole rest, which
                // is the last cookie. A value ending in a newline therefore gives one more, empty
                // line.
                std::size_t newline = rest.find('\n');
                append_field_line(out, name, rest.substr(0, newline));
                if (newline == std::string_view::npos) break;
                rest.remove_prefix(newline + 1);
            }
        } else {
            append_field_line(out, name, *text);
        }
    });

    // A body with content needs its length in either direction. An empty one gets "Content-Length:
    // 0" only in a status line's message, and only if a body was stored; a request with an empty
    // body gets none.
    bool write_length = content_size != 0;
    if (!write_length && body_stored) {
        auto parts = split_start_line();
        write_length = parts.size() >= 2 && !is_request_line(parts);
    }
    // A length or transfer coding already among the fields is left to frame the body, so no second
    // length is written beside it.
    if (write_length && !has_length && !has_coding && !bodiless) {
        out += "Content-Length: ";
        out += std::to_string(content_size);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::vector<std::byte> message::serialize() const {
    const std::string head = serialize_head();
    return with_body([&](std::string_view body) {
        // The same test as in serialize_head, so that head and body agree: a 304 may state a
        // length, yet no body bytes follow.
        if (bodiless_code(status_code())) body = {};
        std::vector<std::byte> bytes(head.size() + body.size());
        if (!head.empty()) std::memcpy(bytes.data(), head.data(), head.size());
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!body.empty()) std::memcpy(bytes.data() + head.size(), body.data(), body.size());
        return bytes;
    });
}

namespace detail {

std::string reason_phrase(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 417: return "Expectation Failed";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return {};
    }
}

std::string to_lower(std::string_view text) { return core::text::ascii_lower(text); }

std::string trim_ows(std::string_view text) {
    std::size_t begin = text.find_first_not_of(" \t");
    // Text made only of blanks returns here, so the search for the end below is sure to find a
    // character.
    if (begin == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

std::string canonical_header_name(std::string_view name) {
    // Names whose usual spelling is not the first letter of each word raised.
    static const std::unordered_map<std::string_view, std::string_view> known = {
        {"www-authenticate", "WWW-Authenticate"}, {"content-md5", "Content-MD5"}, {"etag", "ETag"},
        {"te", "TE"}, {"dnt", "DNT"}, {"x-xss-protection", "X-XSS-Protection"},
    };
    // The keys are lower-case and compared exactly, so "etag" becomes "ETag" while "ETAG" misses
    // the table and passes through the loop unchanged.
    if (auto hit = known.find(name); hit != known.end()) return std::string(hit->second);
    std::string out(name);
    bool word_start = true;
    for (auto& c : out) {
        // std::isalpha and std::toupper are undefined for negative values other than EOF, which a
        // plain char above 0x7f could be.
        auto byte = static_cast<unsigned char>(c);
        if (word_start && std::isalpha(byte)) c = static_cast<char>(std::toupper(byte));
        // Only a hyphen opens a new word. A digit closes the start without being raised, so "x-1a"
        // becomes "X-1a", not "X-1A".
        word_start = c == '-';
    }
    return out;
}

}  // namespace detail

}  // namespace ze::networking::protocol::http
