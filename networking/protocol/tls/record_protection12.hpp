#pragma once
// TLS 1.2 record protection: the key block (RFC 5246 section 6.3), AEAD records (RFC 5288
// for AES-GCM, RFC 7905 for ChaCha20-Poly1305) and CBC records with HMAC, either
// MAC-then-encrypt (RFC 5246 section 6.2.3.2) or encrypt-then-MAC (RFC 7366).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "networking/crypto/aead.hpp"
#include "networking/crypto/aes.hpp"
#include "networking/crypto/hash.hpp"
#include "networking/protocol/tls/codec.hpp"

namespace ze::networking::protocol::tls {

struct cbc_keys {
    std::vector<std::byte> enc_key;  // 16 or 32 bytes
    crypto::hash_id mac_hash = crypto::hash_id::sha1;
    std::vector<std::byte> mac_key;
    bool encrypt_then_mac = false;
};

// One direction of TLS 1.2 protection.
struct record_protector12 {
    crypto::aead_id aead = crypto::aead_id::aes_128_gcm;  // AEAD suites only
    std::vector<std::byte> key;                           // the AEAD key
    std::vector<std::byte> fixed_iv;                      // 4 bytes (AES-GCM) or 12 (ChaCha20-Poly1305)
    std::optional<cbc_keys> cbc;                          // present exactly for CBC suites
    std::shared_ptr<const crypto::aes> aes_schedule;      // expanded once from the CBC key
    std::uint64_t seq = 0;

    // The whole records, headers included; data longer than 16384 bytes becomes several.
    std::vector<std::byte> seal(content_type type, std::span<const std::byte> plaintext);
    // The plaintext of one received fragment. Every authentication, MAC or padding failure
    // is "bad_record_mac".
    result<std::vector<std::byte>> open(content_type type, std::span<const std::byte> fragment);

    // HMAC over the sequence number, the record header (with the data's length) and the data.
    std::vector<std::byte> mac_of(std::uint64_t sequence, content_type type, std::span<const std::byte> data) const;

private:
    void seal_one(content_type type, std::span<const std::byte> plaintext, std::vector<std::byte>& out);
    void seal_cbc(content_type type, std::span<const std::byte> plaintext, std::vector<std::byte>& out);
    result<std::vector<std::byte>> open_cbc(content_type type, std::span<const std::byte> fragment);
    std::array<std::byte, 12> nonce(std::span<const std::byte> explicit_part) const;
};

struct keys12 {
    record_protector12 client_write;
    record_protector12 server_write;
};

// Both directions from the key block of the master secret; an unknown suite gives
// protectors that fail every record.
keys12 derive_tls12_keys(cipher_suite suite, std::span<const std::byte> master_secret,
                         std::span<const std::byte, 32> client_random, std::span<const std::byte, 32> server_random,
                         bool encrypt_then_mac);

}  // namespace ze::networking::protocol::tls
