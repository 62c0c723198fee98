#pragma once
// The package index that `pelk serve` runs: plain HTTP over TCP or a unix socket in front
// of the index store, until SIGINT or SIGTERM. HTTPS is left to a proxy in front of it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ze::pm::index {

class server {
public:
    struct options {
        std::string listen;  // unix:///path, http://host:port or host:port
        std::string host;    // the public address; its path is a prefix of every request
        std::filesystem::path database;
    };

    struct listen_address {
        bool local = false;  // a unix socket
        std::string host;    // to bind, an IPv6 literal without its brackets; empty for a unix socket
        std::uint16_t port = 0;
        std::string socket_path;  // empty for TCP
    };

    // Serves until the process receives SIGINT or SIGTERM, which it blocks in the calling
    // thread, then returns. Throws runtime_exception when the listen text is invalid or
    // listening fails.
    static void run(const options& settings);

    // Throws runtime_exception for a listen text that names no socket file, no port, a
    // port out of range, or a scheme other than http:// and unix://.
    static listen_address parse_listen(std::string_view text);

    // Creates the account in the database, or gives it a new token, and returns the
    // token: "pelk_" and 64 hexadecimal digits of /dev/urandom. The old token stops
    // working at once. Throws runtime_exception for a name that can't be an account's
    // and when no randomness can be read; nothing is written then.
    static std::string account_add(const std::filesystem::path& database, std::string_view name);
};

}  // namespace ze::pm::index
