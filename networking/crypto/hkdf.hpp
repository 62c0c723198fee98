#pragma once
// HKDF-Expand (RFC 5869) and the TLS 1.3 HKDF-Expand-Label (RFC 8446 section 7.1).
// HKDF-Extract is hmac::mac with the salt as key and the input keying material as data.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "networking/crypto/hash.hpp"

namespace ze::networking::crypto {

// Exactly `length` bytes; empty when length is above 255 times the digest size (the
// one-byte counter would wrap) or the id is none of the five.
std::vector<std::byte> hkdf_expand(hash_id id, std::span<const std::byte> prk, std::span<const std::byte> info,
                                   std::size_t length);

// The label is given without its "tls13 " prefix.
std::vector<std::byte> hkdf_expand_label(hash_id id, std::span<const std::byte> secret, std::string_view label,
                                         std::span<const std::byte> context, std::size_t length);

}  // namespace ze::networking::crypto
