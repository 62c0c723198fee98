#pragma once
// X25519 key agreement (RFC 7748) over Curve25519, little-endian throughout.
#include <array>
#include <cstddef>
#include <span>

#include "networking/crypto/bigint.hpp"

namespace ze::networking::crypto {

// The u-coordinate of scalar·u after clamping the scalar and clearing bit 255 of u; non-
// canonical u (p to 2^255 − 1) is reduced. A peer of low order gives 32 zero bytes, which
// the caller refuses.
std::array<std::byte, 32> x25519(std::span<const std::byte, 32> scalar, std::span<const std::byte, 32> u);

namespace detail {

// p = 2^255 − 19, the field prime of Curve25519 and edwards25519.
const bigint<256>& curve25519_p();

}  // namespace detail

}  // namespace ze::networking::crypto
