#pragma once
// pelk's side of the package index: the address in use, the account's token and the
// read requests that the package manager makes. Every exchange passes through `send`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/serialization/ordered_json.hpp"
#include "ze/pm/index/index_file.hpp"
#include "ze/pm/index/index_package.hpp"
#include "ze/pm/index/index_response.hpp"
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
    // The token for this client's address: PELK_TOKEN, else the credentials file's.
    std::string token() const;

    // A process-wide replacement of the transport: when it holds a function, `send`
    // hands every request to it instead of the network.
    static transport& replaced();

    index_response send(const request& r) const;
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
    // The bytes of one file of a version; throws on any failure.
    std::string download(std::string_view name, std::string_view version, std::string_view file) const;

private:
    std::string address_;
};

}  // namespace ze::pm::index
