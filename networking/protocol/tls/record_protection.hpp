#pragma once
// TLS 1.3 record protection (RFC 8446 section 5.2) and key schedule (section 7.1).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "networking/crypto/aead.hpp"
#include "networking/crypto/hash.hpp"
#include "networking/protocol/tls/codec.hpp"

namespace ze::networking::protocol::tls {

// Unprotected records of the type, cut into fragments of at most 16384 bytes (one empty
// record for empty data).
std::vector<std::byte> build_plaintext_record(content_type type, std::span<const std::byte> data);

namespace detail {

// The record header: type, version 0x0303 and the two-byte length.
void put_record_header(std::vector<std::byte>& out, content_type type, std::size_t length);

// Records of the data, each of at most 16384 bytes (one empty record for empty data), each
// appended by `add` (fragment, output), with `overhead` bytes reserved per record.
template <class Add>
std::vector<std::byte> in_fragments(std::span<const std::byte> data, std::size_t overhead, Add&& add) {
    std::vector<std::byte> out;
    out.reserve(data.size() + overhead * (data.size() / max_fragment + 1));
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(max_fragment, data.size() - at);
        add(data.subspan(at, n), out);
        at += n;
    } while (at < data.size());
    return out;
}

}  // namespace detail

struct opened_record {
    content_type type = content_type::application_data;
    std::vector<std::byte> data;
};

// One direction of TLS 1.3 protection.
struct record_protector {
    crypto::aead_id aead = crypto::aead_id::aes_128_gcm;
    std::vector<std::byte> key;
    std::vector<std::byte> iv;  // 12 bytes
    std::uint64_t seq = 0;

    // The protected records, header included; data longer than 16384 bytes becomes
    // several records.
    std::vector<std::byte> seal(content_type type, std::span<const std::byte> plaintext);
    // The header exactly as received is the additional data.
    result<opened_record> open(std::span<const std::byte> header, std::span<const std::byte> body);

private:
    void seal_one(content_type type, std::span<const std::byte> plaintext, std::vector<std::byte>& out);
    std::array<std::byte, 12> nonce() const;
};

record_protector make_record_protector(crypto::hash_id hash, crypto::aead_id aead, std::span<const std::byte> secret);

struct key_schedule {
    crypto::hash_id hash = crypto::hash_id::sha256;
    std::vector<std::byte> early_secret;
    std::vector<std::byte> handshake_secret;
    std::vector<std::byte> master_secret;
    std::vector<std::byte> client_handshake_traffic_secret;
    std::vector<std::byte> server_handshake_traffic_secret;
    std::vector<std::byte> client_application_traffic_secret;
    std::vector<std::byte> server_application_traffic_secret;

    // An empty PSK stands for a full handshake.
    static key_schedule begin(crypto::hash_id hash, std::span<const std::byte> psk);
    void derive_handshake_secrets(std::span<const std::byte> shared_secret, std::span<const std::byte> transcript_hash);
    void derive_application_secrets(std::span<const std::byte> transcript_hash);
};

// The verify_data of a Finished message: HMAC over the transcript hash with the
// "finished" key of the traffic secret.
std::vector<std::byte> finished_verify_data(crypto::hash_id hash, std::span<const std::byte> traffic_secret,
                                            std::span<const std::byte> transcript_hash);

// The next traffic secret of a KeyUpdate.
std::vector<std::byte> next_traffic_secret(crypto::hash_id hash, std::span<const std::byte> secret);

}  // namespace ze::networking::protocol::tls
