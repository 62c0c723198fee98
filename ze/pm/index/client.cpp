/*
 * Talks to a package index over HTTP: settles the index's address, picks a token for it, sends
 * requests and turns the JSON answers into records. A lookup builds its URL with route and goes
 * out through send; checked then returns the parsed body or throws with the index's reason. Tokens
 * come from PELK_TOKEN or from the credentials file, whose entries are keyed by the address
 * without user information. A replacement transport, shared by the whole process, can stand in for
 * the network.
 */
#include "ze/pm/index/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "ze/pm/web/client.hpp"
#include "ze/pm/workspace/installation.hpp"
#include "networking/protocol/http/url_parts.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "core/log/journal.hpp"
#include "core/text/printable.hpp"

namespace ze::pm::index {

using core::log::journal;
using core::log::journal_level;
using core::serialization::ordered_json;

namespace {

// The hosted index that pelk talks to when nothing else is configured.
constexpr std::string_view default_index = "https://index.pelk.dev";

// An unset variable and an empty one read the same, so callers only test for empty.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// White space of an address file: blank, tab and carriage return.
std::string_view trimmed(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const std::size_t last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

// With neither variable set this is .config/pelk under the working directory, whereas
// configuration_files then lists no file of the user's.
std::filesystem::path configuration_directory() {
    if (const std::string xdg = environment("XDG_CONFIG_HOME"); !xdg.empty()) return std::filesystem::path(xdg) / "pelk";
    std::string home = environment("HOME");
    if (home.empty()) home = ".";
    return std::filesystem::path(home) / ".config" / "pelk";
}

// Why no index can be reached at the address; empty when one can.
std::string address_refusal(std::string_view address) {
    const auto parts = networking::protocol::http::detail::parse_url(address);
    if (!parts.ok) return parts.error;
    if (parts.scheme != "http" && parts.scheme != "https") return "pelk talks to an index at an http:// or https:// address";
    // A route after "?x=1" or "#x" would be part of the query or fragment, and each request
    // would reach the index's root instead.
    if (address.find_first_of("?#") != std::string_view::npos) {
        return "an index address has no query or fragment: the paths of pelk's requests go after it";
    }
    return {};
}

}  // namespace

client::client(std::string address) : address_(std::move(address)) {}

std::string client::shown_address() const { return networking::protocol::http::detail::without_userinfo(address_); }

// The message names the address through shown_address, since address_ may carry a user name and
// password.
void client::address_check() const {
    if (const std::string why = address_refusal(address_); !why.empty())
        throw runtime_exception("The index address {} can't be used: {}", shown_address(), why);
}

std::string client::route(std::string_view path) const {
    const auto parts = networking::protocol::http::detail::parse_url(address_);
    // No address: sending refuses it as it is.
    if (!parts.ok || parts.scheme.empty()) return address_ + std::string(path);
    // Without a '?' find gives npos, and substr takes the whole target. Slashes at the end are
    // dropped because path brings its own: a target of /base/ and the path /-/whoami join as
    // /base/-/whoami.
    std::string_view base = std::string_view(parts.target).substr(0, parts.target.find('?'));
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return parts.scheme + "://" + parts.authority + std::string(base) + std::string(path);
}

// An address that address_refusal turns down has no key, and stored_token takes the empty key as
// having no token.
std::string client::credentials_key() const { return address_refusal(address_).empty() ? shown_address() : std::string(); }

// The order is the precedence, as configured_file_url stops at the first address it finds: the
// user's file, then the one under the installation's prefix, then the system's. HOME is looked at
// only when XDG_CONFIG_HOME is unset or empty.
std::vector<std::filesystem::path> client::configuration_files() {
    std::vector<std::filesystem::path> files;
    if (const std::string xdg = environment("XDG_CONFIG_HOME"); !xdg.empty()) {
        files.push_back(std::filesystem::path(xdg) / "pelk" / "index");
    } else if (const std::string home = environment("HOME"); !home.empty()) {
        files.push_back(std::filesystem::path(home) / ".config" / "pelk" / "index");
    }
    if (const std::filesystem::path prefix = installation::own_prefix(); !prefix.empty()) {
        files.push_back(prefix / "etc" / "pelk" / "index");
    }
    files.emplace_back("/etc/pelk/index");
    return files;
}

// The first line with content decides, and later lines aren't read. A file that can't be opened,
// or that holds only blank lines and # comments, passes the search on to the next one.
std::string client::configured_file_url() {
    for (const auto& file : configuration_files()) {
        std::ifstream in(file);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            const std::string_view content = trimmed(line);
            if (content.empty() || content.front() == '#') continue;
            return std::string(content);
        }
    }
    return {};
}

// The first source that isn't empty wins: the caller's address, PELK_INDEX, the files, then the
// default. The words off and none are tested after these fallbacks and so work from each source.
// An empty PELK_INDEX doesn't switch the index off; it lets the search go on to the files.
std::string client::configured_url(std::string_view explicit_address) {
    std::string address(explicit_address);
    if (address.empty()) address = environment("PELK_INDEX");
    if (address.empty()) address = configured_file_url();
    if (address.empty()) address = default_index;
    if (address == "off" || address == "none") return {};
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

std::filesystem::path client::credentials_file() { return configuration_directory() / "credentials.json"; }

// Tells a file that can't be opened from one that doesn't parse: the first gives a document with
// an empty "indexes" object, the second gives no document but a reason. The callers decide whether
// that reason is an error or a warning.
client::credentials_reading client::credentials_read() {
    credentials_reading reading;
    ordered_json document;
    const std::filesystem::path file = credentials_file();
    if (std::ifstream in{file, std::ios::binary}) {
        std::ostringstream text;
        text << in.rdbuf();
        try {
            document = parse_json(text.str());
        } catch (const std::exception& e) {
            reading.reason = e.what();
            return reading;
        }
    }
    // Both levels are made objects here because credentials_without_userinfo calls as_object on
    // "indexes" and stored_token searches it without checking. A root or an "indexes" of another
    // type is replaced by an empty object.
    if (!document.is_object()) document = ordered_json(ordered_json::object_t{});
    const ordered_json* indexes = document.find("indexes");
    if (indexes == nullptr || !indexes->is_object()) document["indexes"] = ordered_json(ordered_json::object_t{});
    // This changes the copy in memory only; moved tells the callers that the file itself still has
    // such keys.
    reading.moved = credentials_without_userinfo(document);
    reading.document = std::move(document);
    return reading;
}

bool client::credentials_without_userinfo(ordered_json& document) {
    namespace http = networking::protocol::http::detail;
    auto& members = document["indexes"].as_object();
    bool changed = false;
    for (std::size_t i = 0; i < members.size();) {
        // A reference into members, so it must not be read once the entry has been rewritten or
        // erased below.
        const std::string& key = members[i].first;
        const auto parts = http::parse_url(key);
        std::optional<std::string> bare;
        if (parts.ok && !parts.scheme.empty()) {
            if (!http::find_userinfo(key)) {
                ++i;
                continue;
            }
            bare = http::without_userinfo(key);
        } else if (key.find('@') == std::string::npos) {
            ++i;
            continue;
        }
        changed = true;
        // The entry keeps its place under its address, unless that address has an entry
        // already: written without user information, by this pelk, it is the newer one.
        const bool taken = bare && std::any_of(members.begin(), members.end(),
                                               [&](const auto& member) { return member.first == *bare; });
        if (bare && !taken) {
            members[i].first = std::move(*bare);
            ++i;
        } else {
            members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return changed;
}

// Throws when the file doesn't parse, where token_if_readable goes on without a token.
ordered_json client::credentials() {
    credentials_reading reading = credentials_read();
    if (!reading.document) throw runtime_exception("{}: {}", credentials_file().string(), reading.reason);
    if (reading.moved) {
        // The file loses its user information now, not at the next login; a file that
        // can't be rewritten keeps it, with a warning, and the command goes on.
        try {
            credentials_update([](ordered_json&) { return false; });
        } catch (const std::exception& e) {
            journal::emit_if(journal_level::warn,
                             "{} keys a token by an index address with user information, and can't be rewritten "
                             "without it: {}",
                             credentials_file().string(), std::string(e.what()));
        }
    }
    // credentials_read has already rekeyed this document, so the caller gets the same result
    // whether or not the rewrite worked. Without the move it would be copied.
    return std::move(*reading.document);
}

// PELK_TOKEN goes before the file, which isn't read when the variable is set. The address is
// checked first, so an unusable one is reported even with a token at hand.
std::string client::token() const {
    address_check();
    if (std::string token = environment("PELK_TOKEN"); !token.empty()) return token;
    return stored_token(credentials());
}

// For requests that may go out without a token: a credentials file that doesn't parse costs a
// warning and gives an empty token, while an unusable address still throws.
std::string client::token_if_readable() const {
    address_check();
    if (std::string token = environment("PELK_TOKEN"); !token.empty()) return token;
    credentials_reading reading = credentials_read();
    if (!reading.document) {
        // The flag is static, so the warning appears once per process even when many lookups, from
        // several threads, read the same broken file.
        static std::once_flag warned;
        std::call_once(warned, [&] {
            journal::emit_if(journal_level::warn, "{}: {}. Going on without a token; `pelk login` replaces the file",
                             credentials_file().string(), reading.reason);
        });
        return {};
    }
    // credentials reads the file again and tries to rewrite it; using the document at hand would
    // leave the user information on disk.
    if (reading.moved) return stored_token(credentials());
    return stored_token(*reading.document);
}

std::string client::stored_token(const ordered_json& document) const {
    const std::string key = credentials_key();
    if (key.empty()) return {};
    // An index without an entry, or an entry without a token, gives an empty string, for which
    // send writes no authorization field.
    const ordered_json* entry = document["indexes"].find(key);
    return entry == nullptr ? std::string() : entry->get_string("token", "");
}

// One slot for the whole process, made on first use. It is returned by reference so that assigning
// to the result installs a transport; while it tests false, send uses the web client.
client::transport& client::replaced() {
    static transport replacement;
    return replacement;
}

index_response client::send(request r, std::size_t limit) const {
    // A replacement answers before the address is checked, so it works with any address, and limit
    // isn't passed to it.
    if (const transport& replacement = replaced()) return replacement(r);
    address_check();
    web::request exchange;
    exchange.method = r.method;
    exchange.url = r.target;
    exchange.headers.emplace_back("accept", "application/json");
    // The web client drops this field on a redirect to another origin.
    if (!r.token.empty()) exchange.headers.emplace_back("authorization", "Bearer " + r.token);
    // A request without a body gets no content-type; a body without a type of its own is sent as
    // JSON.
    if (!r.body.empty()) {
        exchange.headers.emplace_back("content-type", r.content_type.empty() ? "application/json" : r.content_type);
    }
    exchange.body = std::move(r.body);
    web::fetch_options options;
    options.idle_timeout = 30000;
    options.connect_timeout = 10000;
    options.max_redirects = 5;
    options.max_answer_bytes = limit;
    web::response answer = web::client::fetch(std::move(exchange), options);
    // The type is a constant here, not what the server sent, so it can't tell whether the body is
    // JSON. checked finds that out by parsing.
    return {answer.status, std::move(answer.body), "application/json", {}};
}

// Returns the parsed body for a status from 200 to 299 and throws for the rest. The action
// completes the sentence "Couldn't ...", so callers pass a phrase such as "log in".
ordered_json client::checked(const index_response& answer, std::string_view action) const {
    const bool success = answer.status >= 200 && answer.status <= 299;
    ordered_json value;
    try {
        value = parse_json(answer.body);
    } catch (const std::exception&) {
        // A failed request may well have a body that isn't JSON, such as a proxy's error page.
        // That is no error of its own: value stays without an "error" member, and the status is
        // reported below.
        if (success) {
            throw runtime_exception("Couldn't {}: {} did not answer with JSON. Is it a pelk index?", action,
                                    shown_address());
        }
    }
    if (!success) {
        // The reason is text from the server that ends up in an error message, hence the pass
        // through printable.
        std::string reason = core::text::printable(value.get_string("error", ""));
        if (reason.empty()) reason = "no reason given";
        throw runtime_exception("Couldn't {}: {} ({} answered {})", action, reason, shown_address(),
                                std::to_string(answer.status));
    }
    return value;
}

// Percent-encodes each byte except ASCII letters, digits and - . _ ~, so the result fits in one
// path segment or query value: "a/b" becomes a%2Fb. Text in UTF-8 is encoded byte by byte.
std::string client::escape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 is negative, and the shift below would index
        // outside hex. Unsigned, it gives C and 3, written %C3.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Keeps the @ and the first slash of a scoped name, which then spans two path segments: "@a/b+c"
// becomes @a/b%2Bc. A further slash is escaped, and "@/x", with nothing between @ and slash, is
// escaped whole as %40%2Fx.
std::string client::escape_name(std::string_view name) {
    const std::size_t slash = name.find('/');
    if (!name.empty() && name.front() == '@' && slash != std::string_view::npos && slash > 1) {
        return "@" + escape(name.substr(1, slash - 1)) + "/" + escape(name.substr(slash + 1));
    }
    return escape(name);
}

index_file client::file_from(const ordered_json& value) {
    index_file file;
    file.file = value.get_string("file", "");
    file.format = value.get_string("format", "");
    file.arch = value.get_string("arch", "");
    file.sha256 = value.get_string("sha256", "");
    // The parser may hold a number as an integer or a double, so both are taken, a fraction being
    // cut off. A value of another type leaves size as the index_file was constructed.
    if (const ordered_json* size = value.find("size")) {
        if (size->is_integer()) {
            file.size = std::get<std::int64_t>(size->value);
        } else if (size->is_double()) {
            file.size = static_cast<std::int64_t>(std::get<double>(size->value));
        }
    }
    return file;
}

// The package name is the caller's; a name inside value isn't read.
index_version client::version_from(std::string_view name, const ordered_json& value) {
    index_version version;
    version.package = std::string(name);
    version.version = value.get_string("version", "");
    version.repository = value.get_string("repository", "");
    version.revision = value.get_string("revision", "");
    version.commit = value.get_string("commit", "");
    version.deprecated = value.get_string("deprecated", "");
    version.published = value.get_string("published", "");
    version.yanked = value.get_bool("yanked", false);
    for (const auto& dependency : value["dependencies"].as_array()) {
        // Only the name and the constraint are read from the answer; the other two texts stay
        // empty.
        version.dependencies.emplace_back(dependency.get_string("name", ""), dependency.get_string("constraint", ""),
                                          "", "");
    }
    for (const auto& file : value["files"].as_array()) version.files.push_back(file_from(file));
    return version;
}

index_package client::package_from(std::string_view name, const ordered_json& value) {
    index_package package;
    package.name = std::string(name);
    package.description = value.get_string("description", "");
    package.owner = value.get_string("owner", "");
    package.deprecated = value.get_string("deprecated", "");
    package.is_private = value.get_bool("private", false);
    for (const auto& maintainer : value["maintainers"].as_array()) package.maintainers.push_back(maintainer.as_string());
    for (const auto& [tag, version] : value["tags"].as_object()) package.tags.emplace_back(tag, version.as_string());
    for (const auto& version : value["versions"].as_array()) package.versions.push_back(version_from(name, version));
    // In a package "yanked" is an array of versions, while version_from reads the same word as a
    // flag of one version.
    for (const auto& version : value["yanked"].as_array()) package.yanked.push_back(version_from(name, version));
    return package;
}

std::string client::package_path(std::string_view name) const { return route("/" + escape_name(name)); }

std::string client::version_path(std::string_view name, std::string_view version) const {
    return package_path(name) + "/" + escape(version);
}

// The name, the version and the file are escaped separately, so only the slashes added here divide
// the path: for @a/b, 1.0+x and f.zip it ends in /@a/b/1.0%2Bx/-/f.zip.
std::string client::file_path(std::string_view name, std::string_view version, std::string_view file) const {
    return version_path(name, version) + "/-/" + escape(file);
}

// An empty version asks for the whole package. No value means that the index answered 404; other
// failing statuses throw in checked.
std::optional<ordered_json> client::record(std::string_view name, std::string_view version) const {
    std::string target = version.empty() ? package_path(name) : version_path(name, version);
    std::string action = "look up " + std::string(name);
    if (!version.empty()) action += " " + std::string(version);
    const index_response answer = send({"GET", target, token_if_readable(), "", ""});
    if (answer.status == 404) return std::nullopt;
    return checked(answer, action);
}

std::optional<index_package> client::package(std::string_view name) const {
    std::optional<ordered_json> value = record(name, "");
    if (!value) return std::nullopt;
    return package_from(name, *value);
}

std::vector<index_summary> client::search(std::string_view query) const {
    std::string target = route("/");
    // Escaping keeps the query one value of q: "a&b" is sent as ?q=a%26b, where a bare & would
    // begin another parameter.
    if (!query.empty()) target += "?q=" + escape(query);
    const ordered_json value = checked(send({"GET", target, token_if_readable(), "", ""}), "list the packages");
    std::vector<index_summary> rows;
    for (const auto& row : value["packages"].as_array()) {
        rows.push_back({row.get_string("name", ""), row.get_string("description", ""), row.get_string("latest", ""),
                        row.get_bool("private", false)});
    }
    return rows;
}

// Sends the token it is given and reads neither PELK_TOKEN nor the file, so a token can be tried
// before it is stored.
std::string client::whoami(const std::string& token) const {
    std::string account = checked(send({"GET", route("/-/whoami"), token, "", ""}), "log in").get_string("account", "");
    // No account is no sign-in: a token kept for it would be taken for one.
    if (account.empty()) throw runtime_exception("Couldn't log in: {} named no account for the token", shown_address());
    return account;
}

std::string client::download(std::string_view name, std::string_view version, std::string_view file) const {
    index_response answer = send({"GET", file_path(name, version, file), token_if_readable(), "", ""}, file_answer_limit);
    // A good answer holds the file's own bytes and must not be parsed as JSON. For other statuses
    // checked throws with the index's reason, so the return below is reached only on success.
    if (answer.status < 200 || answer.status > 299) checked(answer, "download " + std::string(file));
    return std::move(answer.body);
}

}  // namespace ze::pm::index
