/*
 * Checks HMAC against Wycheproof files for the five digests, the rule for long keys at its exact
 * boundary, and the constant-time comparison that the Wycheproof test itself relies on.
 */
#include "networking/crypto/hmac.hpp"

#include <gtest/gtest.h>

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/test_vectors.hpp"

namespace {

using namespace ze::networking::crypto;
using namespace ze::networking::crypto::testing;

struct mac_file {
    const char* name;
    hash_id id;
};

class hmac_wycheproof : public ::testing::TestWithParam<mac_file> {};

TEST_P(hmac_wycheproof, every_case) {
    for_each_wycheproof_test(GetParam().name, [&](const json& group, const json& test) {
        // tagSize is in bits and belongs to the group, not the single test: 128 means 16 bytes.
        const auto tag_bytes = static_cast<std::size_t>(std::get<std::int64_t>(group["tagSize"].value) / 8);
        auto computed = hmac::mac(GetParam().id, hex_field(test, "key"), hex_field(test, "msg"));
        // A shortened tag is the leading part of the full MAC, so cutting the end off is enough.
        computed.resize(tag_bytes);
        const bool matches = constant_time_equal(computed, hex_field(test, "tag"));
        // Works in both directions: a valid tag must match and any other must not.
        EXPECT_EQ(matches, test["result"].as_string() == "valid");
    });
}

// Names are cut before "_test" because a test name may not contain a dot.
INSTANTIATE_TEST_SUITE_P(files, hmac_wycheproof,
                         ::testing::Values(mac_file{"hmac_sha1_test.json", hash_id::sha1},
                                           mac_file{"hmac_sha256_test.json", hash_id::sha256},
                                           mac_file{"hmac_sha384_test.json", hash_id::sha384},
                                           mac_file{"hmac_sha512_test.json", hash_id::sha512},
                                           mac_file{"hmac_sha512_256_test.json", hash_id::sha512_256}),
                         [](const auto& info) { return std::string(info.param.name).substr(0, std::string(info.param.name).find("_test")); });

// Keys up to the block size are used as they are, longer ones hashed; the block is 64
// bytes for SHA-256 and 128 for SHA-384.
TEST(hmac, key_of_block_size_is_used_unhashed_and_longer_keys_hashed) {
    const auto data = bytes_of("message");
    for (auto [id, block] : {std::pair{hash_id::sha256, std::size_t{64}}, std::pair{hash_id::sha384, std::size_t{128}}}) {
        // For SHA-256 the sizes are 28, 64 and 65. Only at 65 does HMAC hash the key itself, so
        // only there does passing the hashed key give the same MAC.
        for (std::size_t size : {block - 36, block, block + 1}) {
            const std::vector<std::byte> key(size, std::byte{0x4b});
            const auto hashed = any_hash::digest(id, key);
            const bool hashed_key_same = hmac::mac(id, key, data) == hmac::mac(id, hashed, data);
            EXPECT_EQ(hashed_key_same, size > block) << size;
        }
    }
}

TEST(constant_time_equal, lengths_and_contents) {
    const std::vector<std::byte> a(288, std::byte{1});
    EXPECT_TRUE(constant_time_equal({}, {}));
    EXPECT_TRUE(constant_time_equal(a, a));
    // The shared 32 bytes are equal, so the length alone has to make this false.
    EXPECT_FALSE(constant_time_equal(std::span(a).first(32), a));
    auto b = a;
    // Changes only the last byte, which a comparison that stopped early would miss.
    b[287] = std::byte{2};
    EXPECT_FALSE(constant_time_equal(a, b));
}

}  // namespace
