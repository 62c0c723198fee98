#include "networking/crypto/rsa.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "networking/crypto/openssl_peer.hpp"
#include "tests/support/require_peer.hpp"

namespace {

using namespace ze::networking::crypto;
using namespace ze::networking::crypto::testing;
using num = bigint<4096>;

std::optional<hash_id> hash_if_named(const std::string& name) {
    if (name == "SHA-1") return hash_id::sha1;
    if (name == "SHA-256") return hash_id::sha256;
    if (name == "SHA-384") return hash_id::sha384;
    if (name == "SHA-512") return hash_id::sha512;
    if (name == "SHA-512/256") return hash_id::sha512_256;
    return std::nullopt;  // SHA-224 and others this program doesn't have
}

rsa_public public_key_of(const json& group) {
    const json& key = group["publicKey"];
    return {num::from_be_bytes(hex_field(key, "modulus")),
            num::from_be_bytes(hex_field(key, "publicExponent")).limbs[0]};
}

// The integers of a PKCS #8 RSA private key: SEQUENCE { version, algorithm, OCTET STRING
// { SEQUENCE { 0, n, e, d, p, q, dp, dq, qinv } } }, in a reader that knows just that.
std::vector<std::vector<std::byte>> pkcs8_integers(std::span<const std::byte> der) {
    struct cursor {
        std::span<const std::byte> data;
        std::size_t at = 0;
        std::span<const std::byte> next(unsigned tag) {
            EXPECT_EQ(static_cast<unsigned>(data[at]), tag);
            std::size_t len = static_cast<unsigned>(data[at + 1]), header = 2;
            if (len & 0x80) {
                std::size_t count = len & 0x7f;
                len = 0;
                for (std::size_t i = 0; i < count; ++i) len = len << 8 | static_cast<unsigned>(data[at + 2 + i]);
                header += count;
            }
            auto content = data.subspan(at + header, len);
            at += header + len;
            return content;
        }
    };
    cursor outer{cursor{der}.next(0x30)};
    outer.next(0x02);
    outer.next(0x30);
    cursor key{cursor{outer.next(0x04)}.next(0x30)};
    std::vector<std::vector<std::byte>> ints;
    while (key.at < key.data.size()) {
        auto v = key.next(0x02);
        ints.emplace_back(v.begin(), v.end());
    }
    return ints;
}

struct key_pair {
    rsa_public pub;
    rsa_private priv;
};

key_pair key_from_pkcs8(std::span<const std::byte> der) {
    auto ints = pkcs8_integers(der);
    EXPECT_EQ(ints.size(), 9u);
    if (ints.size() != 9) return {};
    auto n = [&](int i) { return num::from_be_bytes(ints[static_cast<std::size_t>(i)]); };
    return {{n(1), n(2).limbs[0]}, {n(1), n(4), n(5), n(6), n(7), n(8)}};
}

key_pair wycheproof_2048_key() {
    const json root = load_wycheproof("rsa_pkcs1_2048_sig_gen_test.json");
    return key_from_pkcs8(hex_field(root["testGroups"].as_array()[2], "privateKeyPkcs8"));
}

TEST(rsa, wycheproof_pkcs1_verify) {
    for (const char* name :
         {"rsa_signature_2048_sha256_test.json", "rsa_signature_2048_sha384_test.json", "rsa_signature_2048_sha512_test.json",
          "rsa_signature_3072_sha256_test.json", "rsa_signature_3072_sha384_test.json", "rsa_signature_3072_sha512_test.json",
          "rsa_signature_4096_sha256_test.json", "rsa_signature_4096_sha384_test.json",
          "rsa_signature_4096_sha512_test.json"}) {
        for_each_wycheproof_test(name, [&](const json& group, const json& test) {
            const hash_id hash = *hash_if_named(group["sha"].as_string());
            const auto digest = any_hash::digest(hash, hex_field(test, "msg"));
            const bool valid = rsa_pkcs1_verify(public_key_of(group), hash, digest, hex_field(test, "sig"));
            EXPECT_EQ(valid, test["result"].as_string() == "valid");
        });
    }
}

// Signing is deterministic: the CRT private operation reproduces every signature.
TEST(rsa, wycheproof_pkcs1_sign) {
    for (const char* name : {"rsa_pkcs1_2048_sig_gen_test.json", "rsa_pkcs1_3072_sig_gen_test.json",
                             "rsa_pkcs1_4096_sig_gen_test.json"}) {
        for_each_wycheproof_test(name, [&](const json& group, const json& test) {
            const auto hash = hash_if_named(group["sha"].as_string());
            if (!hash) return;
            const key_pair key = key_from_pkcs8(hex_field(group, "privateKeyPkcs8"));
            const auto digest = any_hash::digest(*hash, hex_field(test, "msg"));
            EXPECT_EQ(to_hex(rsa_pkcs1_sign(key.priv, *hash, digest)), test["sig"].as_string());
        });
    }
}

TEST(rsa, wycheproof_pss_verify) {
    for (const char* name :
         {"rsa_pss_2048_sha256_mgf1_0_test.json", "rsa_pss_2048_sha256_mgf1_32_test.json",
          "rsa_pss_3072_sha256_mgf1_32_test.json", "rsa_pss_4096_sha256_mgf1_32_test.json",
          "rsa_pss_2048_sha384_mgf1_48_test.json", "rsa_pss_4096_sha384_mgf1_48_test.json",
          "rsa_pss_4096_sha512_mgf1_64_test.json", "rsa_pss_2048_sha1_mgf1_20_test.json", "rsa_pss_misc_test.json"}) {
        for_each_wycheproof_test(name, [&](const json& group, const json& test) {
            const auto hash = hash_if_named(group["sha"].as_string());
            // MGF1 always runs with the signature's own hash here.
            if (!hash || group["mgfSha"].as_string() != group["sha"].as_string()) return;
            const auto salt = static_cast<std::size_t>(std::get<std::int64_t>(group["sLen"].value));
            const auto digest = any_hash::digest(*hash, hex_field(test, "msg"));
            const bool valid = rsa_pss_verify(public_key_of(group), *hash, salt, digest, hex_field(test, "sig"));
            if (test["result"].as_string() != "acceptable") {
                EXPECT_EQ(valid, test["result"].as_string() == "valid");
            }
        });
    }
}

TEST(rsa, pss_round_trips_for_every_hash_and_fails_with_another_salt_length) {
    const key_pair key = wycheproof_2048_key();
    for (hash_id hash : {hash_id::sha1, hash_id::sha256, hash_id::sha384, hash_id::sha512, hash_id::sha512_256}) {
        const auto digest = any_hash::digest(hash, bytes_of("pss"));
        const std::size_t salt = digest.size();
        auto sig = rsa_pss_sign(key.priv, hash, salt, digest);
        ASSERT_EQ(sig.size(), 256u);
        EXPECT_TRUE(rsa_pss_verify(key.pub, hash, salt, digest, sig)) << int(hash);
        EXPECT_FALSE(rsa_pss_verify(key.pub, hash, salt - 1, digest, sig));
        EXPECT_NE(rsa_pss_sign(key.priv, hash, salt, digest), sig);
    }
    const auto digest = any_hash::digest(hash_id::sha256, bytes_of("no salt"));
    EXPECT_TRUE(rsa_pss_verify(key.pub, hash_id::sha256, 0, digest, rsa_pss_sign(key.priv, hash_id::sha256, 0, digest)));
}

TEST(rsa, malformed_signatures_and_unusable_keys_are_refused) {
    const key_pair key = wycheproof_2048_key();
    const auto digest = any_hash::digest(hash_id::sha256, bytes_of("message"));
    const auto pkcs1 = rsa_pkcs1_sign(key.priv, hash_id::sha256, digest);
    const auto pss = rsa_pss_sign(key.priv, hash_id::sha256, 32, digest);
    ASSERT_TRUE(rsa_pkcs1_verify(key.pub, hash_id::sha256, digest, pkcs1));
    ASSERT_TRUE(rsa_pss_verify(key.pub, hash_id::sha256, 32, digest, pss));
    EXPECT_EQ(rsa_pkcs1_sign(key.priv, hash_id::sha256, digest), pkcs1);

    auto both_refuse = [&](const std::vector<std::byte>& s1, const std::vector<std::byte>& s2, const rsa_public& k) {
        return !rsa_pkcs1_verify(k, hash_id::sha256, digest, s1) && !rsa_pss_verify(k, hash_id::sha256, 32, digest, s2);
    };
    EXPECT_TRUE(both_refuse({pkcs1.begin() + 1, pkcs1.end()}, {pss.begin() + 1, pss.end()}, key.pub));
    auto longer1 = pkcs1, longer2 = pss;
    longer1.insert(longer1.begin(), std::byte{0});
    longer2.insert(longer2.begin(), std::byte{0});
    EXPECT_TRUE(both_refuse(longer1, longer2, key.pub));
    std::vector<std::byte> n(256), above(256, std::byte{0xff});
    key.pub.n.to_be_bytes(n);
    EXPECT_TRUE(both_refuse(n, n, key.pub));
    EXPECT_TRUE(both_refuse(above, above, key.pub));
    // A digest of the wrong length.
    EXPECT_FALSE(rsa_pkcs1_verify(key.pub, hash_id::sha256, std::span(digest).first(20), pkcs1));

    // With e = 1 the encoded message is its own signature: refused, as are e = 2 and an
    // even modulus.
    auto em = pkcs1;
    {
        num m = detail::rsa_public_op(key.pub, num::from_be_bytes(pkcs1));
        m.to_be_bytes(em);
    }
    rsa_public e1{key.pub.n, 1}, e2{key.pub.n, 2}, even{key.pub.n, key.pub.e};
    EXPECT_EQ(detail::rsa_public_op(e1, num::from_be_bytes(em)), num::from_be_bytes(em));
    EXPECT_FALSE(rsa_pkcs1_verify(e1, hash_id::sha256, digest, em));
    EXPECT_FALSE(rsa_pkcs1_verify(e2, hash_id::sha256, digest, pkcs1));
    even.n.limbs[0] ^= 1;
    EXPECT_FALSE(rsa_pkcs1_verify(even, hash_id::sha256, digest, pkcs1));
    for (const rsa_public& k : {e1, e2, even}) {
        auto c = rsa_pkcs1_encrypt(k, bytes_of("premaster"));
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error(), crypto_error::bad_key);
    }

    // A 512-bit key holds neither a SHA-512 DigestInfo nor a PSS encoding with a
    // 64-byte salt: the signers give nothing rather than a malformed signature.
    rsa_private small = key.priv;
    small.n = num{};
    small.n.limbs[7] = 1ull << 63;
    small.n.limbs[0] = 1;
    const auto digest512 = any_hash::digest(hash_id::sha512, bytes_of("message"));
    EXPECT_TRUE(rsa_pkcs1_sign(small, hash_id::sha512, digest512).empty());
    EXPECT_TRUE(rsa_pss_sign(small, hash_id::sha512, 64, digest512).empty());
}

TEST(rsa, encryption_limits_and_random_padding) {
    const key_pair key = wycheproof_2048_key();
    std::vector<std::byte> message(245, std::byte{7});
    auto c1 = rsa_pkcs1_encrypt(key.pub, message), c2 = rsa_pkcs1_encrypt(key.pub, message);
    ASSERT_TRUE(c1.has_value() && c2.has_value());
    EXPECT_EQ(c1->size(), 256u);
    EXPECT_NE(*c1, *c2);
    // The private operation gives back 00 02, non-zero padding, 00, the message.
    std::vector<std::byte> em(256);
    detail::rsa_private_op(key.priv, num::from_be_bytes(*c1)).to_be_bytes(em);
    EXPECT_EQ(em[0], std::byte{0});
    EXPECT_EQ(em[1], std::byte{2});
    EXPECT_EQ(em[10], std::byte{0});
    EXPECT_TRUE(std::equal(message.begin(), message.end(), em.begin() + 11));
    message.push_back(std::byte{7});
    auto too_long = rsa_pkcs1_encrypt(key.pub, message);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), crypto_error::message_too_long);
    rsa_public tiny{num::from_u64(0xffffffffffffffc5ull), 3};
    tiny.n.limbs[1] = 0xff;  // 72 bits, 9 bytes
    auto refused = rsa_pkcs1_encrypt(tiny, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), crypto_error::message_too_long);
}

// openssl verifies our PSS signatures, decrypts our ciphertexts and makes the same PKCS #1
// v1.5 signatures.
TEST(rsa, interoperates_with_openssl) {
    PELK_REQUIRE_PEER(ze::test::have_program("openssl"), "openssl");
    openssl_peer peer;
    peer.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem");
    peer.run("openssl pkey -in key.pem -pubout -out pub.pem");
    const std::string text = peer.run("openssl pkey -in key.pem -text -noout");
    auto field = [&](const char* label) { return num::from_be_bytes(text_dump_field(text, label)); };
    const rsa_private priv{field("modulus:"), field("prime1:"), field("prime2:"), field("exponent1:"),
                           field("exponent2:"), field("coefficient:")};
    const rsa_public pub{priv.n, 65537};

    const auto digest = any_hash::digest(hash_id::sha256, bytes_of("handshake transcript"));
    peer.write("digest", digest);
    peer.write("pss.sig", rsa_pss_sign(priv, hash_id::sha256, 32, digest));
    peer.run("openssl pkeyutl -verify -pubin -inkey pub.pem -in digest -sigfile pss.sig -pkeyopt rsa_padding_mode:pss "
             "-pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256");

    const auto premaster = any_hash::digest(hash_id::sha384, bytes_of("premaster"));
    auto ciphertext = rsa_pkcs1_encrypt(pub, premaster);
    ASSERT_TRUE(ciphertext.has_value());
    peer.write("ct", *ciphertext);
    peer.run("openssl pkeyutl -decrypt -inkey key.pem -in ct -out pt");
    EXPECT_EQ(peer.read("pt"), premaster);

    peer.run("openssl pkeyutl -sign -inkey key.pem -in digest -out pkcs1.sig -pkeyopt digest:sha256");
    EXPECT_EQ(peer.read("pkcs1.sig"), rsa_pkcs1_sign(priv, hash_id::sha256, digest));
    peer.run("openssl pkeyutl -sign -inkey key.pem -in digest -out theirs.pss -pkeyopt rsa_padding_mode:pss "
             "-pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256");
    EXPECT_TRUE(rsa_pss_verify(pub, hash_id::sha256, 32, digest, peer.read("theirs.pss")));
}

}  // namespace
