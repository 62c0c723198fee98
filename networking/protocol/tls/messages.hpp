#pragma once
// The ClientHello builder and one parser per server message the client understands.
// Parsers judge only the wire format; whether a value fits the handshake is the
// handshake's decision.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "networking/protocol/tls/codec.hpp"

namespace ze::networking::protocol::tls {

// SHA-256 of "HelloRetryRequest" (RFC 8446 section 4.1.3).
extern const std::array<std::byte, 32> hello_retry_request_marker;

struct psk_offer {
    std::vector<std::byte> identity;  // the ticket
    std::uint32_t obfuscated_ticket_age = 0;
    std::size_t binder_length = 0;
};

struct client_hello_params {
    std::array<std::byte, 32> random{};
    std::vector<std::byte> session_id;
    std::vector<cipher_suite> cipher_suites;
    std::string server_name;  // empty: no server_name extension
    std::vector<std::string> alpn_protocols;
    named_group key_share_group = groups::x25519;
    std::span<const std::byte> key_share;  // points into the client's storage
    std::vector<signature_scheme> signature_schemes;
    std::optional<std::span<const std::byte>> cookie;
    std::vector<std::uint16_t> supported_versions;
    std::vector<named_group> supported_groups;
    bool encrypt_then_mac = false;
    bool status_request = false;
    std::optional<std::vector<std::byte>> session_ticket;
    bool psk_modes = false;
    std::optional<psk_offer> psk;
};

// The whole handshake message; fails when a field is too long for its length prefix (a
// HelloRetryRequest cookie near 64 KiB makes the extensions block overflow).
result<std::vector<std::byte>> build_client_hello(const client_hello_params& hello);

struct parsed_server_hello {
    bool is_hello_retry_request = false;
    std::array<std::byte, 32> random{};
    std::uint16_t cipher_suite = 0;
    std::uint16_t legacy_version = 0;
    std::optional<std::uint16_t> selected_version;
    bool extended_master_secret = false;
    bool encrypt_then_mac = false;
    std::vector<std::byte> session_id;
    std::optional<std::uint16_t> selected_identity;
    std::optional<std::vector<std::byte>> renegotiation_info;
    std::vector<std::uint16_t> extensions;
    std::optional<named_group> selected_group;
    std::optional<std::vector<std::byte>> key_share;
    std::optional<named_group> key_share_group;
    std::optional<std::vector<std::byte>> cookie;
    std::optional<std::string> alpn;
};

struct encrypted_extensions {
    std::vector<std::uint16_t> extensions;
    std::optional<std::string> alpn;
};

struct certificate_entry {
    std::vector<std::byte> cert_data;
    std::optional<std::vector<std::byte>> ocsp_response;
};

struct certificate_request12 {
    std::vector<std::byte> certificate_types;
    std::vector<signature_scheme> signature_schemes;
};

struct server_key_exchange {
    named_group group = 0;
    std::vector<std::byte> public_key;
    std::vector<std::byte> params;  // the signed ServerECDHParams as received
    signature_scheme scheme = 0;
    std::vector<std::byte> signature;
};

struct server_key_exchange_dhe {
    std::vector<std::byte> p;
    std::vector<std::byte> g;
    std::vector<std::byte> ys;
    std::vector<std::byte> params;  // the signed ServerDHParams as received
    signature_scheme scheme = 0;
    std::vector<std::byte> signature;
};

struct certificate_verify {
    signature_scheme scheme = 0;
    std::vector<std::byte> signature;
};

result<parsed_server_hello> parse_server_hello(std::span<const std::byte> body);
result<encrypted_extensions> parse_encrypted_extensions(std::span<const std::byte> body);
result<std::vector<certificate_entry>> parse_certificate_entries(std::span<const std::byte> body, bool allow_empty);
result<std::vector<std::vector<std::byte>>> parse_certificate_message12(std::span<const std::byte> body);
result<certificate_request12> parse_certificate_request12(std::span<const std::byte> body);
result<server_key_exchange> parse_server_key_exchange(std::span<const std::byte> body);
result<server_key_exchange_dhe> parse_server_key_exchange_dhe(std::span<const std::byte> body);
result<certificate_verify> parse_certificate_verify(std::span<const std::byte> body);
result<std::vector<std::byte>> parse_certificate_status(std::span<const std::byte> body);
result<std::vector<std::string>> parse_alpn_extension_body(std::span<const std::byte> data);

}  // namespace ze::networking::protocol::tls
