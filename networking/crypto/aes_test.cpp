/*
 * Checks the cipher against published vectors, and the AES-NI and portable paths against each
 * other. Most tests run their body through with_and_without_aes_ni, which flips the process-wide
 * choice made by detail::use_portable_only and puts it back afterwards. Keys built inside such a
 * body therefore have their schedule expanded on both paths too. Random inputs come from fixed
 * seeds, so a failure repeats.
 */
#include "networking/crypto/aes.hpp"

#include <gtest/gtest.h>

#include <random>

#include "networking/crypto/cpu_features.hpp"
#include "networking/crypto/test_vectors.hpp"

namespace {

using namespace ze::networking::crypto;
using namespace ze::networking::crypto::testing;

// Runs f once with the processor's instructions (when it has AES-NI) and once with the
// portable code only.
template <class F>
void with_and_without_aes_ni(F&& f) {
    // The old setting is kept so that the last line can restore it. An ASSERT that fails inside f
    // returns from f alone, so the restore still runs.
    const bool previous = detail::use_portable_only(true);
    {
        SCOPED_TRACE("portable");
        f();
    }
    // Cleared rather than restored, so the second run can use AES-NI even if the caller had asked
    // for portable code.
    detail::use_portable_only(false);
    if (detail::aesni_present()) {
        SCOPED_TRACE("AES-NI");
        f();
    }
    detail::use_portable_only(previous);
}

std::vector<std::byte> random_bytes_of(std::size_t n, std::mt19937& rng) {
    std::vector<std::byte> out(n);
    for (auto& b : out) b = static_cast<std::byte>(rng());
    return out;
}

TEST(aes, fips197_examples) {
    const char* plaintext = "00112233445566778899aabbccddeeff";
    const std::pair<const char*, const char*> examples[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    with_and_without_aes_ni([&] {
        for (auto [key_hex, expected] : examples) {
            const aes key(from_hex(key_hex));
            EXPECT_EQ(key.rounds, key.nk + 6);
            std::array<std::byte, 16> out;
            key.encrypt_block(std::span<const std::byte, 16>(from_hex(plaintext)), out);
            EXPECT_EQ(to_hex(out), expected);
            // And back through CBC with a zero IV.
            std::array<std::byte, 16> back, iv{};
            // With a zero IV and a single block the chaining XOR changes nothing, so this is the
            // bare inverse cipher.
            aes_cbc_decrypt(key, iv, out, back);
            EXPECT_EQ(to_hex(back), plaintext);
        }
    });
}

TEST(aes, instructions_and_portable_code_agree_block_for_block) {
    if (!detail::aesni_present()) GTEST_SKIP() << "no AES-NI";
    std::mt19937 rng(3);
    for (std::size_t size : {16, 24, 32}) {
        const auto key_bytes = random_bytes_of(size, rng);
        // 37 blocks make four full batches of eight and five left over, so the CBC comparison
        // below covers both AES-NI loops.
        const auto data = random_bytes_of(16 * 37, rng);
        // The schedules are the same however they were built.
        const aes native(key_bytes);
        // The switch matters while the constructor runs, as that is where the S-box routine is
        // chosen. It is put back before the ASSERT, which could otherwise leave the test with
        // portable code still forced.
        const bool previous = detail::use_portable_only(true);
        const aes portable(key_bytes);
        detail::use_portable_only(previous);
        ASSERT_EQ(native.rk, portable.rk);
        for (std::size_t at = 0; at < data.size(); at += 16) {
            std::array<std::byte, 16> a, b;
            detail::aesni_encrypt_block(native.rk.data(), native.rounds, data.data() + at, a.data());
            detail::aes_encrypt_portable(native, data.data() + at, b.data());
            ASSERT_EQ(a, b) << size << " " << at;
        }
        // CBC decryption: AES-NI with eight blocks in flight against the portable inverse.
        std::array<std::byte, 16> iv{};
        std::vector<std::byte> fast(data.size()), slow(data.size());
        aes_cbc_decrypt(native, iv, data, fast);
        detail::use_portable_only(true);
        aes_cbc_decrypt(native, iv, data, slow);
        detail::use_portable_only(previous);
        EXPECT_EQ(fast, slow) << size;
    }
}

TEST(aes, unusable_keys_write_zeros) {
    // 20 is a whole number of words and still refused: only 16, 24 and 32 are accepted.
    for (std::size_t size : {0, 17, 20, 33}) {
        const std::vector<std::byte> key_bytes(size, std::byte{1});
        const aes key(key_bytes);
        EXPECT_EQ(key.nk, 0u);
        EXPECT_EQ(key.rounds, 0u);
        with_and_without_aes_ni([&] {
            std::array<std::byte, 16> out;
            // A nonzero fill tells zeros that were written from a buffer left untouched.
            out.fill(std::byte{0xaa});
            key.encrypt_block(out, out);
            EXPECT_EQ(out, (std::array<std::byte, 16>{}));
            std::vector<std::byte> cbc(64, std::byte{0xaa});
            std::array<std::byte, 16> iv{};
            aes_cbc_decrypt(key, iv, cbc, cbc);
            EXPECT_EQ(cbc, std::vector<std::byte>(64));
        });
    }
}

TEST(aes_cbc_decrypt, chains_blocks_and_works_in_place) {
    std::mt19937 rng(5);
    with_and_without_aes_ni([&] {
        // Counts around the batch size of eight: 1, 2 and 7 use only the single-block loop, 8
        // fills one batch, and 9 and 17 carry the chaining value out of a batch. rng is shared by
        // both runs, so the second gets fresh keys and data.
        for (std::size_t blocks : {1, 2, 7, 8, 9, 17}) {
            const aes key(random_bytes_of(16, rng));
            const auto iv = random_bytes_of(16, rng);
            const auto ct = random_bytes_of(16 * blocks, rng);
            std::vector<std::byte> out(ct.size());
            aes_cbc_decrypt(key, std::span<const std::byte, 16>(iv), ct, out);
            // Block i is D(c_i) XOR c_(i-1), the IV before the first.
            for (std::size_t b = 0; b < blocks; ++b) {
                std::array<std::byte, 16> one, zero{};
                // The zero IV yields D(c_b) alone, so the chaining can be applied by hand on the
                // next line.
                aes_cbc_decrypt(key, zero, std::span(ct).subspan(16 * b, 16), one);
                for (int i = 0; i < 16; ++i) one[i] ^= b == 0 ? iv[i] : ct[16 * (b - 1) + i];
                ASSERT_TRUE(std::equal(one.begin(), one.end(), out.begin() + 16 * b)) << blocks << " " << b;
            }
            auto in_place = ct;
            aes_cbc_decrypt(key, std::span<const std::byte, 16>(iv), in_place, in_place);
            EXPECT_EQ(in_place, out) << blocks;
        }
    });
}

// Valid cases decrypt to the message followed by its PKCS #5 padding, for every key size.
TEST(aes_cbc_decrypt, wycheproof_valid_cases) {
    with_and_without_aes_ni([&] {
        std::size_t valid = 0;
        for_each_wycheproof_test("aes_cbc_pkcs5_test.json", [&](const json&, const json& test) {
            if (test["result"].as_string() != "valid") return;
            ++valid;
            const aes key(hex_field(test, "key"));
            const auto iv = hex_field(test, "iv");
            const auto ct = hex_field(test, "ct");
            auto expected = hex_field(test, "msg");
            // Decryption leaves the padding in place, so the expected text must carry it. A
            // 20-byte message gets 12 bytes of value 12; a 16-byte one gets a whole extra block of
            // 16s.
            const std::size_t pad = 16 - expected.size() % 16;
            expected.insert(expected.end(), pad, static_cast<std::byte>(pad));
            std::vector<std::byte> out(ct.size());
            aes_cbc_decrypt(key, std::span<const std::byte, 16>(iv), ct, out);
            EXPECT_EQ(to_hex(out), to_hex(expected));
        });
        // Fails if the cases were not visited, when the comparisons above would pass by never
        // running. The counter starts afresh in each run.
        EXPECT_EQ(valid, 72u);  // the file's valid cases, over all three key sizes
    });
}

}  // namespace
