#pragma once
// The TLS 1.2 pseudorandom function P_hash (RFC 5246 section 5), for key blocks, master
// secrets and Finished messages.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "networking/crypto/hash.hpp"

namespace ze::networking::crypto {

// Exactly `length` bytes; empty when the id is none of the five.
std::vector<std::byte> tls12_prf(hash_id id, std::span<const std::byte> secret, std::string_view label,
                                 std::span<const std::byte> seed, std::size_t length);

}  // namespace ze::networking::crypto
