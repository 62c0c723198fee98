#pragma once
// ECDSA on P-256 and P-384 over a digest the caller computed, with deterministic nonces
// (RFC 6979). Signatures are r || s, each N/8 bytes big-endian; public keys are
// uncompressed SEC 1 points.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "networking/crypto/elliptic_curve.hpp"
#include "networking/crypto/hash.hpp"

namespace ze::networking::crypto::detail {

// The nonces of one signature: HMAC-DRBG keyed by the private scalar and the digest. The
// HMAC hash follows the digest's length (48 bytes SHA-384, 64 SHA-512, 20 SHA-1, others
// the curve's own: SHA-256 on P-256, SHA-384 on P-384).
template <std::size_t N>
class rfc6979_generator {
public:
    rfc6979_generator(const bigint<N>& x, const bigint<N>& q, std::span<const std::byte> h1);
    ~rfc6979_generator();

    // The next candidate k in [1, q − 1]; a later call first steps past the k returned
    // before, as for a k the signer could not use.
    bigint<N> next();

private:
    bigint<N> q;
    hash_id hash;
    std::vector<std::byte> v;
    std::vector<std::byte> k;
    bool returned = false;

    std::vector<std::byte> mac(std::initializer_list<std::span<const std::byte>> parts) const;
};

template <std::size_t N>
std::array<std::byte, 2 * N / 8> ecdsa_sign_impl(const curve_consts<N>& c, std::span<const std::byte> private_key,
                                                  std::span<const std::byte> digest);

// Whether r || s signs the digest under the public point. Every malformed input answers
// false before any curve arithmetic runs on it.
template <std::size_t N>
bool ecdsa_verify_impl(const curve_consts<N>& c, std::span<const std::byte> public_key,
                       std::span<const std::byte> digest, std::span<const std::byte> signature);

}  // namespace ze::networking::crypto::detail
