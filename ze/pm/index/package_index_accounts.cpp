// Accounts of the index: a name and the SHA-256 of its one bearer token, in
// "accounts.json". Tokens themselves are never stored.
#include <cstddef>
#include <string>
#include <utility>

#include "ze/pm/index/package_index.hpp"
#include "ze/pm/model/sha256.hpp"

namespace ze::pm::index {

namespace {

using json = package_index::json;

// Equal digests, in time that does not depend on where they differ: the stored digest
// must not be guessable by timing the answers to made-up tokens. A blanked digest never
// matches, as the one compared with it is always 64 digits long.
bool same_digest(std::string_view stored, std::string_view digest) noexcept {
    if (stored.size() != digest.size() || digest.empty()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        difference |= static_cast<unsigned char>(stored[i] ^ digest[i]);
    }
    return difference == 0;
}

// The file holds digests only, yet they are a list of who may publish: nobody but the
// index's own account reads it, from the moment each new file is created.
constexpr std::filesystem::perms accounts_mode = std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write;

void accounts_write(const std::filesystem::path& path, json accounts) {
    json document(json::object_t{{"schema", json(1)}, {"accounts", std::move(accounts)}});
    package_index::write(path, document, accounts_mode);
}

}  // namespace

json package_index::accounts_read() const {
    std::optional<json> document = read(accounts_file());
    if (!document) return json(json::array_t{});
    const json* accounts = document->find("accounts");
    if (accounts == nullptr || !accounts->is_array()) return json(json::array_t{});
    return *accounts;
}

bool package_index::account_exists(std::string_view name) const {
    const json accounts = accounts_read();
    for (const json& account : accounts.as_array()) {
        if (account["name"].as_string() == name) return true;
    }
    return false;
}

std::optional<std::string> package_index::account_of(std::string_view token) const {
    if (token.empty()) return std::nullopt;
    const std::string digest = sha256::of(token);
    const auto lock = reading();
    const json accounts = accounts_read();
    for (const json& account : accounts.as_array()) {
        if (same_digest(account["token"].as_string(), digest)) return account["name"].as_string();
    }
    return std::nullopt;
}

index_response package_index::revoke(std::string_view token) {
    const std::string digest = sha256::of(token);
    const auto lock = changing();
    json accounts = accounts_read();
    std::optional<std::string> revoked;
    if (!token.empty()) {
        for (json& account : accounts.as_array()) {
            const json& stored = account;  // reading must not add the key
            if (!account.is_object() || !same_digest(stored["token"].as_string(), digest)) continue;
            account["token"] = json("");
            revoked = stored["name"].as_string();
        }
    }
    if (!revoked) return failure(401, "this token belongs to no account");
    accounts_write(accounts_file(), std::move(accounts));
    return {200, json(json::object_t{{"account", json(*revoked)}}).dump(-1), "application/json", {}};
}

void package_index::account_set(std::string_view name, std::string_view token) {
    const std::string digest = sha256::of(token);
    const auto lock = changing();
    json accounts = accounts_read();
    bool found = false;
    for (json& account : accounts.as_array()) {
        const json& stored = account;  // reading must not add the key
        if (!account.is_object() || stored["name"].as_string() != name) continue;
        account["token"] = json(digest);
        found = true;
    }
    if (!found) accounts.push_back(json(json::object_t{{"name", json(name)}, {"token", json(digest)}}));
    accounts_write(accounts_file(), std::move(accounts));
}

}  // namespace ze::pm::index
