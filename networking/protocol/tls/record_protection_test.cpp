/*
 * Checks the TLS 1.3 key schedule and record protection against fixed values and against each
 * other. A known handshake is run through the schedule down to the server's record key and IV. The
 * other tests seal with one protector and open with a second made from the same secret, which
 * works only while both have counted the same number of records. Record sizes are worked out by
 * hand from the 5-byte header, the inner type byte and the 16-byte tag.
 */
#include "networking/protocol/tls/record_protection.hpp"

#include <gtest/gtest.h>

#include "networking/crypto/test_vectors.hpp"

namespace {

namespace tls = ze::networking::protocol::tls;
using ze::networking::crypto::aead_id;
using ze::networking::crypto::hash_id;
using ze::networking::crypto::testing::from_hex;
using ze::networking::crypto::testing::to_hex;

// The simple 1-RTT handshake of RFC 8448 section 3.
TEST(KeySchedule, DerivesTheHandshakeSecretsOfRfc8448) {
    // No PSK is given, so the early secret depends on the hash alone.
    auto schedule = tls::key_schedule::begin(hash_id::sha256, {});
    EXPECT_EQ(to_hex(schedule.early_secret), "33ab8fdebe2bde2377d006321373a2e8941cd3ed2b2017eee1d84434338dfa86");
    // Each secret feeds the next, so the first expectation to fail shows the step that went wrong.
    schedule.derive_handshake_secrets(from_hex("8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8"),
                                      from_hex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8"));
    EXPECT_EQ(to_hex(schedule.handshake_secret), "1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca");
    EXPECT_EQ(to_hex(schedule.client_handshake_traffic_secret),
              "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
    EXPECT_EQ(to_hex(schedule.server_handshake_traffic_secret),
              "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
    const auto server = tls::make_record_protector(hash_id::sha256, aead_id::aes_128_gcm,
                                                   schedule.server_handshake_traffic_secret);
    EXPECT_EQ(to_hex(server.key), "3fce516009c21727d0f2e4e86ee403bc");
    EXPECT_EQ(to_hex(server.iv), "5d313eb2671276ee13000b30");
}

// The secret is fixed, so two calls give protectors with equal keys and IVs, both at sequence 0: a
// matching writer and reader.
tls::record_protector protector(aead_id aead) {
    return tls::make_record_protector(hash_id::sha256, aead, std::vector<std::byte>(32, std::byte{7}));
}

// The length is big-endian in bytes 3 and 4, so the span must hold at least five bytes: 0x40 0x11
// reads as 16401, a full 16384 bytes plus 17.
std::size_t length_field(std::span<const std::byte> record) {
    return std::to_integer<std::size_t>(record[3]) << 8 | std::to_integer<std::size_t>(record[4]);
}

TEST(RecordProtector, SealsAndOpensUnderEachAead) {
    for (auto aead : {aead_id::aes_128_gcm, aead_id::aes_256_gcm, aead_id::chacha20_poly1305}) {
        auto writer = protector(aead);
        auto reader = protector(aead);
        const std::string text = "GET / HTTP/1.1\r\n\r\n";
        // Rounds after the first pass only if both sides advance their sequence number, since it
        // goes into the nonce.
        for (int round = 0; round < 3; ++round) {
            const auto record = writer.seal(tls::content_type::application_data, std::as_bytes(std::span(text)));
            // 5 + 18 + 1 + 16 = 40 bytes here.
            ASSERT_EQ(record.size(), 5 + text.size() + 1 + 16);
            EXPECT_EQ(record[0], std::byte{23});
            auto opened = reader.open(std::span(record).first(5), std::span(record).subspan(5));
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(opened->type, tls::content_type::application_data);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->data.data()), opened->data.size()), text);
        }
        // The first record's nonce is the IV itself: a reader that skipped one is out of step.
        const auto record = writer.seal(tls::content_type::handshake, {});
        // The writer has sealed three records before this one and the fresh reader none, so their
        // nonces differ and the tag does not verify.
        auto fresh = protector(aead);
        auto opened = fresh.open(std::span(record).first(5), std::span(record).subspan(5));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "bad_record_mac");
    }
}

TEST(RecordProtector, CutsLongDataIntoRecordsOf16384Bytes) {
    auto writer = protector(aead_id::aes_128_gcm);
    const std::vector<std::byte> data(40000, std::byte{'x'});
    const auto records = writer.seal(tls::content_type::application_data, data);
    std::vector<std::size_t> plaintexts;
    // The records lie back to back, so each step is a header plus its length field. The 17 taken
    // off is the type byte and the tag.
    for (std::size_t at = 0; at < records.size(); at += 5 + length_field(std::span(records).subspan(at)))
        plaintexts.push_back(length_field(std::span(records).subspan(at)) - 17);
    EXPECT_EQ(plaintexts, (std::vector<std::size_t>{16384, 16384, 7232}));
    // The sequence number counts records, not calls to seal.
    EXPECT_EQ(writer.seq, 3u);

    // Empty data still makes one record, holding only the type byte and the tag.
    const auto empty = protector(aead_id::aes_128_gcm).seal(tls::content_type::application_data, {});
    EXPECT_EQ(length_field(empty), 17u);

    const auto plain = tls::build_plaintext_record(tls::content_type::handshake, data);
    // Plaintext records carry no inner type byte and no tag, so only three headers are added.
    EXPECT_EQ(plain.size(), 40000u + 3 * 5);
    EXPECT_EQ(length_field(plain), 16384u);
}

TEST(RecordProtector, RefusesShortAndTypelessRecords) {
    auto reader = protector(aead_id::aes_128_gcm);
    // The length of 15 is one byte less than a tag.
    const std::vector<std::byte> header{std::byte{23}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{15}};
    auto opened = reader.open(header, std::vector<std::byte>(15));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "tls record: ciphertext shorter than the AEAD tag");

    // An authentic body of zero padding only: the tag over nothing.
    auto writer = protector(aead_id::aes_128_gcm);
    // The bare IV fits only because the reader is still at sequence 0: the short record refused
    // above did not advance it.
    const auto n = writer.iv;
    std::array<std::byte, 16> tag{};
    const std::vector<std::byte> header16{std::byte{23}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{16}};
    // The AEAD is called directly because seal() adds a type byte even to empty data.
    ASSERT_TRUE(ze::networking::crypto::aead::seal(aead_id::aes_128_gcm, writer.key, n, header16, {}, {}, tag));
    opened = reader.open(header16, tag);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "tls record: no content type after stripping zero padding");
}

}  // namespace
