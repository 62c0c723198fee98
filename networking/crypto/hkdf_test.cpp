/*
 * Checks HKDF and the TLS 1.2 PRF against Wycheproof files, the openssl command and hand-built
 * inputs. The Wycheproof cases run extract and then expand, as a caller would, while the other
 * HKDF tests start from a ready key. The openssl tests compare hexadecimal text, so both sides are
 * brought to lower-case digits first.
 */
#include "networking/crypto/hkdf.hpp"

#include <gtest/gtest.h>

#include "networking/crypto/hmac.hpp"
#include "networking/crypto/test_vectors.hpp"
#include "networking/crypto/tls12_prf.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using namespace ze::networking::crypto;
using namespace ze::networking::crypto::testing;

struct kdf_file {
    const char* name;
    hash_id id;
};

class hkdf_wycheproof : public ::testing::TestWithParam<kdf_file> {};

// Extract is hmac::mac with the salt as key; outputs past 255 blocks (SizeTooLarge) give
// nothing at all.
TEST_P(hkdf_wycheproof, every_case) {
    const hash_id id = GetParam().id;
    for_each_wycheproof_test(GetParam().name, [&](const json&, const json& test) {
        const auto prk = hmac::mac(id, hex_field(test, "salt"), hex_field(test, "ikm"));
        // The file gives the size as a JSON integer, which the parser holds as a signed 64-bit
        // value.
        const auto size = static_cast<std::size_t>(std::get<std::int64_t>(test["size"].value));
        const auto okm = hkdf_expand(id, prk, hex_field(test, "info"), size);
        if (test["result"].as_string() == "valid") {
            EXPECT_EQ(to_hex(okm), test["okm"].as_string());
        } else {
            // Confirms that a case not marked valid is one that asks for too much, for example
            // more than 255 * 32 = 8,160 bytes under SHA-256, so that no other kind of failure
            // passes unnoticed.
            EXPECT_GT(size, 255 * digest_size(id));
            EXPECT_TRUE(okm.empty());
        }
    });
}

// The name is cut before "_test", giving for example hkdf_sha1, because a test name may not
// contain the dot of ".json".
INSTANTIATE_TEST_SUITE_P(files, hkdf_wycheproof,
                         ::testing::Values(kdf_file{"hkdf_sha1_test.json", hash_id::sha1},
                                           kdf_file{"hkdf_sha256_test.json", hash_id::sha256},
                                           kdf_file{"hkdf_sha384_test.json", hash_id::sha384},
                                           kdf_file{"hkdf_sha512_test.json", hash_id::sha512}),
                         [](const auto& info) { return std::string(info.param.name).substr(0, std::string(info.param.name).find("_test")); });

TEST(hkdf_expand, lengths) {
    const auto prk = from_hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    EXPECT_TRUE(hkdf_expand(hash_id::sha256, prk, {}, 0).empty());
    // The largest output allowed, which takes the one-byte counter to its last value, 255.
    const auto full = hkdf_expand(hash_id::sha256, prk, bytes_of("info"), 255 * 32);
    ASSERT_EQ(full.size(), 255u * 32);
    // 45 bytes end inside the second block. Since the length is not part of the HMAC input here, a
    // shorter output must be a prefix of a longer one.
    const auto cut = hkdf_expand(hash_id::sha256, prk, bytes_of("info"), 45);
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin()));
    EXPECT_TRUE(hkdf_expand(hash_id::sha256, prk, {}, 255 * 32 + 1).empty());
    EXPECT_TRUE(hkdf_expand(static_cast<hash_id>(5), prk, {}, 16).empty());
}

TEST(hkdf_expand_label, builds_the_tls13_info) {
    const auto secret = from_hex("33ab8fdebe2bde2377d006321373a2e8941cd3ed2b2017eee1d84434338dfa86");
    // In order: length 16, label size 9 (6 for the prefix and 3 for "key"), "tls13 ", "key", and a
    // context size of 0.
    const auto info = from_hex("0010" "09" "746c73313320" "6b6579" "00");
    EXPECT_EQ(hkdf_expand_label(hash_id::sha256, secret, "key", {}, 16), hkdf_expand(hash_id::sha256, secret, info, 16));
}

TEST(hkdf_expand_label, equals_openssl_tls13_kdf) {
    const std::string key = "33ab8fdebe2bde2377d006321373a2e8941cd3ed2b2017eee1d84434338dfa86";
    const std::string context = "86c967fd7747a36a0685b4ed8d0e6b4c02b4ddaf3cd294aa44e9f6b0183bf911";
    const auto peer = ze::test::run_shell(
        "openssl kdf -keylen 16 -kdfopt digest:SHA256 -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:" + key +
        " -kdfopt hexprefix:746c73313320 -kdfopt label:key -kdfopt hexdata:" + context + " TLS13-KDF");
    ASSERT_EQ(peer.status, 0) << peer.output;
    std::string expected;
    // Drops separators and line ends from openssl's output and lowers the digits, to match what
    // to_hex gives.
    for (char c : peer.output) {
        if (std::isxdigit(static_cast<unsigned char>(c))) expected += static_cast<char>(std::tolower(c));
    }
    EXPECT_EQ(to_hex(hkdf_expand_label(hash_id::sha256, from_hex(key), "key", from_hex(context), 16)), expected);
}

TEST(tls12_prf, equals_openssl_tls1_prf) {
    const std::string secret = "9b63232436de25e783fae7d5b7c17e88";
    const std::string seed = "a0ba9f936cda311827a6f796ffd5198c";
    const std::string label = "test label";
    // TLS1-PRF is given one seed here, so the label's bytes are put in front of it; tls12_prf
    // takes the two apart. The 100 bytes span four SHA-256 outputs, the last used only in part.
    const auto peer = ze::test::run_shell("openssl kdf -keylen 100 -kdfopt digest:SHA256 -kdfopt hexsecret:" + secret +
                                          " -kdfopt hexseed:" + to_hex(bytes_of(label)) + seed + " TLS1-PRF");
    ASSERT_EQ(peer.status, 0) << peer.output;
    std::string expected;
    for (char c : peer.output) {
        if (std::isxdigit(static_cast<unsigned char>(c))) expected += static_cast<char>(std::tolower(c));
    }
    const auto out = tls12_prf(hash_id::sha256, from_hex(secret), label, from_hex(seed), 100);
    EXPECT_EQ(to_hex(out), expected);
    // The published RFC 5246 test output under SHA-256 begins the same way.
    EXPECT_EQ(to_hex(out).substr(0, 32), "e3f229ba727be17b8d122620557cd453");
    // A one-byte request must give the first byte of the longer output.
    const auto one = tls12_prf(hash_id::sha256, from_hex(secret), label, from_hex(seed), 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], out[0]);
}

}  // namespace
