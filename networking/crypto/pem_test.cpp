#include "networking/crypto/pem.hpp"

#include <gtest/gtest.h>

#include "networking/crypto/test_vectors.hpp"

namespace {

using namespace ze::networking::crypto;
using ze::networking::crypto::testing::to_hex;

TEST(pem_decode_all, blocks_in_order_with_text_around) {
    const std::string text =
        "leading words\n-----BEGIN CERTIFICATE-----\nAAEC\nAw==\n-----END CERTIFICATE-----\n"
        "between\r\n-----BEGIN PRIVATE KEY-----\r\n/w==\r\n-----END PRIVATE KEY-----\r\ntrailing";
    auto blocks = pem_decode_all(text);
    ASSERT_TRUE(blocks) << blocks.error();
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[0].label, "CERTIFICATE");
    EXPECT_EQ(to_hex((*blocks)[0].der), "00010203");
    EXPECT_EQ((*blocks)[1].label, "PRIVATE KEY");
    EXPECT_EQ(to_hex((*blocks)[1].der), "ff");
}

TEST(pem_decode_all, empty_and_blockless_texts_give_no_blocks) {
    for (const char* text : {"", "no armour here\n", "-----END CERTIFICATE-----\n"}) {
        auto blocks = pem_decode_all(text);
        ASSERT_TRUE(blocks) << text;
        EXPECT_TRUE(blocks->empty()) << text;
    }
}

TEST(pem_decode_all, errors) {
    const std::pair<const char*, const char*> cases[] = {
        {"-----BEGIN ", "pem: unterminated BEGIN line"},
        {"-----BEGIN CERTIFICATE\nAAAA\n", "pem: unterminated BEGIN line"},
        {"-----BEGIN CERTIFICATE-----", "pem: BEGIN 'CERTIFICATE' has no matching END"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n", "pem: BEGIN 'CERTIFICATE' has no matching END"},
        {"-----BEGIN ENCRYPTED KEY-----\nProc-Type: 4,ENCRYPTED\nAAAA\n-----END ENCRYPTED KEY-----\n",
         "pem: base64: illegal character '-'"},
    };
    for (const auto& [text, want] : cases) {
        auto blocks = pem_decode_all(text);
        ASSERT_FALSE(blocks) << text;
        EXPECT_EQ(blocks.error().substr(0, std::string(want).size()), want) << text;
    }
}

}  // namespace
