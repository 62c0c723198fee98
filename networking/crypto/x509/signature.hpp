#pragma once
// Checking a signature made with an issuer certificate's key.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "networking/crypto/expected.hpp"
#include "networking/crypto/x509/certificate.hpp"
#include "networking/crypto/x509/verify_error.hpp"

namespace ze::networking::crypto::x509::detail {

// The signed bytes under the issuer's key: unsupported_algorithm when the algorithm and the
// key kind do not go together, malformed_signature, or bad_signature. SHA-1 is not judged here.
expected<void, verify_error> verify_signature(signature_algorithm algorithm, std::span<const std::byte> signed_bytes,
                                              std::span<const std::byte> signature, const certificate& issuer);

// A DER ECDSA-Sig-Value as r || s, each right-aligned in `coordinate_size` bytes. Only the
// one DER encoding of (r, s) is accepted: negative numbers, padding, trailing bytes or
// other tag forms would make one signature many.
expected<std::vector<std::byte>, std::string> decode_ecdsa_der_signature(std::span<const std::byte> der,
                                                                         std::size_t coordinate_size);

}  // namespace ze::networking::crypto::x509::detail
