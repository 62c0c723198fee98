/*
 * Checks ECDSA signing and verification and the ECDH exchange on P-256 and P-384 against outside
 * answers: Wycheproof files, published signatures and the openssl program. The ECDSA cases hash
 * the message first and hand the digest to the detail functions with a curve's constants, while
 * the ECDH cases name a curve and work on raw key bytes. Scalars and signature halves travel as
 * fixed-width big-endian bytes, a point as the byte 4 followed by x and y. The last test compares
 * the curve arithmetic beneath both with itself.
 */
#include "networking/crypto/ecdsa.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "networking/crypto/ecdh.hpp"
#include "networking/crypto/openssl_peer.hpp"
#include "tests/support/require_peer.hpp"

namespace {

using namespace ze::networking::crypto;
using namespace ze::networking::crypto::testing;
using detail::curve_consts;

hash_id hash_named(const std::string& name) {
    if (name == "SHA-256") return hash_id::sha256;
    if (name == "SHA-384") return hash_id::sha384;
    if (name == "SHA-512") return hash_id::sha512;
    ADD_FAILURE() << "unexpected hash " << name;
    return hash_id::sha256;
}

// N is deduced from the constants, so the caller must pair a file with its own curve. The digest
// goes in at full length: for P-256 with SHA-512 that is 64 bytes against a 32-byte order, and
// cutting it down is left to verification.
template <std::size_t N>
void check_ecdsa_file(const char* name, const curve_consts<N>& c) {
    for_each_wycheproof_test(name, [&](const json& group, const json& test) {
        const auto key = from_hex(group["publicKey"]["uncompressed"].as_string());
        const auto digest = any_hash::digest(hash_named(group["sha"].as_string()), hex_field(test, "msg"));
        const bool valid = detail::ecdsa_verify_impl<N>(c, key, digest, hex_field(test, "sig"));
        EXPECT_EQ(valid, test["result"].as_string() == "valid");
    });
}

TEST(ecdsa, wycheproof_p1363) {
    check_ecdsa_file("ecdsa_secp256r1_sha256_p1363_test.json", detail::p256_consts());
    check_ecdsa_file("ecdsa_secp256r1_sha512_p1363_test.json", detail::p256_consts());
    check_ecdsa_file("ecdsa_secp384r1_sha384_p1363_test.json", detail::p384_consts());
    check_ecdsa_file("ecdsa_secp384r1_sha512_p1363_test.json", detail::p384_consts());
}

// RFC 6979 A.2.5 (P-256) and A.2.6 (P-384), message "sample": the HMAC follows the
// digest's hash, and the signatures are reproduced byte for byte.
TEST(ecdsa, rfc6979_sample_signatures) {
    struct vector {
        hash_id hash;
        const char* r;
        const char* s;
    };
    const auto p256_key = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    for (const vector& v : {
             vector{hash_id::sha256, "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
                    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
             vector{hash_id::sha384, "0eafea039b20e9b42309fb1d89e213057cbf973dc0cfc8f129edddc800ef7719",
                    "4861f0491e6998b9455193e34e7b0d284ddd7149a74b95b9261f13abde940954"},
             vector{hash_id::sha512, "8496a60b5e9b47c825488827e0495b0e3fa109ec4568fd3f8d1097678eb97f00",
                    "2362ab1adbe2b8adf9cb9edab740ea6049c028114f2460f96554f61fae3302fe"},
         }) {
        auto sig = detail::ecdsa_sign_impl<256>(detail::p256_consts(), p256_key, any_hash::digest(v.hash, bytes_of("sample")));
        // The signature is r then s without any framing, so the two strings joined must equal its
        // hex. The SHA-384 r starts with 0e, so a leading zero digit has to survive.
        EXPECT_EQ(to_hex(sig), std::string(v.r) + v.s);
    }
    const auto p384_key =
        from_hex("6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5");
    for (const vector& v : {
             vector{hash_id::sha256,
                    "21b13d1e013c7fa1392d03c5f99af8b30c570c6f98d4ea8e354b63a21d3daa33bde1e888e63355d92fa2b3c36d8fb2cd",
                    "f3aa443fb107745bf4bd77cb3891674632068a10ca67e3d45db2266fa7d1feebefdc63eccd1ac42ec0cb8668a4fa0ab0"},
             vector{hash_id::sha384,
                    "94edbb92a5ecb8aad4736e56c691916b3f88140666ce9fa73d64c4ea95ad133c81a648152e44acf96e36dd1e80fabe46",
                    "99ef4aeb15f178cea1fe40db2603138f130e740a19624526203b6351d0a3a94fa329c145786e679e7b82c71a38628ac8"},
             vector{hash_id::sha512,
                    "ed0959d5880ab2d869ae7f6c2915c6d60f96507f9cb3e047c0046861da4a799cfe30f35cc900056d7c99cd7882433709",
                    "512c8cceee3890a84058ce1e22dbc2198f42323ce8aca9135329f03c068e5112dc7cc3ef3446defceb01a45c2667fdd5"},
         }) {
        // The three digests are shorter than, equal to and longer than the 48-byte order: 32 bytes
        // enter as they are, 64 are cut to the first 48.
        auto sig = detail::ecdsa_sign_impl<384>(detail::p384_consts(), p384_key, any_hash::digest(v.hash, bytes_of("sample")));
        EXPECT_EQ(to_hex(sig), std::string(v.r) + v.s);
    }
}

// The public key of a private scalar, through ECDH key generation's arithmetic.
template <std::size_t N>
std::vector<std::byte> public_key_of(const curve_consts<N>& c, std::span<const std::byte> private_key) {
    auto q = detail::ec_mult_affine(c, bigint<N>::from_be_bytes(private_key), c.gx, c.gy);
    std::vector<std::byte> point(1 + 2 * N / 8);
    point[0] = std::byte{4};
    q.x.to_be_bytes(std::span(point).subspan(1, N / 8));
    q.y.to_be_bytes(std::span(point).subspan(1 + N / 8, N / 8));
    return point;
}

TEST(ecdsa, malformed_keys_and_signatures_are_refused) {
    const auto& c = detail::p256_consts();
    const auto key = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    const auto digest = any_hash::digest(hash_id::sha256, bytes_of("sample"));
    const auto sig = detail::ecdsa_sign_impl<256>(c, key, digest);
    const auto pub = public_key_of(c, key);
    // Fatal, because if the unchanged pair did not verify, the refusals further down would pass
    // for the wrong reason.
    ASSERT_TRUE(detail::ecdsa_verify_impl<256>(c, pub, digest, sig));

    // Signing twice gives the same bytes; a SHA-512 digest counts by its first 32 bytes.
    EXPECT_EQ(detail::ecdsa_sign_impl<256>(c, key, digest), sig);
    auto long_digest = any_hash::digest(hash_id::sha512, bytes_of("sample"));
    auto long_sig = detail::ecdsa_sign_impl<256>(c, key, long_digest);
    EXPECT_TRUE(detail::ecdsa_verify_impl<256>(c, pub, std::span(long_digest).first(32), long_sig));

    auto refused_key = [&](std::vector<std::byte> k) { return !detail::ecdsa_verify_impl<256>(c, k, digest, sig); };
    // The length stays 65 here, so the prefix alone is wrong: 2 and 3 mark compressed points,
    // which would have 33 bytes.
    for (std::byte prefix : {std::byte{0}, std::byte{2}, std::byte{3}}) {
        auto k = pub;
        k[0] = prefix;
        EXPECT_TRUE(refused_key(k)) << int(prefix);
    }
    EXPECT_TRUE(refused_key(std::vector(pub.begin(), pub.end() - 1)));
    EXPECT_TRUE(refused_key(std::vector(pub.begin(), pub.begin() + 33)));
    auto x_is_p = pub;
    c.p.to_be_bytes(std::span(x_is_p).subspan(1, 32));
    EXPECT_TRUE(refused_key(x_is_p));
    auto off_curve = pub;
    // Byte 64 is the last of y. For one x the curve holds just y and p − y, and flipping the
    // lowest bit gives neither.
    off_curve[64] ^= std::byte{1};
    EXPECT_TRUE(refused_key(off_curve));

    auto refused_sig = [&](std::vector<std::byte> s) { return !detail::ecdsa_verify_impl<256>(c, pub, digest, s); };
    std::vector<std::byte> s(sig.begin(), sig.end());
    EXPECT_TRUE(refused_sig(std::vector(s.begin(), s.end() - 1)));
    auto longer = s;
    longer.push_back(std::byte{0});
    EXPECT_TRUE(refused_sig(longer));
    // Half 0 is r in bytes 0 to 31, half 1 is s in bytes 32 to 63. Both must lie between 1 and n −
    // 1, so 0 and n are the nearest values outside on either side.
    for (int half : {0, 1}) {
        auto zero = s, n = s;
        std::fill(zero.begin() + 32 * half, zero.begin() + 32 * half + 32, std::byte{0});
        c.n.to_be_bytes(std::span(n).subspan(32 * half, 32));
        EXPECT_TRUE(refused_sig(zero));
        EXPECT_TRUE(refused_sig(n));
    }
}

// Signatures cross to openssl and back: ours pass `openssl dgst -verify` once
// DER-wrapped, and openssl's (unwrapped) pass ours.
TEST(ecdsa, signatures_cross_with_openssl) {
    PELK_REQUIRE_PEER(ze::test::have_program("openssl"), "openssl");
    openssl_peer peer;
    // Writes a fixed-width number as a DER INTEGER. Leading zero bytes go, but the last byte
    // stays, so zero becomes 02 01 00. DER integers are signed, so a set top bit needs a zero byte
    // in front: 00 00 9f gives i = 2, pad = 1, length 3 − 2 + 1 = 2, and the bytes 02 02 00 9f.
    // The input must not be empty, as v[i] is read.
    auto der_integer = [](std::span<const std::byte> v) {
        std::size_t i = 0;
        while (i + 1 < v.size() && v[i] == std::byte{0}) ++i;
        const bool pad = (static_cast<unsigned>(v[i]) & 0x80) != 0;
        std::vector<std::byte> out{std::byte{0x02}, std::byte(v.size() - i + pad)};
        if (pad) out.push_back(std::byte{0});
        out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
        return out;
    };
    const std::string message = "the package index answers";
    peer.write("msg", bytes_of(message));
    // openssl is run with -sha256 in both directions and for both curves, so one digest serves the
    // whole loop.
    const auto digest = any_hash::digest(hash_id::sha256, bytes_of(message));
    for (const std::string curve : {"P-256", "P-384"}) {
        SCOPED_TRACE(curve);
        const bool big = curve == "P-384";
        const std::size_t size = big ? 48 : 32;
        peer.run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out key.pem");
        peer.run("openssl pkey -in key.pem -pubout -out pub.pem");
        const std::string text = peer.run("openssl pkey -in key.pem -text -noout");
        const auto priv = text_dump_field(text, "priv:"), pub = text_dump_field(text, "pub:");

        std::vector<std::byte> sig;
        if (big) {
            auto s = detail::ecdsa_sign_impl<384>(detail::p384_consts(), priv, digest);
            sig.assign(s.begin(), s.end());
        } else {
            auto s = detail::ecdsa_sign_impl<256>(detail::p256_consts(), priv, digest);
            sig.assign(s.begin(), s.end());
        }
        auto r = der_integer(std::span(sig).first(size)), s = der_integer(std::span(sig).last(size));
        // One length byte is enough: an integer takes at most 2 + 1 + 48 = 51 bytes, so the pair
        // has at most 102, below the 128 where DER switches to the long form.
        std::vector<std::byte> der{std::byte{0x30}, std::byte(r.size() + s.size())};
        der.insert(der.end(), r.begin(), r.end());
        der.insert(der.end(), s.begin(), s.end());
        peer.write("sig.der", der);
        peer.run("openssl dgst -sha256 -verify pub.pem -signature sig.der msg");

        peer.run("openssl dgst -sha256 -sign key.pem -out theirs.der msg");
        const auto theirs = peer.read("theirs.der");
        // SEQUENCE { INTEGER r, INTEGER s } back to fixed-width r || s.
        std::vector<std::byte> plain(2 * size);
        std::size_t at = 2;
        for (std::size_t half = 0; half < 2; ++half) {
            const std::size_t len = static_cast<std::size_t>(theirs[at + 1]);
            auto value = std::span(theirs).subspan(at + 2, len);
            // A padded integer is one byte longer than the field, 33 for P-256, and loses its
            // leading zero. A shorter one is placed to the right, over the zeros already in plain:
            // 31 bytes of s go to 32 + 32 − 31 = 33, leaving byte 32 zero.
            if (value.size() > size) value = value.last(size);
            std::copy(value.begin(), value.end(), plain.begin() + static_cast<std::ptrdiff_t>(half * size + size - value.size()));
            at += 2 + len;
        }
        const bool ok = big ? detail::ecdsa_verify_impl<384>(detail::p384_consts(), pub, digest, plain)
                            : detail::ecdsa_verify_impl<256>(detail::p256_consts(), pub, digest, plain);
        EXPECT_TRUE(ok);
    }
}

template <std::size_t N>
void check_ecdh_file(const char* name, ec_curve curve) {
    for_each_wycheproof_test(name, [&](const json&, const json& test) {
        auto shared = ecdh::shared_x(curve, hex_field(test, "private"), hex_field(test, "public"));
        if (test["result"].as_string() == "valid") {
            ASSERT_TRUE(shared.has_value());
            EXPECT_EQ(to_hex(*shared), test["shared"].as_string());
        } else {
            // Compressed points (the one "acceptable" kind) are refused like the invalid.
            EXPECT_FALSE(shared.has_value());
        }
    });
}

TEST(ecdh, wycheproof_ecpoint) {
    check_ecdh_file<256>("ecdh_secp256r1_ecpoint_test.json", ec_curve::p256);
    check_ecdh_file<384>("ecdh_secp384r1_ecpoint_test.json", ec_curve::p384);
}

// keygen writes the private scalar into the buffer it is given and returns the public point. Each
// side then combines its own scalar with the other's point, and a·(b·G) = b·(a·G) makes the two x
// coordinates equal.
TEST(ecdh, keygen_agrees_both_ways_and_a_zero_scalar_yields_nothing) {
    for (auto [curve, size] : {std::pair{ec_curve::p256, std::size_t{32}}, std::pair{ec_curve::p384, std::size_t{48}}}) {
        std::vector<std::byte> a(size), b(size);
        auto pa = ecdh::keygen(curve, a);
        auto pb = ecdh::keygen(curve, b);
        ASSERT_EQ(pa.size(), 1 + 2 * size);
        auto ab = ecdh::shared_x(curve, a, pb), ba = ecdh::shared_x(curve, b, pa);
        ASSERT_TRUE(ab && ba);
        EXPECT_EQ(*ab, *ba);
        // Zero times a point is the point at infinity, which has no x coordinate to return.
        EXPECT_FALSE(ecdh::shared_x(curve, std::vector<std::byte>(size), pb).has_value());
    }
}

// The detail arithmetic agrees with itself: k·G by the constant-time ladder equals the
// sum of the public doublings and additions, and a point doubles like it adds to itself.
TEST(ec_point, scalar_multiplication_matches_repeated_addition) {
    using num = bigint<256>;
    const auto& c = detail::p256_consts();
    num::mod_context fp(c.p);
    detail::ec_point<256> g{c.gx, c.gy, num::from_u64(1)};
    // The point at infinity, recognised by z = 0. Starting there makes the first round add G to
    // infinity and the second add G to G, two cases in which a plain chord formula breaks down.
    detail::ec_point<256> sum{num::from_u64(1), num::from_u64(1), {}};
    for (std::uint64_t k = 1; k <= 20; ++k) {
        sum = detail::ec_add<256>(fp, sum, g);
        auto product = detail::ec_scalar_mult<256>(fp, num::from_u64(k), g);
        num x1, y1, x2, y2;
        // One point has many x, y, z triples, and the two routes may end in different ones, so the
        // comparison is made on affine values.
        detail::ec_to_affine<256>(fp, sum, x1, y1);
        detail::ec_to_affine<256>(fp, product, x2, y2);
        EXPECT_EQ(x1, x2) << k;
        EXPECT_EQ(y1, y2) << k;
        EXPECT_TRUE(detail::ec_on_curve<256>(fp, x1, y1, c.b));
    }
    auto twice = detail::ec_double<256>(fp, g), plus = detail::ec_add<256>(fp, g, g);
    num x1, y1, x2, y2;
    detail::ec_to_affine<256>(fp, twice, x1, y1);
    detail::ec_to_affine<256>(fp, plus, x2, y2);
    EXPECT_EQ(x1, x2);
    // n·G is the point at infinity, and so is G + (−G).
    EXPECT_TRUE(detail::ec_scalar_mult<256>(fp, c.n, g).z.is_zero_vartime());
    // −G has the same x and the y coordinate 0 − y modulo p. Equal x with opposite y must give
    // infinity instead of being taken for a doubling.
    detail::ec_point<256> minus_g{c.gx, num{}.sub_mod(c.gy, c.p), num::from_u64(1)};
    EXPECT_TRUE(detail::ec_add<256>(fp, g, minus_g).z.is_zero_vartime());
}

}  // namespace
