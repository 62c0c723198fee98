#pragma once
// The byte-level vocabulary of the TLS client: the protocol's numbers, a checked
// big-endian reader, the writers, handshake framing and the cipher suites it knows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "networking/crypto/aead.hpp"
#include "networking/crypto/expected.hpp"
#include "networking/crypto/hash.hpp"

namespace ze::networking::protocol::tls {

template <class T>
using result = crypto::expected<T, std::string>;
using crypto::unexpected;

enum class content_type : std::uint8_t { change_cipher_spec = 20, alert = 21, handshake = 22, application_data = 23 };

enum class handshake_type : std::uint8_t {
    hello_request = 0,
    client_hello = 1,
    server_hello = 2,
    new_session_ticket = 4,
    encrypted_extensions = 8,
    certificate = 11,
    server_key_exchange = 12,
    certificate_request = 13,
    server_hello_done = 14,
    certificate_verify = 15,
    client_key_exchange = 16,
    finished = 20,
    certificate_status = 22,
    key_update = 24,
    message_hash = 254,
};

using alert_description = std::uint8_t;

namespace extension_type {
inline constexpr std::uint16_t server_name = 0;
inline constexpr std::uint16_t status_request = 5;
inline constexpr std::uint16_t supported_groups = 10;
inline constexpr std::uint16_t ec_point_formats = 11;
inline constexpr std::uint16_t signature_algorithms = 13;
inline constexpr std::uint16_t application_layer_protocol_negotiation = 16;
inline constexpr std::uint16_t encrypt_then_mac = 22;
inline constexpr std::uint16_t extended_master_secret = 23;
inline constexpr std::uint16_t session_ticket = 35;
inline constexpr std::uint16_t pre_shared_key = 41;
inline constexpr std::uint16_t supported_versions = 43;
inline constexpr std::uint16_t cookie = 44;
inline constexpr std::uint16_t psk_key_exchange_modes = 45;
inline constexpr std::uint16_t key_share = 51;
inline constexpr std::uint16_t renegotiation_info = 0xff01;
}  // namespace extension_type

using named_group = std::uint16_t;
namespace groups {
inline constexpr named_group x25519 = 0x001d;
inline constexpr named_group secp256r1 = 0x0017;
inline constexpr named_group secp384r1 = 0x0018;
}  // namespace groups

using signature_scheme = std::uint16_t;
namespace schemes {
inline constexpr signature_scheme ecdsa_secp256r1_sha256 = 0x0403;
inline constexpr signature_scheme ecdsa_secp384r1_sha384 = 0x0503;
inline constexpr signature_scheme ecdsa_secp521r1_sha512 = 0x0603;
inline constexpr signature_scheme ed25519 = 0x0807;
inline constexpr signature_scheme rsa_pss_rsae_sha256 = 0x0804;
inline constexpr signature_scheme rsa_pss_rsae_sha384 = 0x0805;
inline constexpr signature_scheme rsa_pss_rsae_sha512 = 0x0806;
inline constexpr signature_scheme rsa_pkcs1_sha256 = 0x0401;
inline constexpr signature_scheme rsa_pkcs1_sha384 = 0x0501;
inline constexpr signature_scheme rsa_pkcs1_sha512 = 0x0601;
}  // namespace schemes

using cipher_suite = std::uint16_t;

enum class key_exchange : std::uint8_t { tls13 = 0, ecdhe_ecdsa = 1, ecdhe_rsa = 2, dhe_rsa = 3, rsa = 4 };

// 0 to 2 are the aead_id values; the CBC ciphers follow.
enum class cipher_id : std::uint8_t { aes_128_gcm = 0, aes_256_gcm = 1, chacha20_poly1305 = 2, aes_128_cbc = 3, aes_256_cbc = 4 };

struct suite_params {
    key_exchange kx = key_exchange::tls13;
    cipher_id cipher = cipher_id::aes_128_gcm;
    crypto::hash_id hash = crypto::hash_id::sha256;      // PRF, transcript and key schedule
    crypto::hash_id mac_hash = crypto::hash_id::sha1;    // CBC record MAC; sha1 (unused) for AEAD suites
    bool cbc = false;
};

std::optional<suite_params> params_of(cipher_suite suite);

// The lower-case name of an alert, "unknown_alert" for values without one.
std::string describe(alert_description description);

// The largest record plaintext (RFC 8446 section 5.1) and the largest body of a handshake
// message this client takes.
inline constexpr std::size_t max_fragment = 16384;
inline constexpr std::size_t max_handshake_body = 0x100000;

namespace codec {

class reader {
public:
    explicit reader(std::span<const std::byte> data) : data_(data) {}

    result<std::uint8_t> u8();
    result<std::uint16_t> u16();
    result<std::uint32_t> u24();
    result<std::span<const std::byte>> bytes(std::size_t n);
    result<std::span<const std::byte>> vec8();
    result<std::span<const std::byte>> vec16();
    result<std::span<const std::byte>> vec24();

    std::size_t remaining() const { return data_.size() - position_; }
    std::size_t position() const { return position_; }
    bool empty() const { return remaining() == 0; }

private:
    std::span<const std::byte> data_;
    std::size_t position_ = 0;
};

// Writers append big-endian fields. A length that does not fit its prefix is not written
// short: the writer remembers the first such field, and build() reports it.
class writer {
public:
    void u8(std::uint8_t value) { out_.push_back(std::byte{value}); }
    void u16(std::uint16_t value);
    void u24(std::uint32_t value);
    void u32(std::uint32_t value);
    void bytes(std::span<const std::byte> data) { out_.insert(out_.end(), data.begin(), data.end()); }
    void vec8(std::span<const std::byte> data, std::string_view field);
    void vec16(std::span<const std::byte> data, std::string_view field);
    void vec24(std::span<const std::byte> data, std::string_view field);

    // A length prefix to be filled in by close(): for nested lists.
    std::size_t open16() { return open(2); }
    std::size_t open24() { return open(3); }
    void close16(std::size_t mark, std::string_view field) { close(mark, 2, field); }
    void close24(std::size_t mark, std::string_view field) { close(mark, 3, field); }

    // The bytes, or "tls: too long for its length field: <field>" for the first field
    // that overflowed.
    result<std::vector<std::byte>> build() &&;

private:
    std::size_t open(int width);
    void close(std::size_t mark, int width, std::string_view field);
    void overflow(std::string_view field);

    std::vector<std::byte> out_;
    std::string error_;
};

}  // namespace codec

// The type byte, a three-byte length and the body: the form kept in the transcript and
// carried by records. Fails for a body above 2^24 - 1 bytes.
result<std::vector<std::byte>> wrap_handshake(handshake_type type, std::span<const std::byte> body);

namespace detail {

// "0x" and four lower-case hexadecimal digits.
std::string hex16(std::uint16_t value);

inline std::span<const std::byte> as_bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

}  // namespace detail

}  // namespace ze::networking::protocol::tls
