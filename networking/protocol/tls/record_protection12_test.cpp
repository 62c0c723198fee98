/*
 * Checks key derivation and record protection by sealing with one protector and opening with
 * another derived from the same fixed secrets. Derivation is deterministic, so two calls of
 * keys_of give equal keys with separate counters starting at 0, and the reader stays in step by
 * opening the records in order. The CBC cases also decrypt or build records by hand, to see
 * padding that open strips and to make combinations that seal never produces.
 */
#include "networking/protocol/tls/record_protection12.hpp"

#include <gtest/gtest.h>

#include <string>

#include "networking/crypto/aes.hpp"

namespace {

namespace tls = ze::networking::protocol::tls;
using ze::networking::crypto::hash_id;

const std::array<std::byte, 32> client_random = [] {
    std::array<std::byte, 32> r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::byte(i);
    return r;
}();
// Bytes 0x80 to 0x9f, none of which occurs in client_random.
const std::array<std::byte, 32> server_random = [] {
    std::array<std::byte, 32> r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::byte(0x80 + i);
    return r;
}();
// 48 bytes, the length of a TLS 1.2 master secret.
const std::vector<std::byte> master(48, std::byte{0x42});

// The flag matters for CBC suites only; derivation ignores it for AEAD ones.
tls::keys12 keys_of(tls::cipher_suite suite, bool encrypt_then_mac = false) {
    return tls::derive_tls12_keys(suite, master, client_random, server_random, encrypt_then_mac);
}

// Returns a view, so the string must outlive it. A literal passed inside a seal call is fine,
// since the temporary lives until the full expression ends.
std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

std::string text_of(const std::vector<std::byte>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The big-endian length field at bytes 3 and 4 of the header, which leaves out the 5 header bytes
// themselves.
std::size_t record_length(std::span<const std::byte> record) {
    return std::to_integer<std::size_t>(record[3]) << 8 | std::to_integer<std::size_t>(record[4]);
}

// The key block is cut in order: the two MAC keys, the two cipher keys, then the two
// implicit IVs of AEAD suites.
TEST(TlsKeyBlock, CutsTheKeysOfEachKindOfSuite) {
    struct row {
        tls::cipher_suite suite;
        std::size_t key, iv, mac;
    };
    // A MAC size of 0 marks an AEAD suite, and an IV size of 0 a CBC one, whose IV travels in each
    // record and isn't cut from the key block.
    const row rows[] = {
        {0xc02f, 16, 4, 0}, {0xc030, 32, 4, 0}, {0xcca8, 32, 12, 0},
        {0xc013, 16, 0, 20}, {0xc028, 32, 0, 48}, {0x003c, 16, 0, 32},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.suite);
        const auto keys = keys_of(r.suite);
        for (const auto* side : {&keys.client_write, &keys.server_write}) {
            if (r.mac == 0) {
                EXPECT_FALSE(side->cbc);
                EXPECT_EQ(side->key.size(), r.key);
                EXPECT_EQ(side->fixed_iv.size(), r.iv);
            } else {
                // Asserts rather than expects, because the lines after it dereference the
                // optional.
                ASSERT_TRUE(side->cbc);
                EXPECT_EQ(side->cbc->enc_key.size(), r.key);
                EXPECT_EQ(side->cbc->mac_key.size(), r.mac);
                EXPECT_TRUE(side->aes_schedule);
            }
        }
        // Both sides come out of one block, never the same bytes.
        if (r.mac == 0) EXPECT_NE(keys.client_write.key, keys.server_write.key);
        else EXPECT_NE(keys.client_write.cbc->mac_key, keys.server_write.cbc->mac_key);
    }
}

TEST(TlsRecordProtector12, SealsAndOpensEachKindOfRecord) {
    struct row {
        tls::cipher_suite suite;
        bool encrypt_then_mac;
        std::size_t overhead_of_11_bytes;  // the fragment of an 11-byte plaintext, less 11
    };
    // AES-GCM adds 8 bytes of nonce and 16 of tag, ChaCha20-Poly1305 the tag alone. For 0xc028
    // with MAC-then-encrypt, 11 + 48 + 5 padding bytes make 64 after the IV; with
    // encrypt-then-MAC, 11 + 5 make 16, and the 48-byte MAC follows in the clear.
    const row rows[] = {
        {0xc02b, false, 24}, {0xcca9, false, 16},
        // IV, then 11 + 20 + 1 padding byte = 32: 48 bytes.
        {0xc009, false, 48 - 11},
        // IV, 11 + 5 padding bytes, the MAC after the ciphertext.
        {0xc009, true, 16 + 16 + 20 - 11},
        {0xc028, false, 16 + 64 - 11}, {0xc028, true, 16 + 16 + 48 - 11},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.suite) + (r.encrypt_then_mac ? " encrypt-then-MAC" : ""));
        auto writer = keys_of(r.suite, r.encrypt_then_mac).client_write;
        // Also client_write: the receiver opens with the keys the sender writes with.
        auto reader = keys_of(r.suite, r.encrypt_then_mac).client_write;
        // The repeated text is sealed under sequence number 3 instead of 0, so it opens only if
        // both counters moved alike. The empty one still makes a record.
        for (const std::string& text : std::vector<std::string>{"hello world", "", std::string(100, 'x'), "hello world"}) {
            const auto record = writer.seal(tls::content_type::application_data, bytes_of(text));
            ASSERT_EQ(record_length(record), record.size() - 5);
            if (text == "hello world") {
                EXPECT_EQ(record.size() - 5 - 11, r.overhead_of_11_bytes);
            }
            auto opened = reader.open(tls::content_type::application_data, std::span(record).subspan(5));
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(text_of(*opened), text);
        }
        // The type is authenticated: a record opened as another type fails.
        const auto record = writer.seal(tls::content_type::application_data, bytes_of("typed"));
        // Both counters stand at 4 here, so the type is the only thing that differs.
        auto opened = reader.open(tls::content_type::handshake, std::span(record).subspan(5));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "bad_record_mac");
    }
}

TEST(TlsRecordProtector12, CbcPaddingIsTheShortestThatFillsTheBlock) {
    auto writer = keys_of(0xc009).client_write;
    // 12 + 20 bytes of MAC fill two blocks exactly: a whole block of padding follows.
    const auto record = writer.seal(tls::content_type::application_data, bytes_of("hello world!"));
    // The IV, then 12 + 20 + 16 = 48 bytes of ciphertext.
    EXPECT_EQ(record_length(record), 16u + 48u);
    auto reader = keys_of(0xc009).client_write;
    const auto fragment = std::span(record).subspan(5);
    std::vector<std::byte> plain(fragment.size() - 16);
    // Decrypted directly, since open would remove the padding this looks at.
    ze::networking::crypto::aes_cbc_decrypt(*reader.aes_schedule, fragment.first<16>(), fragment.subspan(16), plain);
    EXPECT_EQ(std::vector<std::byte>(plain.end() - 16, plain.end()), std::vector<std::byte>(16, std::byte{15}));
}

TEST(TlsRecordProtector12, ShortOrForgedRecordsFail) {
    auto gcm = keys_of(0xc02b).client_write;
    // One byte less than the 8 of the nonce and 16 of the tag, so the length check answers before
    // any decryption.
    auto opened = gcm.open(tls::content_type::application_data, std::vector<std::byte>(23));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "tls record: shorter than its nonce and tag");

    // An empty ChaCha20-Poly1305 record is its 16-byte tag alone.
    auto writer = keys_of(0xcca8).server_write;
    auto reader = keys_of(0xcca8).server_write;
    const auto empty = writer.seal(tls::content_type::application_data, {});
    ASSERT_EQ(empty.size(), 5u + 16u);
    auto opened_empty = reader.open(tls::content_type::application_data, std::span(empty).subspan(5));
    ASSERT_TRUE(opened_empty) << opened_empty.error();
    EXPECT_TRUE(opened_empty->empty());
    auto flipped = writer.seal(tls::content_type::application_data, bytes_of("data"));
    // Past the 5 header bytes, index 7 is the third ciphertext byte, as this suite sends no nonce.
    flipped[7] ^= std::byte{1};
    EXPECT_EQ(reader.open(tls::content_type::application_data, std::span(flipped).subspan(5)).error(), "bad_record_mac");
}

// MAC-then-encrypt records built by hand: a right MAC under wrong padding, and right
// padding under a wrong MAC, fail alike.
TEST(TlsRecordProtector12, BadPaddingAndBadMacAreOneFailure) {
    const auto keys = keys_of(0xc013);
    // Never used to open anything itself, so its counter stays at 0 and each copy made below
    // starts there.
    const auto& side = keys.server_write;
    // CBC encryption with a fixed IV. The buffer must be a multiple of 16 bytes, because the inner
    // loop reads whole blocks.
    auto encrypt = [&](std::vector<std::byte> buffer) {
        std::vector<std::byte> out(16, std::byte{0x5a});  // the IV
        for (std::size_t at = 0; at < buffer.size(); at += 16) {
            std::array<std::byte, 16> block;
            for (std::size_t i = 0; i < 16; ++i) block[i] = buffer[at + i] ^ out[at + i];
            // Has to come before out.data() is taken, as growing may move the bytes. The new block
            // lands right behind the one just used for chaining.
            out.resize(out.size() + 16);
            side.aes_schedule->encrypt_block(block, std::span<std::byte, 16>(out.data() + 16 + at, 16));
        }
        return out;
    };
    const std::string plaintext = "0123456789a";  // 11 bytes, + 20 of MAC = 31
    const auto text = bytes_of(plaintext);
    // Joins text, MAC and padding in MAC-then-encrypt order. After the 31 bytes of text and MAC, 1
    // or 17 bytes of padding reach a block boundary.
    auto with = [&](std::vector<std::byte> mac, std::vector<std::byte> padding) {
        std::vector<std::byte> buffer(text.begin(), text.end());
        buffer.insert(buffer.end(), mac.begin(), mac.end());
        buffer.insert(buffer.end(), padding.begin(), padding.end());
        return encrypt(buffer);
    };
    // Sequence number 0, the one a fresh reader expects for its first record.
    const auto good_mac = side.mac_of(0, tls::content_type::application_data, text);
    auto bad_mac = good_mac;
    bad_mac[3] ^= std::byte{1};
    struct row {
        std::string name;
        std::vector<std::byte> fragment;
        bool opens;
    };
    // Padding of 17 bytes of 16 is valid though longer than needed. A last byte of 200 claims 20 +
    // 200 + 1 = 221 bytes of a 48-byte plaintext, so it fails on length.
    const std::vector<row> rows = {
        {"good", with(good_mac, {std::byte{0}}), true},
        {"good, longer padding", with(good_mac, std::vector<std::byte>(17, std::byte{16})), true},
        {"bad padding", with(good_mac, [] {
             std::vector<std::byte> padding(17, std::byte{16});
             // The padding byte farthest from the end. The last byte still says 16, so this one is
             // at i = 16, the last position that counts as padding.
             padding[0] = std::byte{15};
             return padding;
         }()), false},
        {"padding longer than the record", with(good_mac, std::vector<std::byte>(17, std::byte{200})), false},
        {"bad MAC", with(bad_mac, {std::byte{0}}), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh copy per row, since open advances the counter even when it fails.
        auto reader = side;
        auto opened = reader.open(tls::content_type::application_data, r.fragment);
        if (r.opens) {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(text_of(*opened), "0123456789a");
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), "bad_record_mac");
        }
    }
    // Lengths that can't hold an IV, a MAC and padding never reach the MAC check.
    for (std::size_t size : {0u, 32u, 47u, 50u}) {
        auto reader = side;
        EXPECT_EQ(reader.open(tls::content_type::application_data, std::vector<std::byte>(size)).error(), "bad_record_mac");
    }
}

TEST(TlsRecordProtector12, LongDataBecomesRecordsOf16384Bytes) {
    auto writer = keys_of(0xc02f).client_write;
    auto reader = keys_of(0xc02f).client_write;
    const std::string text(40000, 'z');
    const auto records = writer.seal(tls::content_type::application_data, bytes_of(text));
    std::string joined;
    std::vector<std::size_t> sizes;
    // Walks the concatenated records by their own length fields; `at` moves on at the end of the
    // body, past the header and fragment.
    for (std::size_t at = 0; at < records.size();) {
        const auto length = record_length(std::span(records).subspan(at));
        auto opened = reader.open(tls::content_type::application_data, std::span(records).subspan(at + 5, length));
        ASSERT_TRUE(opened) << opened.error();
        sizes.push_back(opened->size());
        joined += text_of(*opened);
        at += 5 + length;
    }
    // 40000 = 2 * 16384 + 7232. These are plaintext sizes; each fragment on the wire is 24 bytes
    // longer.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
    EXPECT_EQ(joined, text);
}

}  // namespace
