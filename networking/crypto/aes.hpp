#pragma once
// The AES block cipher (FIPS 197): the processor's AES-NI instructions where present,
// else a constant-time portable cipher whose S-box is computed, never looked up. Also
// CBC decryption (NIST SP 800-38A) for the TLS 1.2 CBC suites.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ze::networking::crypto {

// The expanded key of one AES key: a plain copyable value.
class aes {
public:
    // A 16-, 24- or 32-byte key; any other length leaves an unusable key (nk 0, all zeros).
    explicit aes(std::span<const std::byte> key) noexcept;

    // One block; an unusable key writes zeros.
    void encrypt_block(std::span<const std::byte, 16> in, std::span<std::byte, 16> out) const noexcept;
    // XORs round key `round` (at most rounds) into the state.
    void add_round_key(std::span<std::byte, 16> state, std::size_t round) const noexcept;

    // The S-box applied to each byte of the word.
    static std::uint32_t sub_word(std::uint32_t word) noexcept;
    static void inv_mix_columns(std::span<std::byte, 16> state) noexcept;

    std::size_t nk = 0;      // key words: 4, 6 or 8; 0 when unusable
    std::size_t rounds = 0;  // nk + 6; 0 when unusable
    std::array<std::uint32_t, 60> w{};  // the schedule, first byte most significant
    alignas(16) std::array<std::byte, 240> rk{};  // the same as bytes, 16 per round key
};

// CBC decryption of min(in, out) rounded down to whole blocks; out may be in itself. No
// padding is removed. An unusable key writes zeros.
void aes_cbc_decrypt(const aes& key, std::span<const std::byte, 16> iv, std::span<const std::byte> in,
                     std::span<std::byte> out) noexcept;

namespace detail {

// With AES-NI: input XOR round key 0, AESENC with keys 1 to rounds - 1, AESENCLAST.
void aesni_encrypt_block(const std::byte* rk, std::size_t rounds, const std::byte* in, std::byte* out) noexcept;

// The portable cipher and inverse cipher of one block, whatever the processor has.
void aes_encrypt_portable(const aes& key, const std::byte* in, std::byte* out) noexcept;
void aes_decrypt_portable(const aes& key, const std::byte* in, std::byte* out) noexcept;

}  // namespace detail

}  // namespace ze::networking::crypto
