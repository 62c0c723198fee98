/*
 * Tests seal and open against Wycheproof vectors, against Python's cryptography package and
 * through round trips with damaged input, and tests the ChaCha20, Poly1305 and GHASH functions
 * beneath them directly. Several tests run their body through on_both_paths, which flips the
 * shared use_portable_only switch and puts it back. Random inputs made here come from generators
 * with fixed seeds, so a failing case comes up again on the next run. The vector tests need their
 * JSON files, and the last test needs python3 with that package.
 */
#include "networking/crypto/aead.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <sstream>

#include "networking/crypto/aes.hpp"
#include "networking/crypto/chacha20_poly1305.hpp"
#include "networking/crypto/cpu_features.hpp"
#include "networking/crypto/gcm.hpp"
#include "networking/crypto/test_vectors.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using namespace ze::networking::crypto;
using namespace ze::networking::crypto::testing;

// The tests that loop over every AEAD use this list, so a new id needs an entry here and its size
// in key_size.
constexpr aead_id all_aeads[] = {aead_id::aes_128_gcm, aead_id::aes_256_gcm, aead_id::chacha20_poly1305};

std::size_t key_size(aead_id id) { return id == aead_id::aes_128_gcm ? 16 : 32; }

// Draws one number per byte and keeps its low 8 bits. The generator belongs to the caller and
// moves on by n steps, so adding or reordering calls changes all data drawn later.
std::vector<std::byte> random_data(std::size_t n, std::mt19937& rng) {
    std::vector<std::byte> out(n);
    for (auto& b : out) b = static_cast<std::byte>(rng());
    return out;
}

// With the processor's instructions where present, then with the portable code only.
template <class F>
void on_both_paths(F&& f) {
    // The call returns the earlier setting, which is kept so that later tests run as they would
    // have without this one.
    const bool previous = detail::use_portable_only(false);
    // With neither instruction set present, this pass would only repeat the portable one.
    if (detail::aesni_present() || detail::clmul_present()) {
        SCOPED_TRACE("instructions");
        f();
    }
    detail::use_portable_only(true);
    {
        // The trace adds the path's name to each failure message, since both passes run the same
        // assertions.
        SCOPED_TRACE("portable");
        f();
    }
    // A failed ASSERT inside f returns from f alone, so the setting is still restored.
    detail::use_portable_only(previous);
}

// Wycheproof: a 96-bit IV with a 128- or 256-bit key gives the exact result; a 192-bit key
// gives bad_key and any other IV size bad_nonce.
void check_wycheproof(const char* file, bool gcm) {
    for_each_wycheproof_test(file, [&](const json& group, const json& test) {
        const auto key = hex_field(test, "key"), iv = hex_field(test, "iv"), aad = hex_field(test, "aad");
        const auto msg = hex_field(test, "msg"), ct = hex_field(test, "ct"), tag = hex_field(test, "tag");
        // The key size is a property of the test group, not of the single test.
        const auto key_bits = std::get<std::int64_t>(group["keySize"].value);
        // No id exists for 192-bit keys, so they go in as aes_256_gcm, where 24 bytes fail the
        // test for 32.
        const aead_id id = !gcm ? aead_id::chacha20_poly1305 : key_bits == 128 ? aead_id::aes_128_gcm : aead_id::aes_256_gcm;
        const bool valid = test["result"].as_string() == "valid";

        std::vector<std::byte> sealed(msg.size()), sealed_tag(16);
        const auto s = aead::seal(id, key, iv, aad, msg, sealed, sealed_tag);
        // The filler makes any write by a refused open visible.
        std::vector<std::byte> opened(ct.size(), std::byte{0xee});
        const auto o = aead::open(id, key, iv, aad, ct, tag, opened);
        // The branches follow the order of the checks in seal and open: a vector with both a
        // 192-bit key and an odd IV has to give bad_key.
        if (key_bits == 192) {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error(), crypto_error::bad_key);
            EXPECT_EQ(o.error(), crypto_error::bad_key);
        } else if (iv.size() != 12) {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error(), crypto_error::bad_nonce);
            EXPECT_EQ(o.error(), crypto_error::bad_nonce);
        } else if (valid) {
            ASSERT_TRUE(s.has_value());
            // Key, nonce and input fix the output completely, so the sealed bytes can be compared
            // exactly. Hex keeps a mismatch readable.
            EXPECT_EQ(to_hex(sealed) + to_hex(sealed_tag), to_hex(ct) + to_hex(tag));
            ASSERT_TRUE(o.has_value());
            EXPECT_EQ(to_hex(opened), to_hex(msg));
        } else {
            // Only open is judged here, because seal does not see the vector's tag or ciphertext.
            ASSERT_FALSE(o.has_value());
            EXPECT_EQ(o.error(), crypto_error::auth_failed);
            // No byte may change, even when the ciphertext itself would decrypt.
            EXPECT_EQ(opened, std::vector<std::byte>(ct.size(), std::byte{0xee}));
        }
    });
}

TEST(aead, wycheproof_aes_gcm) {
    on_both_paths([] { check_wycheproof("aes_gcm_test.json", true); });
}

TEST(aead, wycheproof_chacha20_poly1305) { check_wycheproof("chacha20_poly1305_test.json", false); }

// Several rows break more than one rule at once, which is what pins the order. The 24-byte key
// comes with a bad nonce, output and tag and must still give bad_key; the 8-byte nonce comes with
// a short output and must give bad_nonce.
TEST(aead, bad_sizes_are_refused_in_order) {
    const std::vector<std::byte> k16(16), k24(24), k32(32), n8(8), n12(12), n16(16), data(20), out(20), shorter(19);
    std::vector<std::byte> tag(16), tag15(15), ct(20);
    // The key and nonce are references, so the vectors above must outlive the rows.
    struct row {
        aead_id id;
        const std::vector<std::byte>& key;
        const std::vector<std::byte>& nonce;
        std::size_t out_size;
        std::size_t tag_size;
        crypto_error error;
    };
    // The input is 20 bytes long: outputs of 19 and 21 show that the size must match exactly, not
    // merely suffice. Id 3 is one past the last enumerator.
    const row rows[] = {
        {aead_id::aes_128_gcm, k32, n12, 20, 16, crypto_error::bad_key},
        {aead_id::aes_256_gcm, k16, n12, 20, 16, crypto_error::bad_key},
        {aead_id::chacha20_poly1305, k16, n12, 20, 16, crypto_error::bad_key},
        {aead_id::aes_128_gcm, k24, n8, 19, 15, crypto_error::bad_key},  // the key is checked first
        {static_cast<aead_id>(3), k32, n12, 20, 16, crypto_error::bad_key},
        {aead_id::aes_256_gcm, k32, n8, 19, 16, crypto_error::bad_nonce},
        {aead_id::chacha20_poly1305, k32, n16, 20, 15, crypto_error::bad_nonce},
        {aead_id::aes_128_gcm, k16, n12, 19, 16, crypto_error::bad_length},
        {aead_id::aes_128_gcm, k16, n12, 21, 16, crypto_error::bad_length},
        {aead_id::chacha20_poly1305, k32, n12, 20, 15, crypto_error::bad_length},
    };
    for (const auto& r : rows) {
        std::vector<std::byte> output(r.out_size), t(r.tag_size);
        const auto s = aead::seal(r.id, r.key, r.nonce, {}, data, output, t);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error(), r.error);
        // Here data takes the place of the ciphertext and is measured against the same output, so
        // open owes the same error as seal.
        const auto o = aead::open(r.id, r.key, r.nonce, {}, data, t, output);
        ASSERT_FALSE(o.has_value());
        EXPECT_EQ(o.error(), r.error);
    }
}

// A flipped bit anywhere gives auth_failed and leaves the output as it was; every size
// round-trips.
TEST(aead, round_trips_and_rejects_flipped_bits) {
    std::mt19937 rng(11);
    on_both_paths([&] {
        for (aead_id id : all_aeads) {
            // 15 to 17 lie around the 16-byte block of AES and Poly1305, 65 runs one byte past a
            // 64-byte ChaCha20 block, and 127 to 129 lie around eight AES blocks.
            for (std::size_t size : {0, 1, 15, 16, 17, 65, 127, 128, 129, 600}) {
                const auto key = random_data(key_size(id), rng), nonce = random_data(12, rng);
                // The additional data varies with the size: 65 % 23 gives 19 bytes and 600 % 23
                // gives 2. Of the sizes listed, only 0 leaves it empty.
                const auto ad = random_data(size % 23, rng), pt = random_data(size, rng);
                std::vector<std::byte> ct(size), tag(16);
                ASSERT_TRUE(aead::seal(id, key, nonce, ad, pt, ct, tag).has_value());
                std::vector<std::byte> back(size);
                ASSERT_TRUE(aead::open(id, key, nonce, ad, ct, tag, back).has_value());
                EXPECT_EQ(back, pt) << int(id) << " " << size;

                // Takes the additional data, ciphertext and tag, of which each call below damages
                // one. Key and nonce stay right, so the tag check alone has to catch the change.
                auto try_open = [&](const std::vector<std::byte>& a, const std::vector<std::byte>& c,
                                    const std::vector<std::byte>& t) {
                    std::vector<std::byte> canary(size, std::byte{0xc5});
                    const auto r = aead::open(id, key, nonce, a, c, t, canary);
                    EXPECT_FALSE(r.has_value());
                    // EXPECT_FALSE does not stop the test, and error() has a meaning only when
                    // there is no value.
                    if (!r) {
                        EXPECT_EQ(r.error(), crypto_error::auth_failed);
                    }
                    EXPECT_EQ(canary, std::vector<std::byte>(size, std::byte{0xc5}));
                };
                auto bad_tag = tag;
                // Picks one of 16 bytes and one of its 8 bits, so any of the 128 tag bits may be
                // hit.
                bad_tag[rng() % 16] ^= std::byte{1} << (rng() % 8);
                try_open(ad, ct, bad_tag);
                // An empty ciphertext has no bit to flip, and rng() % size would divide by zero.
                if (size > 0) {
                    auto bad_ct = ct;
                    bad_ct[rng() % size] ^= std::byte{0x80};
                    try_open(ad, bad_ct, tag);
                }
                if (!ad.empty()) {
                    auto bad_ad = ad;
                    bad_ad[0] ^= std::byte{2};
                    try_open(bad_ad, ct, tag);
                }
            }
        }
    });
}

// Empty plaintext and AD: the GCM tag is E(J0), the ChaCha20-Poly1305 tag the Poly1305
// of the lengths block (16 zero bytes) under the one-time key.
TEST(aead, empty_message_tags) {
    // 32 bytes suit both AEADs tested here, so one key and nonce serve the whole test.
    const std::vector<std::byte> key(32, std::byte{7}), nonce(12, std::byte{9});
    std::vector<std::byte> tag(16);
    ASSERT_TRUE(aead::seal(aead_id::aes_256_gcm, key, nonce, {}, {}, {}, tag).has_value());
    // For a 12-byte nonce, J0 is the nonce followed by the number 1 as a 32-bit big-endian
    // counter: bytes 12 to 14 stay 0 and byte 15 is 1.
    std::array<std::byte, 16> j0{}, mask;
    std::copy(nonce.begin(), nonce.end(), j0.begin());
    j0[15] = std::byte{1};
    // With no data, GHASH sees only a zero lengths block and gives 0 under any hash key, so
    // nothing alters the encrypted J0.
    aes(key).encrypt_block(j0, mask);
    EXPECT_EQ(to_hex(tag), to_hex(mask));

    ASSERT_TRUE(aead::seal(aead_id::chacha20_poly1305, key, nonce, {}, {}, {}, tag).has_value());
    std::array<std::byte, 32> one_time{};
    // Rebuilds the one-time key as seal derives it: 32 bytes of key stream from block 0.
    chacha20_xor(std::span<const std::byte, 32>(key), 0, std::span<const std::byte, 12>(nonce), one_time, one_time);
    // The lengths block is two 64-bit counts, both 0 here. Empty parts need no padding, so nothing
    // else enters the authenticator.
    EXPECT_EQ(to_hex(tag), to_hex(poly1305(one_time, std::vector<std::byte>(16))));
}

TEST(ghash, clmul_and_bitwise_agree) {
    if (!detail::clmul_present()) GTEST_SKIP() << "no PCLMULQDQ";
    std::mt19937 rng(13);
    // The sizes mix empty, partial and whole blocks: 130 is eight blocks and 2 bytes, 1000 is 62
    // blocks and 8 bytes.
    for (std::size_t ad_size : {0, 5, 16, 130}) {
        for (std::size_t ct_size : {0, 1, 16, 127, 128, 129, 1000}) {
            detail::block16 h;
            // A fresh random hash key for each pair of sizes.
            for (auto& b : h) b = static_cast<std::byte>(rng());
            const auto ad = random_data(ad_size, rng), ct = random_data(ct_size, rng);
            // This call follows the setting in force; the one below is held to the portable code.
            const auto fast = detail::ghash(h, ad, ct);
            const bool previous = detail::use_portable_only(true);
            const auto slow = detail::ghash(h, ad, ct);
            // Restored before the assertion, so that a mismatch can't leave the switch on for
            // later tests.
            detail::use_portable_only(previous);
            ASSERT_EQ(to_hex(fast), to_hex(slow)) << ad_size << " " << ct_size;
            // Both functions multiply in place, hence two copies of h. Comparing a single product
            // as well separates a fault in the multiplication from one in the block handling
            // around it.
            auto x = h, y = h;
            detail::clmul_gf128_mul(x, fast);
            detail::gf128_mul_portable(y, fast);
            ASSERT_EQ(x, y);
        }
    }
}

TEST(chacha20, rfc8439_examples) {
    const auto key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto key32 = std::span<const std::byte, 32>(key);
    std::vector<std::byte> block(64);
    const auto nonce1 = from_hex("000000090000004a00000000");
    // The block is 64 zero bytes and serves as both input and output, so the result is the bare
    // key stream of block 1.
    chacha20_xor(key32, 1, std::span<const std::byte, 12>(nonce1), block, block);
    EXPECT_EQ(to_hex(block),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");

    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
    const auto nonce2 = from_hex("000000000000004a00000000");
    std::vector<std::byte> ct(text.size());
    // The text is 114 bytes long, one full block and 50 bytes, so this also covers a partial last
    // block.
    chacha20_xor(key32, 1, std::span<const std::byte, 12>(nonce2), bytes_of(text), ct);
    EXPECT_EQ(to_hex(ct),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");

    const auto poly_key = from_hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    // The message has 34 bytes, two whole 16-byte blocks and a final one of 2.
    EXPECT_EQ(to_hex(poly1305(std::span<const std::byte, 32>(poly_key), bytes_of("Cryptographic Forum Research Group"))),
              "a8061dc1305136c6c22b8baf0c0127a9");
}

// The eight-block path and the one-block path, and the 32-bit counter wrapping to 0.
TEST(chacha20, counter_wraps_and_paths_agree) {
    std::mt19937 rng(17);
    const auto key = random_data(32, rng), nonce = random_data(12, rng);
    const auto key32 = std::span<const std::byte, 32>(key);
    const auto nonce12 = std::span<const std::byte, 12>(nonce);
    // Twenty full blocks and 9 bytes: enough for two runs of eight, four blocks more and a partial
    // one.
    const auto data = random_data(64 * 20 + 9, rng);
    std::vector<std::byte> all(data.size());
    // Blocks 0 to 3 use counters 0xfffffffc to 0xffffffff and block 4 uses 0, so the wrap falls
    // inside the first eight blocks.
    chacha20_xor(key32, 0xfffffffc, nonce12, data, all);
    for (std::size_t b = 0; b * 64 < data.size(); ++b) {
        // 64 for each block but the last, which has 1289 - 1280 = 9 bytes.
        const std::size_t n = std::min<std::size_t>(64, data.size() - 64 * b);
        std::vector<std::byte> one(n);
        // The cast to 32 bits does the wrapping by hand: for b = 4 the sum is 0x100000000, which
        // becomes 0.
        chacha20_xor(key32, std::uint32_t(0xfffffffc + b), nonce12, std::span(data).subspan(64 * b, n), one);
        ASSERT_TRUE(std::equal(one.begin(), one.end(), all.begin() + 64 * b)) << b;
    }
}

// 64 GiB + 1 - 32 and 256 GiB + 1 - 64 bytes, reserved but never touched: refused before
// any byte is read.
TEST(aead, lengths_past_the_counter_limit_are_refused_at_once) {
    for (aead_id id : all_aeads) {
        // One byte past the limit is the smallest length that must be refused.
        const std::uint64_t size = (id == aead_id::chacha20_poly1305 ? aead::chacha20_poly1305_max_length : aead::gcm_max_length) + 1;
        // MAP_NORESERVE sets no swap space aside, and untouched pages take no memory, so a mapping
        // of this size can succeed on a machine with far less.
        void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        const std::span<std::byte> huge(static_cast<std::byte*>(map), size);
        const std::vector<std::byte> key(key_size(id)), nonce(12);
        std::vector<std::byte> tag(16);
        // The same span is input and output, so their lengths agree and the limit is the one check
        // left to fail.
        const auto s = aead::seal(id, key, nonce, {}, huge, huge, tag);
        const auto o = aead::open(id, key, nonce, {}, huge, tag, huge);
        ::munmap(map, size);
        // Judged after the mapping is released, because a failed ASSERT returns from the test at
        // once.
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error(), crypto_error::bad_length);
        ASSERT_FALSE(o.has_value());
        EXPECT_EQ(o.error(), crypto_error::bad_length);
    }
}

// Sealed here and opened by python3-cryptography, and the other way round, for lengths
// from 0 to 70,000.
TEST(aead, interoperates_with_python_cryptography) {
    ze::test::scratch_directory dir("pelk-aead");
    std::mt19937 rng(19);
    const std::size_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 1000, 4095, 4096, 16384, 16401, 65535, 65536, 70000};
    struct sample {
        aead_id id;
        std::vector<std::byte> key, nonce, ad, pt, ct, tag;
    };
    std::vector<sample> samples;
    std::string input;
    for (aead_id id : all_aeads) {
        for (std::size_t size : sizes) {
            // Braced initialisers are evaluated from left to right, so the random draws have a
            // fixed order: key, nonce, additional data, plaintext.
            sample s{id, random_data(key_size(id), rng), random_data(12, rng), random_data(size % 40, rng),
                     random_data(size, rng), std::vector<std::byte>(size), std::vector<std::byte>(16)};
            ASSERT_TRUE(aead::seal(id, s.key, s.nonce, s.ad, s.pt, s.ct, s.tag).has_value());
            // One line per sample, with the tag directly after the ciphertext, as the Python
            // package expects it. The "-" keeps an empty field from vanishing when the script
            // splits the line at spaces; the script strips it again.
            input += std::to_string(int(id)) + " " + to_hex(s.key) + " " + to_hex(s.nonce) + " " + to_hex(s.ad) + "- " +
                     to_hex(s.pt) + "- " + to_hex(s.ct) + to_hex(s.tag) + "-\n";
            samples.push_back(std::move(s));
        }
    }
    ze::test::write_file(dir / "cases", input);
    // For each line: check that it opens our ciphertext to the plaintext, then print its own
    // sealing of the plaintext under a fresh nonce.
    ze::test::write_file(dir / "peer.py",
                         "import os, sys\n"
                         "from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305\n"
                         "for line in open(sys.argv[1]):\n"
                         "    i, k, n, a, p, c = line.split()\n"
                         "    k, n, a, p, c = (bytes.fromhex(x.rstrip('-')) for x in (k, n, a, p, c))\n"
                         "    cipher = ChaCha20Poly1305(k) if i == '2' else AESGCM(k)\n"
                         "    assert cipher.decrypt(n, c, a) == p, 'open failed'\n"
                         "    n2 = os.urandom(12)\n"
                         "    print(n2.hex(), cipher.encrypt(n2, p, a).hex() + '-')\n");
    const auto peer = ze::test::run_shell("python3 " + (dir / "peer.py").string() + " " + (dir / "cases").string());
    // This settles the first direction: if one of our messages does not open, or opens to other
    // bytes, the script ends with an error and a non-zero status.
    ASSERT_EQ(peer.status, 0) << peer.output.substr(0, 2000);
    std::istringstream lines(peer.output);
    // The script answers line by line, so its output is in the order of the samples.
    for (const auto& s : samples) {
        std::string nonce_hex, sealed_hex;
        ASSERT_TRUE(lines >> nonce_hex >> sealed_hex);
        // Drops the closing "-" that the script prints after the hex.
        sealed_hex.pop_back();
        const auto sealed = from_hex(sealed_hex);
        // Must hold before first and last cut the bytes into ciphertext and tag; for an empty
        // plaintext only the 16 tag bytes remain.
        ASSERT_EQ(sealed.size(), s.pt.size() + 16);
        std::vector<std::byte> opened(s.pt.size());
        const auto ct = std::span(sealed).first(s.pt.size());
        const auto tag = std::span(sealed).last(16);
        // Key and additional data are the sample's own, but the nonce is the one the script drew
        // for its sealing.
        ASSERT_TRUE(aead::open(s.id, s.key, from_hex(nonce_hex), s.ad, ct, tag, opened).has_value())
            << int(s.id) << " " << s.pt.size();
        EXPECT_EQ(opened, s.pt);
    }
}

}  // namespace
