#pragma once
// RSA with moduli of up to 4096 bits: PKCS #1 v1.5 and PSS signatures, and PKCS #1 v1.5
// encryption (RFC 8017). Every operation takes a digest the caller computed, never the
// message; integers are big-endian.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "networking/crypto/bigint.hpp"
#include "networking/crypto/crypto_error.hpp"
#include "networking/crypto/expected.hpp"
#include "networking/crypto/hash.hpp"

namespace ze::networking::crypto {

struct rsa_public {
    bigint<4096> n;
    std::uint64_t e = 0;
};

// The CRT form of a private key; q⁻¹ mod p as qinv.
struct rsa_private {
    bigint<4096> n;
    bigint<4096> p;
    bigint<4096> q;
    bigint<4096> dp;
    bigint<4096> dq;
    bigint<4096> qinv;
};

// The k-byte signature, k the byte length of n; empty when the key is too small for the
// encoding (k below the DigestInfo, the digest and 11 bytes).
std::vector<std::byte> rsa_pkcs1_sign(const rsa_private& key, hash_id hash, std::span<const std::byte> digest);
bool rsa_pkcs1_verify(const rsa_public& key, hash_id hash, std::span<const std::byte> digest,
                      std::span<const std::byte> signature);

// With a random salt of salt_length bytes; empty when the encoding doesn't fit the key.
std::vector<std::byte> rsa_pss_sign(const rsa_private& key, hash_id hash, std::size_t salt_length,
                                    std::span<const std::byte> digest);
bool rsa_pss_verify(const rsa_public& key, hash_id hash, std::size_t salt_length, std::span<const std::byte> digest,
                    std::span<const std::byte> signature);

// The k-byte ciphertext; message_too_long for a message over k − 11 bytes or a key of
// fewer than 11 bytes, bad_key for a key no one should encrypt to (e below 3 or even, n
// even).
expected<std::vector<std::byte>, crypto_error> rsa_pkcs1_encrypt(const rsa_public& key,
                                                                 std::span<const std::byte> message);

namespace detail {

// m^e mod n for m < n, at the smallest width that holds n; the exponent is public.
bigint<4096> rsa_public_op(const rsa_public& key, const bigint<4096>& m);
// c^d mod n from the CRT values, in constant time, at the smallest width that holds p and q.
bigint<4096> rsa_private_op(const rsa_private& key, const bigint<4096>& c);

// The DER prefix of the DigestInfo of the hash (RFC 8017 section 9.2, note 1); empty for
// an unknown id.
std::span<const std::byte> digest_info_prefix(hash_id hash);
std::vector<std::byte> mgf1(hash_id hash, std::span<const std::byte> seed, std::size_t length);

// Whether the public key is one that verification and encryption accept: n odd, e odd
// and at least 3. With e = 1 every encoded message is its own signature.
bool rsa_public_key_usable(const rsa_public& key);

}  // namespace detail

}  // namespace ze::networking::crypto
