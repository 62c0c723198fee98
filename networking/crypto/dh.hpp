#pragma once
// Finite-field Diffie-Hellman in groups of up to 4096 bits, as a TLS 1.2 server offers
// them: vetting the group, making the client's key pair, and the shared secret. Numbers
// are big-endian byte strings; leading zero bytes are allowed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "networking/crypto/bigint.hpp"
#include "networking/crypto/expected.hpp"

namespace ze::networking::crypto::dh {

struct key_pair {
    std::vector<std::byte> private_key;  // 64 bytes, the top bit set
    std::vector<std::byte> public_key;   // as long as the p that was passed
};

// Whether (p, g) is a group to use: p of min_bits to 4096 bits, a safe prime, and
// 1 < g < p − 1. The verdicts of the primality tests are kept for up to 65 groups.
expected<void, std::string> check_group(std::span<const std::byte> p, std::span<const std::byte> g,
                                        std::size_t min_bits);

// A fresh key pair in a group that check_group accepted.
key_pair generate(std::span<const std::byte> p, std::span<const std::byte> g);

// peer^private mod p without leading zero bytes; the peer's value must lie in (1, p − 1)
// and the result must not be 1.
expected<std::vector<std::byte>, std::string> shared_secret(std::span<const std::byte> p,
                                                            std::span<const std::byte> private_key,
                                                            std::span<const std::byte> peer);

namespace detail {

// The first 512 odd primes, 3 to 3673.
const std::vector<std::uint32_t>& small_primes();

// Trial division by the small primes, then `rounds` Miller-Rabin rounds with random bases.
template <std::size_t N>
bool is_probable_prime(std::span<const std::byte> n, int rounds);

// 1 < value < p − 1; a value string longer than N/8 bytes is out of range.
template <std::size_t N>
bool in_range(std::span<const std::byte> value, std::span<const std::byte> p);

// Big-endian at exactly `length` bytes: zeros in front, or only the low-order bytes.
template <std::size_t N>
std::vector<std::byte> to_bytes(const bigint<N>& value, std::size_t length);

// The number of bits after the leading zero bits of the string.
std::size_t bit_length(std::span<const std::byte> value);

}  // namespace detail

}  // namespace ze::networking::crypto::dh
