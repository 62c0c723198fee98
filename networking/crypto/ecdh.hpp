#pragma once
// ECDH key agreement on P-256 and P-384 with uncompressed SEC 1 points.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "networking/crypto/elliptic_curve.hpp"

namespace ze::networking::crypto::ecdh {

// Draws a private scalar in [1, n − 1], writes it big-endian right-aligned into
// private_key (N/8 bytes expected), and returns the public point 0x04 || x || y.
std::vector<std::byte> keygen(ec_curve curve, std::span<std::byte> private_key);

// The x-coordinate of private·peer (N/8 bytes); nothing when the peer's point does not
// decode or the product is the point at infinity.
std::optional<std::vector<std::byte>> shared_x(ec_curve curve, std::span<const std::byte> private_key,
                                               std::span<const std::byte> peer_point);

}  // namespace ze::networking::crypto::ecdh
