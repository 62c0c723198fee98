#pragma once
// The two AEADs of the TLS record layer behind one interface: AES-GCM and
// ChaCha20-Poly1305, with 12-byte nonces and 16-byte tags.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "networking/crypto/crypto_error.hpp"
#include "networking/crypto/expected.hpp"

namespace ze::networking::crypto {

enum class aead_id : std::uint8_t { aes_128_gcm = 0, aes_256_gcm = 1, chacha20_poly1305 = 2 };

namespace aead {

// The longest plaintext each may protect under one nonce: past it the block counter would
// wrap and reuse key stream (onto J0, which masks the GCM tag).
inline constexpr std::uint64_t gcm_max_length = (std::uint64_t{1} << 36) - 32;
inline constexpr std::uint64_t chacha20_poly1305_max_length = (std::uint64_t{1} << 38) - 64;

inline constexpr std::size_t tag_size = 16;

// Checks, in this order: the key size (16 bytes for AES-128-GCM, 32 otherwise) else
// bad_key; a 12-byte nonce else bad_nonce; the output exactly as long as the plaintext, a
// 16-byte tag and a plaintext within the limit above, else bad_length. Nothing is read
// before the checks pass.
expected<void, crypto_error> seal(aead_id id, std::span<const std::byte> key, std::span<const std::byte> nonce,
                                  std::span<const std::byte> additional_data, std::span<const std::byte> plaintext,
                                  std::span<std::byte> ciphertext, std::span<std::byte> tag) noexcept;

// The same checks; then auth_failed, with nothing written, when the tag does not match.
expected<void, crypto_error> open(aead_id id, std::span<const std::byte> key, std::span<const std::byte> nonce,
                                  std::span<const std::byte> additional_data, std::span<const std::byte> ciphertext,
                                  std::span<const std::byte> tag, std::span<std::byte> plaintext) noexcept;

}  // namespace aead

// A replacement AES-GCM implementation. Results: 0 success, 4 authentication failure, any
// other value a failure reported as bad_length.
class provider {
public:
    virtual ~provider() = default;
    virtual const char* name() const noexcept = 0;
    virtual int seal(std::span<const std::byte> key, std::span<const std::byte> nonce,
                     std::span<const std::byte> additional_data, std::span<const std::byte> plaintext,
                     std::span<std::byte> ciphertext, std::span<std::byte> tag) noexcept = 0;
    virtual int open(std::span<const std::byte> key, std::span<const std::byte> nonce,
                     std::span<const std::byte> additional_data, std::span<const std::byte> ciphertext,
                     std::span<const std::byte> tag, std::span<std::byte> plaintext) noexcept = 0;
};

namespace detail {

// The process-wide provider, empty unless one is installed; AES-GCM hands over to it.
std::shared_ptr<provider>& provider_slot() noexcept;

}  // namespace detail

}  // namespace ze::networking::crypto
