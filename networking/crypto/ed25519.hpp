#pragma once
// Ed25519 signatures (RFC 8032, pure Ed25519 with SHA-512) over edwards25519.
#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "networking/crypto/bigint.hpp"

namespace ze::networking::crypto {

namespace ed25519 {

// The signature R || S of the message under the 32-byte seed (the public key is derived
// from the seed each time).
std::array<std::byte, 64> sign(std::span<const std::byte, 32> seed, std::span<const std::byte> message);

// The cofactored check [8][S]B = [8]R + [8][k]A, with S below L and both points decoding.
bool verify(std::span<const std::byte, 32> public_key, std::span<const std::byte> message,
            std::span<const std::byte, 64> signature);

}  // namespace ed25519

namespace detail {

const bigint<256>& ed25519_d();
const bigint<256>& ed25519_L();
const bigint<256>& sqrt_exponent();   // (p + 3)/8
const bigint<256>& sqrt_minus_one();  // 2^((p − 1)/4) mod p

// Extended twisted Edwards coordinates: affine x = x/z, y = y/z, and x·y = t/z. The neutral
// element is (0, 1, 1, 0).
struct ed_point {
    bigint<256> x;
    bigint<256> y;
    bigint<256> z;
    bigint<256> t;
};

const ed_point& ed25519_base_point();

using ed_context = bigint<256>::mod_context;

// The point of a 32-byte encoding: y below p, x from the curve equation with the sign bit;
// nothing when there is no such point.
std::optional<ed_point> ed_decompress(const ed_context& fp, std::span<const std::byte> encoding);
// The complete formulas: no branch on the inputs, which may be secret.
ed_point ed_add(const ed_context& fp, const ed_point& p, const ed_point& q);
ed_point ed_double(const ed_context& fp, const ed_point& p);
// k·P in constant time over all 256 bits of k.
ed_point ed_scalar_mult(const ed_context& fp, const bigint<256>& k, const ed_point& p);
// The little-endian number of any length, reduced modulo L.
bigint<256> reduce_wide_mod_L(std::span<const std::byte> bytes);

}  // namespace detail

}  // namespace ze::networking::crypto
