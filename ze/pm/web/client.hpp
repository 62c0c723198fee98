#pragma once
// The package manager's blocking HTTP(S) client. Each exchange makes one connection for
// one request ("connection: close"), on a private event loop that the calling thread
// drives until the answer is in; `fetch` follows redirects on top of it. Every failure
// is a runtime_exception.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "networking/core/socket_address.hpp"
#include "networking/protocol/http/message.hpp"

namespace ze::networking::crypto::x509 {
class trust_store;
}
namespace ze::networking::protocol::tls {
struct client_config;
}

namespace ze::pm::web {

struct request {
    std::string method = "GET";  // as written on the wire
    std::string url;             // absolute, http:// or https://
    std::vector<std::pair<std::string, std::string>> headers;  // any letter case
    std::string body;
    // When set, takes the body of a 2xx answer piece by piece instead of the response;
    // returning false abandons the transfer.
    std::function<bool(std::span<const std::byte>)> sink;
};

struct response {
    std::int32_t status = 0;
    std::string url;  // the last URL requested, after redirects
    networking::protocol::http::message head;
    std::string body;  // empty when a sink took it
};

struct fetch_options {
    std::int64_t idle_timeout = 30000;     // ms without arriving data (or outgoing progress)
    std::int64_t connect_timeout = 10000;  // ms, capped by idle_timeout; includes the TLS handshake
    std::int32_t max_redirects = 5;
    std::uint64_t max_answer_bytes = 64 * 1024 * 1024;  // a body collected into the response
    // The TLS settings of https; client::tls_config() when empty.
    std::shared_ptr<const networking::protocol::tls::client_config> tls;
};

class client {
public:
    // One exchange after another until an answer that is not a redirect to follow.
    static response fetch(request r, const fetch_options& options);
    // One request and its answer, without redirects.
    static response exchange(const request& r, const fetch_options& options);

    // "scheme://host:port", the host in lower case and the port always written.
    static std::string origin(std::string_view url);
    // The absolute URL that a "location" value designates relative to base.
    static std::string resolve(std::string_view base, std::string_view location);
    // The variable's value when it is set and not empty, else the fallback.
    static std::string environment(const char* name, const std::string& fallback);

    // The TLS settings of https exchanges: checked against `trust`, or not at all when
    // PELK_TLS_INSECURE is "1" (with one warning for the process).
    static networking::protocol::tls::client_config tls_config();
    // The certificate authorities of https: SSL_CERT_FILE and SSL_CERT_DIR when either is
    // set, else the system's; loaded once per process, read-only after.
    static std::shared_ptr<const networking::crypto::x509::trust_store> trust();
    // A store of the PEM certificates of the file and of the regular files of each
    // directory of the ":"-separated list.
    static std::shared_ptr<networking::crypto::x509::trust_store> trust_load(const std::string& file,
                                                                             const std::string& directories);

    // One connection attempt to one address, and its state (ze/pm/web/exchange_state.hpp).
    struct exchange_state;
    struct attempt_target {
        std::string address;  // numeric address text, or a name to resolve
        std::uint16_t port = 0;
        std::string host;     // the URL's host: the TLS server name
        std::optional<networking::core::socket_address> resolved;  // the address, when resolved
        bool https = false;
        bool head = false;    // the method is HEAD: the answer has no body
        std::shared_ptr<const networking::protocol::tls::client_config> tls;  // for https
    };
    static std::shared_ptr<exchange_state> attempt(const request& r, const fetch_options& options,
                                                   std::span<const std::byte> head_bytes,
                                                   const attempt_target& target);
    // Starts the inactivity timer of the attempt.
    static void arm(const std::shared_ptr<exchange_state>& state, std::int64_t delay, std::int64_t idle_timeout);
};

}  // namespace ze::pm::web
