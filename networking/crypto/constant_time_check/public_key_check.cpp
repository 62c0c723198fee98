// Runs the public-key operations on secrets that memcheck regards as undefined: ECDSA and
// ECDH scalars, the X25519 scalar, the Ed25519 seed, the RSA CRT values and the
// Diffie-Hellman exponent. A branch or a memory index computed from them is reported as a
// use of an uninitialised value, which fails the check. The library itself declassifies
// only what becomes public by design: r and s, shared values, a rejected nonce, the size
// of an RSA prime.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <vector>

#include "networking/crypto/dh.hpp"
#include "networking/crypto/ecdh.hpp"
#include "networking/crypto/ecdsa.hpp"
#include "networking/crypto/ed25519.hpp"
#include "networking/crypto/rsa.hpp"
#include "networking/crypto/x25519.hpp"

namespace {

using namespace ze::networking::crypto;

template <class T>
void make_secret(T& value) {
    VALGRIND_MAKE_MEM_UNDEFINED(&value, sizeof value);
}

void make_secret_bytes(std::span<std::byte> bytes, unsigned seed) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i * 29 + seed);
    VALGRIND_MAKE_MEM_UNDEFINED(bytes.data(), bytes.size());
}

int failures = 0;

void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "constant-time check: %s\n", what);
        ++failures;
    }
}

template <class T>
bool defined(const T& value) {
    return VALGRIND_CHECK_MEM_IS_DEFINED(&value, sizeof value) == 0;
}

template <std::size_t N>
void ecdsa_and_ecdh(ec_curve curve) {
    const auto& c = detail::curve_consts_of<N>();
    std::array<std::byte, N / 8> d, peer_d;
    make_secret_bytes(d, 3);
    for (std::size_t i = 0; i < peer_d.size(); ++i) peer_d[i] = std::byte(i + 1);
    const std::array<std::byte, 32> digest{std::byte{1}, std::byte{2}};
    auto sig = detail::ecdsa_sign_impl<N>(c, d, digest);
    expect(defined(sig), "the ECDSA signature is not declassified");
    std::vector<std::byte> fresh(N / 8);
    auto peer = ecdh::keygen(curve, fresh);
    expect(ecdh::shared_x(curve, d, peer).has_value(), "ECDH failed");
}

void run() {
    ecdsa_and_ecdh<256>(ec_curve::p256);
    ecdsa_and_ecdh<384>(ec_curve::p384);

    // The public key (u = 9, from the table) and a shared value (the ladder).
    std::array<std::byte, 32> scalar, u{std::byte{9}}, peer{std::byte{10}};
    make_secret_bytes(scalar, 5);
    (void)x25519(scalar, u);
    (void)x25519(scalar, peer);

    std::array<std::byte, 32> seed;
    make_secret_bytes(seed, 7);
    (void)ed25519::sign(seed, std::vector<std::byte>(50, std::byte{1}));

    using num = bigint<4096>;
    rsa_private key{num::from_hex("bccda3ad18fd5a5d3a9e402d75af77846d3b29e290cc50d7a2b5d534e046a05f"
                                  "10054fbedc21eee0bad8f598127b7c7abaf60db79d92cfe3d5c093ce3ca83d07"),
                    num::from_hex("de62f3b2ec870d8ffefd0d19e63df8b32b1c7ace951b0a1f30ab1a5dc3cf97ad"),
                    num::from_hex("d95736a69dd876b2202c057633f817cbf56003eaf77d5c9ea7cbb532c8660e03"),
                    num::from_hex("9134bb3b1105fded0fe9db2c161250d96c44e44b0f40e0930d0c2be31d7fe6e1"),
                    num::from_hex("135a9cd7417f2132c382a809da9ee11f9c7e2c5b2426d9b49724a0c220ee5599"),
                    num::from_hex("c9adbbb3160195fd5e9bbb0eff6889a04a8968cbdd4452c1212ddd7cd6b7cc2e")};
    make_secret(key.p);
    make_secret(key.q);
    make_secret(key.dp);
    make_secret(key.dq);
    make_secret(key.qinv);
    const std::array<std::byte, 20> sha1_digest{};
    auto signature = rsa_pkcs1_sign(key, hash_id::sha1, sha1_digest);
    VALGRIND_MAKE_MEM_DEFINED(signature.data(), signature.size());
    expect(rsa_pkcs1_verify({key.n, 65537}, hash_id::sha1, sha1_digest, signature), "the RSA signature does not verify");

    // A 128-bit safe prime is group enough for the arithmetic.
    const std::array<std::byte, 16> p{std::byte{0xb9}, std::byte{0x53}, std::byte{0xe0}, std::byte{0x9c},
                                      std::byte{0xe6}, std::byte{0x41}, std::byte{0x87}, std::byte{0x1d},
                                      std::byte{0x7d}, std::byte{0x74}, std::byte{0xe1}, std::byte{0xf6},
                                      std::byte{0xce}, std::byte{0x89}, std::byte{0x76}, std::byte{0xb3}};
    const std::array<std::byte, 1> g{std::byte{2}};
    auto theirs = dh::generate(p, g);
    std::array<std::byte, 64> x;
    make_secret_bytes(x, 11);
    expect(dh::shared_secret(p, x, theirs.public_key).has_value(), "DH failed");
}

}  // namespace

int main() {
    run();
    return failures == 0 ? 0 : 1;
}
