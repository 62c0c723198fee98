#pragma once
// AES-GCM (NIST SP 800-38D) and its GHASH: AES-NI counter mode with eight blocks in
// flight and PCLMULQDQ GHASH over eight blocks per reduction where the processor has
// both, else the portable AES and the bitwise, constant-time GF(2^128) multiplication.
#include <array>
#include <cstddef>
#include <span>

namespace ze::networking::crypto::detail {

using block16 = std::array<std::byte, 16>;

// GHASH over the additional data and the ciphertext (each zero-padded to whole blocks)
// and their bit lengths.
block16 ghash(const block16& h, std::span<const std::byte> additional_data, std::span<const std::byte> ciphertext) noexcept;

// x = x * h in GCM's field, with PCLMULQDQ; only when clmul_present().
void clmul_gf128_mul(block16& x, const block16& h) noexcept;

// The same product, bitwise (SP 800-38D algorithm 1) with masks instead of branches.
void gf128_mul_portable(block16& x, const block16& h) noexcept;

// AES-GCM with a 12-byte nonce and a 16-byte tag. The key is 16, 24 or 32 bytes, the
// output as long as the input; the callers check that. gcm_open writes nothing and returns
// false when the tag does not match.
void gcm_seal(std::span<const std::byte> key, std::span<const std::byte, 12> nonce,
              std::span<const std::byte> additional_data, std::span<const std::byte> plaintext,
              std::span<std::byte> ciphertext, std::span<std::byte, 16> tag) noexcept;
bool gcm_open(std::span<const std::byte> key, std::span<const std::byte, 12> nonce,
              std::span<const std::byte> additional_data, std::span<const std::byte> ciphertext,
              std::span<const std::byte, 16> tag, std::span<std::byte> plaintext) noexcept;

}  // namespace ze::networking::crypto::detail
