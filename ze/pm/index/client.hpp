#pragma once
// pelk's side of the package index: the address in use, the account's token and the
// read requests that the package manager makes. Every exchange passes through `send`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/serialization/ordered_json.hpp"
#include "ze/pm/index/index_file.hpp"
#include "ze/pm/index/index_package.hpp"
#include "ze/pm/index/index_response.hpp"
#include "ze/pm/index/index_sign_in.hpp"
#include "ze/pm/index/index_summary.hpp"
#include "ze/pm/index/index_version.hpp"

namespace ze::pm::index {

class client {
public:
    // One request; `target` is the whole address (index address, path and query).
    struct request {
        std::string method;
        std::string target;
        std::string token;
        std::string body;
        std::string content_type;  // empty for "application/json"
    };

    using transport = std::function<index_response(const request&)>;

    // The address is taken as settled (see configured_url): no trailing "/".
    explicit client(std::string address);

    const std::string& address() const { return address_; }
    // The address as messages show it: without user information, which may hold a
    // password; an address that can't be used is shown as no other address.
    std::string shown_address() const;
    // Fails unless the address is an http:// or https:// address that the web client's
    // parser takes, without a query or fragment (the paths of requests go after it):
    // nothing is sent to any other, and no token is looked up for it.
    void address_check() const;
    // The address of a route of the index: the path (from "/") after the origin and path
    // of the index address as the parser reads them; no user information, query or
    // fragment of it goes into a request.
    std::string route(std::string_view path) const;

    // The index address in use: the explicit one, else PELK_INDEX, else the address
    // files, else the built-in default; "off" and "none" give the empty text (no index).
    // Trailing "/" characters are removed.
    static std::string configured_url(std::string_view explicit_address);
    // The index address files, in order of precedence.
    static std::vector<std::filesystem::path> configuration_files();
    // The address of the first address file that holds one; empty when none does.
    static std::string configured_file_url();
    static std::filesystem::path credentials_file();
    // The credentials document: always an object with an "indexes" object.
    static core::serialization::ordered_json credentials();
    // Replaces the credentials file whole with the document, mode 0600. Call it with the
    // lock of credentials_update held, or through credentials_update.
    static void credentials_write(const core::serialization::ordered_json& document);
    // Reads, changes and writes the credentials document under an exclusive lock of a
    // file beside it, so that processes that log in and out at once lose no entry. The
    // change returns whether it changed anything; nothing is written when it did not (nor
    // user information moved out of keys). Returns what the change returned. A damaged
    // file fails with its path, unless `replace_damaged`: then it is moved aside (its
    // path followed by ".damaged") and the change starts from an empty document.
    static bool credentials_update(const std::function<bool(core::serialization::ordered_json&)>& change,
                                   bool replace_damaged = false);
    // Moves every key of "indexes" that holds user information to its address without it,
    // keeping the entry where that address has none yet; a key with "@" that is no usable
    // address goes. Whether anything changed.
    static bool credentials_without_userinfo(core::serialization::ordered_json& document);
    // The token for this client's address: PELK_TOKEN, else the credentials file's.
    std::string token() const;
    // As token(), for a request that works without one: a damaged credentials file gives
    // no token, after a warning that names it.
    std::string token_if_readable() const;
    // The key of this client's entry in the credentials document: the address without user
    // information, which may hold a password; empty for an address that can't be used.
    std::string credentials_key() const;
    // The token the document stores under credentials_key.
    std::string stored_token(const core::serialization::ordered_json& document) const;
    // Removes this client's entries from the document; whether there was one.
    bool credentials_forget(core::serialization::ordered_json& document) const;
    // Records the account and token for this client's address.
    void token_store(const std::string& account, const std::string& token) const;

    // A process-wide replacement of the transport: when it holds a function, `send`
    // hands every request to it instead of the network.
    static transport& replaced();

    // Answers over this size fail; a package file may be larger than any JSON answer.
    static constexpr std::size_t answer_limit = 64u << 20;
    static constexpr std::size_t file_answer_limit = 256u << 20;

    // Taken by value so that a package file's bytes move into the exchange, not copied.
    index_response send(request r) const { return send(std::move(r), answer_limit); }
    index_response send(request r, std::size_t limit) const;
    // The answer's body as JSON, or the failure the answer stands for.
    core::serialization::ordered_json checked(const index_response& answer, std::string_view action) const;

    static std::string escape(std::string_view text);
    static std::string escape_name(std::string_view name);

    static index_file file_from(const core::serialization::ordered_json& value);
    static index_version version_from(std::string_view name, const core::serialization::ordered_json& value);
    static index_package package_from(std::string_view name, const core::serialization::ordered_json& value);

    // A package's record, or one version's when `version` is not empty; nothing on 404.
    std::optional<core::serialization::ordered_json> record(std::string_view name, std::string_view version) const;
    std::optional<index_package> package(std::string_view name) const;
    std::vector<index_summary> search(std::string_view query) const;
    // The account the token belongs to; an index that names none fails.
    std::string whoami(const std::string& token) const;
    // A package file of a version, its bytes unchanged.
    std::string download(std::string_view name, std::string_view version, std::string_view file) const;

    // Changes a package: the request goes to /-/packages/<name>/<segments...>.
    core::serialization::ordered_json change(std::string_view method, std::string_view name,
                                             const std::vector<std::string>& segments,
                                             const core::serialization::ordered_json& body,
                                             std::string_view action) const;
    // Deletes a version, or the whole package when the version is empty.
    core::serialization::ordered_json unpublish(std::string_view name, std::string_view version) const;
    void publish(const index_version& version, const std::string& description, const std::string& token,
                 const std::string& readme, std::optional<bool> is_private) const;
    index_file upload(std::string_view name, std::string_view version, std::string_view file, std::string bytes,
                      const std::string& token) const;
    // The two steps of the sign-in that a hosted index offers.
    index_sign_in login_start(const std::string& label) const;
    std::optional<std::pair<std::string, std::string>> login_wait(const index_sign_in& pending) const;

    // The path of a package, of one of its versions, and of a file of a version.
    std::string package_path(std::string_view name) const;
    std::string version_path(std::string_view name, std::string_view version) const;
    std::string file_path(std::string_view name, std::string_view version, std::string_view file) const;

private:
    // The credentials document with user information moved out of its keys, and whether
    // that changed it; nothing when the file is damaged, with its path and the reason.
    struct credentials_reading {
        std::optional<core::serialization::ordered_json> document;
        bool moved = false;
        std::string reason;
    };
    static credentials_reading credentials_read();

    std::string address_;
};

}  // namespace ze::pm::index
