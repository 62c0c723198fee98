#pragma once
// ChaCha20, Poly1305 and their AEAD construction (RFC 8439). Numbers are little-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ze::networking::crypto {

// XORs the key stream, from block `counter` on, onto in; out is at least as long as in and
// may be in itself. The counter wraps at 2^32 unchecked: the AEAD bounds the length.
void chacha20_xor(std::span<const std::byte, 32> key, std::uint32_t counter, std::span<const std::byte, 12> nonce,
                  std::span<const std::byte> in, std::span<std::byte> out) noexcept;

// The 16-byte tag of message under a one-time key.
std::array<std::byte, 16> poly1305(std::span<const std::byte, 32> key, std::span<const std::byte> message) noexcept;

namespace aead {

// The tag of RFC 8439 section 2.8 over the additional data and the ciphertext.
std::array<std::byte, 16> poly1305_aead(std::span<const std::byte, 32> one_time_key,
                                        std::span<const std::byte> additional_data,
                                        std::span<const std::byte> ciphertext) noexcept;

}  // namespace aead

namespace detail {

// One key-stream block of the 16-word state.
void chacha_block(const std::uint32_t state[16], std::byte out[64]) noexcept;

}  // namespace detail

}  // namespace ze::networking::crypto
