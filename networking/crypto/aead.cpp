/*
 * Seals and opens messages with AES-GCM or ChaCha20-Poly1305. Both directions first pass through
 * check, whose size tests allow the spans to be narrowed to fixed sizes. ChaCha20-Poly1305 is put
 * together here from cipher and authenticator, while AES-GCM goes to the provider in provider_slot
 * if there is one and to the gcm functions otherwise. The slot is read on each AES-GCM call, so an
 * installed provider counts from the next call on.
 */
#include "networking/crypto/aead.hpp"

#include <array>

#include "networking/crypto/chacha20_poly1305.hpp"
#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/gcm.hpp"

namespace ze::networking::crypto {

namespace detail {

// Returns a reference, so a provider is installed or removed by assigning to the result.
std::shared_ptr<provider>& provider_slot() noexcept {
    static std::shared_ptr<provider> slot;
    return slot;
}

}  // namespace detail

namespace aead {

namespace {

using result = expected<void, crypto_error>;

// The shared checks of seal and open; `data` is the input, `output` the output of the
// same length.
result check(aead_id id, std::size_t key, std::size_t nonce, std::size_t data, std::size_t output, std::size_t tag) {
    // An id cast from a number outside the enum stops here; by the key test alone, id 3 with a
    // 32-byte key would pass.
    const bool known = id == aead_id::aes_128_gcm || id == aead_id::aes_256_gcm || id == aead_id::chacha20_poly1305;
    if (!known || key != (id == aead_id::aes_128_gcm ? 16u : 32u)) return unexpected(crypto_error::bad_key);
    if (nonce != 12) return unexpected(crypto_error::bad_nonce);
    const std::uint64_t limit = id == aead_id::chacha20_poly1305 ? chacha20_poly1305_max_length : gcm_max_length;
    if (output != data || tag != 16 || data > limit) return unexpected(crypto_error::bad_length);
    return {};
}

result from_provider(int code) {
    if (code == 0) return {};
    return unexpected(code == 4 ? crypto_error::auth_failed : crypto_error::bad_length);
}

// XORing key stream onto 32 zero bytes yields the key stream itself, here the first half of block
// 0. That block is spent on the authenticator's key.
std::array<std::byte, 32> chacha_one_time_key(std::span<const std::byte, 32> key, std::span<const std::byte, 12> nonce) {
    std::array<std::byte, 32> one_time{};
    chacha20_xor(key, 0, nonce, one_time, one_time);
    return one_time;
}

}  // namespace

result seal(aead_id id, std::span<const std::byte> key, std::span<const std::byte> nonce,
            std::span<const std::byte> additional_data, std::span<const std::byte> plaintext,
            std::span<std::byte> ciphertext, std::span<std::byte> tag) noexcept {
    if (auto checked = check(id, key.size(), nonce.size(), plaintext.size(), ciphertext.size(), tag.size()); !checked) {
        return checked;
    }
    // first<12> requires at least 12 bytes, which check has established; the same goes for the tag
    // and key.
    const auto nonce12 = nonce.first<12>();
    const auto tag16 = tag.first<16>();
    if (id == aead_id::chacha20_poly1305) {
        const auto key32 = key.first<32>();
        auto one_time = chacha_one_time_key(key32, nonce12);
        // The text starts at block 1, as block 0 supplied the one-time key.
        chacha20_xor(key32, 1, nonce12, plaintext, ciphertext);
        // The tag covers the ciphertext, so it can be computed only after encryption.
        const auto computed = poly1305_aead(one_time, additional_data, ciphertext);
        std::copy(computed.begin(), computed.end(), tag16.begin());
        // Whoever holds the one-time key can make valid tags for this nonce, so it is wiped after
        // use.
        detail::secure_zero(one_time);
        return {};
    }
    // Copies the shared_ptr, which keeps the provider alive until the call returns even if the
    // slot is changed before then.
    if (auto replacement = detail::provider_slot()) {
        return from_provider(replacement->seal(key, nonce, additional_data, plaintext, ciphertext, tag));
    }
    detail::gcm_seal(key, nonce12, additional_data, plaintext, ciphertext, tag16);
    return {};
}

result open(aead_id id, std::span<const std::byte> key, std::span<const std::byte> nonce,
            std::span<const std::byte> additional_data, std::span<const std::byte> ciphertext,
            std::span<const std::byte> tag, std::span<std::byte> plaintext) noexcept {
    if (auto checked = check(id, key.size(), nonce.size(), ciphertext.size(), plaintext.size(), tag.size()); !checked) {
        return checked;
    }
    const auto nonce12 = nonce.first<12>();
    const auto tag16 = tag.first<16>();
    if (id == aead_id::chacha20_poly1305) {
        const auto key32 = key.first<32>();
        auto one_time = chacha_one_time_key(key32, nonce12);
        // Computed over the ciphertext as received, before decryption, so a mismatch leaves the
        // plaintext buffer untouched.
        const auto expected_tag = poly1305_aead(one_time, additional_data, ciphertext);
        detail::secure_zero(one_time);
        // A comparison that stopped at the first difference would reveal through its timing how
        // many leading bytes matched.
        if (!detail::declassify(constant_time_equal(expected_tag, tag16))) return unexpected(crypto_error::auth_failed);
        // XOR with the same key stream undoes the encryption, so the counter starts at 1 as in
        // seal.
        chacha20_xor(key32, 1, nonce12, ciphertext, plaintext);
        return {};
    }
    if (auto replacement = detail::provider_slot()) {
        return from_provider(replacement->open(key, nonce, additional_data, ciphertext, tag, plaintext));
    }
    // The sizes have been checked by now, so a false result is reported as a tag mismatch.
    if (!detail::gcm_open(key, nonce12, additional_data, ciphertext, tag16, plaintext)) {
        return unexpected(crypto_error::auth_failed);
    }
    return {};
}

}  // namespace aead

}  // namespace ze::networking::crypto
