/*
 * Checks X25519 and Ed25519 against outside answers, namely Wycheproof files, RFC vectors and
 * python3's cryptography package, and compares two routes to an X25519 public key with each other.
 * The x25519 cases compare results as hex or as raw bytes. The ed25519 cases sign with a 32-byte
 * seed and verify with the public key, then alter a signature, a message or an encoding and expect
 * a refusal. Decoding is also tested apart from verification, through the plain-coordinate
 * functions in detail.
 */
#include "networking/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "networking/crypto/random.hpp"
#include "networking/crypto/test_vectors.hpp"
#include "networking/crypto/x25519.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using namespace ze::networking::crypto;
using namespace ze::networking::crypto::testing;

// The hex must hold 64 digits. The count is checked with EXPECT because ASSERT returns without a
// value and cannot stand in a function that returns one.
std::array<std::byte, 32> array32(std::string_view hex) {
    std::array<std::byte, 32> out;
    auto bytes = from_hex(hex);
    EXPECT_EQ(bytes.size(), 32u);
    std::copy_n(bytes.begin(), 32, out.begin());
    return out;
}

TEST(x25519, wycheproof_valid_and_acceptable_cases_reproduce_the_shared_value) {
    for_each_wycheproof_test("x25519_test.json", [](const json&, const json& test) {
        // Every case is valid or acceptable (low-order and twist points give their
        // shared value, all zeros included: refusing those is the caller's part).
        EXPECT_NE(test["result"].as_string(), "invalid");
        auto shared = x25519(array32(test["private"].as_string()), array32(test["public"].as_string()));
        EXPECT_EQ(to_hex(shared), test["shared"].as_string());
    });
}

TEST(x25519, rfc7748_vectors) {
    // The scalar is given unclamped: the function has to treat its first byte a5 as a0 and its
    // last byte c4 as 44 to reach the expected value.
    auto k = array32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    auto u = array32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    EXPECT_EQ(to_hex(x25519(k, u)), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

    // Iterated: k, u ← x25519(k, u), k, starting from k = u = 9.
    std::array<std::byte, 32> ki{}, ui{};
    ki[0] = ui[0] = std::byte{9};
    for (int i = 1; i <= 1000; ++i) {
        // The result is kept aside first, since the old scalar becomes the next u. The value after
        // one round tells a wrong multiplication from one that goes wrong later in the chain.
        auto r = x25519(ki, ui);
        ui = ki;
        ki = r;
        if (i == 1) {
            EXPECT_EQ(to_hex(ki), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(to_hex(ki), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

    // Section 6.1.
    auto alice = array32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto bob = array32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    std::array<std::byte, 32> nine{};
    nine[0] = std::byte{9};
    auto alice_public = x25519(alice, nine), bob_public = x25519(bob, nine);
    EXPECT_EQ(to_hex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    EXPECT_EQ(to_hex(x25519(alice, bob_public)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(x25519(bob, alice_public), x25519(alice, bob_public));

    // Bit 255 of u is ignored, u = p + 9 counts as 9, and u = 0 gives zeros.
    auto high = nine;
    high[31] = std::byte{0x80};
    EXPECT_EQ(x25519(alice, high), alice_public);
    // p + 9 = 2^255 − 19 + 9 = 2^255 − 10, so the lowest byte is 256 − 10 = f6 and the highest 7f.
    auto p_plus_9 = array32("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    EXPECT_EQ(x25519(alice, p_plus_9), alice_public);
    EXPECT_EQ(x25519(alice, std::array<std::byte, 32>{}), (std::array<std::byte, 32>{}));
}

// Public keys (u = 9) come from a table on the Edwards curve; u = p + 9 is the same point
// through the ladder. Scalars with every digit pattern the recoding meets: random ones,
// and runs of 0x00, 0x88 and 0xff bytes (digits at the ends of their range, long carries).
TEST(x25519, public_keys_from_the_table_equal_the_ladder) {
    std::array<std::byte, 32> nine{};
    nine[0] = std::byte{9};
    const auto p_plus_9 = array32("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    // A fixed seed gives the same scalars on each run, so a failure can be repeated.
    std::mt19937_64 rng(25519);
    std::vector<std::array<std::byte, 32>> scalars;
    // Clamping still applies: the 0x00 fill becomes 2^254, not zero, so its public key is a real
    // point.
    for (std::byte fill : {std::byte{0x00}, std::byte{0x88}, std::byte{0xff}, std::byte{0x77}}) {
        std::array<std::byte, 32> k;
        k.fill(fill);
        scalars.push_back(k);
    }
    for (int i = 0; i < 60; ++i) {
        std::array<std::byte, 32> k;
        for (auto& b : k) b = static_cast<std::byte>(rng());
        scalars.push_back(k);
    }
    for (const auto& k : scalars) EXPECT_EQ(to_hex(x25519(k, nine)), to_hex(x25519(k, p_plus_9))) << to_hex(k);
}

TEST(ed25519, wycheproof_with_the_cofactored_check) {
    for_each_wycheproof_test("ed25519_test.json", [](const json& group, const json& test) {
        auto key = array32(group["publicKey"]["pk"].as_string());
        auto sig = hex_field(test, "sig");
        bool valid = false;
        // verify() takes exactly 64 bytes, so another length cannot be passed on; valid then stays
        // false and counts as a refusal.
        if (sig.size() == 64) valid = ed25519::verify(key, hex_field(test, "msg"), std::span<const std::byte, 64>(sig.data(), 64));
        EXPECT_EQ(valid, test["result"].as_string() == "valid");
    });
}

TEST(ed25519, rfc8032_vectors_and_tampering) {
    struct vector {
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    for (const vector& v : {
             vector{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                    "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
             vector{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
             vector{"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
                    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
                    "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
         }) {
        auto seed = array32(v.seed);
        auto key = array32(v.public_key);
        auto message = from_hex(v.message);
        auto sig = ed25519::sign(seed, message);
        EXPECT_EQ(to_hex(sig), v.signature);
        EXPECT_TRUE(ed25519::verify(key, message, sig));
        // Bits 0 and 255 lie in R, the lowest bit of y and the sign of x; 256 is the lowest bit of
        // S, and 511 its highest, which takes S past L. Bit 255 is bit 7 of byte 31.
        for (std::size_t bit : {0u, 255u, 256u, 511u}) {
            auto bad = sig;
            bad[bit / 8] ^= std::byte(1u << (bit % 8));
            EXPECT_FALSE(ed25519::verify(key, message, bad)) << bit;
        }
        auto longer = message;
        // The signature itself is intact here; the extra byte changes the challenge k alone.
        longer.push_back(std::byte{0});
        EXPECT_FALSE(ed25519::verify(key, longer, sig));
    }
}

TEST(ed25519, non_canonical_values_are_refused) {
    auto seed = array32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto key = array32("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto sig = ed25519::sign(seed, {});
    // S = L and S = L + S' are both refused, though the group equation holds for the latter.
    auto s_is_l = sig;
    detail::ed25519_L().to_le_bytes(std::span(s_is_l).last(32));
    EXPECT_FALSE(ed25519::verify(key, {}, s_is_l));
    auto s_plus_l = sig;
    bigint<256> s = bigint<256>::from_le_bytes(std::span(sig).last(32)), sum;
    // The sum fits: both numbers are below 2^253, so it stays below 2^254 and no carry is lost.
    bigint<256>::add(s, detail::ed25519_L(), sum);
    sum.to_le_bytes(std::span(s_plus_l).last(32));
    EXPECT_FALSE(ed25519::verify(key, {}, s_plus_l));
    // y = p, and y = 1 with the sign bit (x = 0, sign 1), do not decode.
    bigint<256>::mod_context fp(detail::curve25519_p());
    std::array<std::byte, 32> y_is_p;
    detail::curve25519_p().to_le_bytes(y_is_p);
    EXPECT_FALSE(detail::ed_decompress(fp, y_is_p).has_value());
    std::array<std::byte, 32> minus_zero{};
    minus_zero[0] = std::byte{1};
    minus_zero[31] = std::byte{0x80};
    EXPECT_FALSE(detail::ed_decompress(fp, minus_zero).has_value());
    // The same bytes without the sign bit decode, which shows that the sign bit alone caused the
    // refusal.
    minus_zero[31] = std::byte{0};
    EXPECT_TRUE(detail::ed_decompress(fp, minus_zero).has_value());
}

// The cofactored equation holds for keys and R of small order, which verification accepts,
// while the encodings that do not decode (y ≥ p, x = 0 with the sign bit) are refused by
// verification itself, whatever the rest.
TEST(ed25519, small_order_points_and_encodings_through_verify) {
    const std::string neutral = "0100000000000000000000000000000000000000000000000000000000000000";
    const std::string minus_zero = "0100000000000000000000000000000000000000000000000000000000000080";
    // p + 1 = 2^255 − 18, so the lowest byte is 256 − 18 = ee. Reduced modulo p it would be y = 1,
    // the neutral element.
    const std::string y_is_p_plus_1 = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
    // A point of order 8: three doublings of it give the neutral element.
    const std::string order_8 = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
    bigint<256>::mod_context fp(detail::curve25519_p());
    auto t = detail::ed_decompress(fp, array32(order_8));
    ASSERT_TRUE(t.has_value());
    auto t8 = detail::ed_double(fp, detail::ed_double(fp, detail::ed_double(fp, *t)));
    ASSERT_TRUE(t8.x.is_zero_vartime());
    // With S = 0 the term [S]B vanishes and the check becomes [8]([k](−A) − R) = 0. If the orders
    // of A and R divide 8, this holds for any k, so the message has no effect.
    const std::string zero_s(64, '0');
    // The members refer to the strings above and do not copy them, so those must outlive the list.
    struct verdict {
        const std::string& key;
        const std::string& r;
        bool valid;
    };
    for (const verdict& v : {verdict{neutral, neutral, true}, verdict{order_8, neutral, true},
                             verdict{neutral, order_8, true}, verdict{order_8, order_8, true},
                             verdict{minus_zero, neutral, false}, verdict{neutral, minus_zero, false},
                             verdict{y_is_p_plus_1, neutral, false}, verdict{neutral, y_is_p_plus_1, false}}) {
        auto sig = from_hex(v.r + zero_s);
        // Two messages give two values of k, so acceptance does not hang on one lucky challenge.
        for (const std::string& message : {std::string(), std::string("abc")})
            EXPECT_EQ(ed25519::verify(array32(v.key), std::as_bytes(std::span(message)),
                                      std::span<const std::byte, 64>(sig.data(), 64)),
                      v.valid)
                << v.key << " " << v.r << " " << message;
    }
}

// Random keys and messages give python3-cryptography's bytes, in one run of python3.
TEST(ed25519, sign_and_x25519_equal_python_cryptography) {
    // Input and expected output are filled in the same loop, so line i of python3's output answers
    // case i.
    std::ostringstream script, expected;
    script << "from cryptography.hazmat.primitives.asymmetric import ed25519, x25519\n"
              "for s, m, k, u in [";
    for (int i = 0; i < 8; ++i) {
        std::array<std::byte, 32> seed, scalar, peer;
        // Lengths run from 0 to 7 · 37 = 259 bytes, so the empty message and messages past the
        // 128-byte block of SHA-512 both occur.
        std::vector<std::byte> message(static_cast<std::size_t>(i * 37));
        random_bytes(seed);
        random_bytes(scalar);
        random_bytes(peer);
        random_bytes(message);
        // The remaining 31 bytes are zero, so this is u = 9 and peer_public is a proper public key
        // for python3 to load.
        std::array<std::byte, 32> peer_public = x25519(peer, std::array<std::byte, 32>{std::byte{9}});
        // Single quotes, because the whole script stands between double quotes in the shell
        // command. The values are hex, so none needs escaping.
        script << "('" << to_hex(seed) << "','" << to_hex(message) << "','" << to_hex(scalar) << "','"
               << to_hex(peer_public) << "'),";
        expected << to_hex(ed25519::sign(seed, message)) << " " << to_hex(x25519(scalar, peer_public)) << "\n";
    }
    script << "]:\n"
              "  h = bytes.fromhex\n"
              "  sig = ed25519.Ed25519PrivateKey.from_private_bytes(h(s)).sign(h(m))\n"
              "  sh = x25519.X25519PrivateKey.from_private_bytes(h(k)).exchange(x25519.X25519PublicKey.from_public_bytes(h(u)))\n"
              "  print(sig.hex(), sh.hex())\n";
    auto r = ze::test::run_shell("python3 -c \"" + script.str() + "\"");
    // Looked at before the status, because a failed import also ends with a nonzero status.
    PELK_REQUIRE_PEER(r.output.find("No module named") == std::string::npos, "python3-cryptography");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, expected.str());
}

}  // namespace
