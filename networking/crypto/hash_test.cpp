/*
 * Checks the digest code in three ways: against fixed expected digests, against its own portable
 * SHA-384/512 engine on random messages, and against python3's hashlib and openssl run through the
 * shell. Choosing an engine hands back the one that was in force, which lets a test switch and
 * later switch back. Random bytes and cuts come from generators with fixed seeds, so a failing
 * message comes up again on the next run with the same engines.
 */
#include "networking/crypto/hash.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "networking/crypto/cpu_features.hpp"
#include "networking/crypto/test_vectors.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using namespace ze::networking::crypto;
using namespace ze::networking::crypto::testing;

// The order has to match the tuple of names in the python3 script below, because whole lines of
// digests are compared. SHA-512/256 has to stay last, since the openssl check takes the last
// digest of a line.
constexpr hash_id all_ids[] = {hash_id::sha1, hash_id::sha256, hash_id::sha384, hash_id::sha512, hash_id::sha512_256};

std::string digest_hex(hash_id id, std::string_view text) { return to_hex(any_hash::digest(id, bytes_of(text))); }

// The SHA-384/512 engines this processor can run, the portable one first.
std::vector<detail::sha512_engine> sha512_engines() {
    std::vector<detail::sha512_engine> out;
    // Portable has to lead: the agreement test takes its reference digest from that engine before
    // it compares another one.
    for (auto e : {detail::sha512_engine::portable, detail::sha512_engine::avx2, detail::sha512_engine::avx512}) {
        if (detail::sha512_engine_supported(e)) out.push_back(e);
    }
    return out;
}

// Selects a SHA-384/512 engine for the life of the object.
class sha512_engine_in_use {
public:
    // The call that selects the new engine also returns the old one, so no separate query is
    // needed.
    explicit sha512_engine_in_use(detail::sha512_engine e) : previous_(detail::sha512_use_engine(e)) {}
    // Runs on an early return too, so a failing ASSERT inside a test still puts the previous
    // engine back.
    ~sha512_engine_in_use() { detail::sha512_use_engine(previous_); }
    // A copy would restore the engine a second time, possibly after another one had been chosen.
    sha512_engine_in_use(const sha512_engine_in_use&) = delete;
    sha512_engine_in_use& operator=(const sha512_engine_in_use&) = delete;

private:
    detail::sha512_engine previous_;
};

TEST(hash, standard_examples) {
    struct example {
        hash_id id;
        const char* empty;
        const char* abc;
    };
    const example examples[] = {
        {hash_id::sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {hash_id::sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {hash_id::sha384,
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {hash_id::sha512,
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {hash_id::sha512_256, "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a",
         "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
    };
    for (const auto& e : examples) {
        EXPECT_EQ(digest_hex(e.id, ""), e.empty) << int(e.id);
        EXPECT_EQ(digest_hex(e.id, "abc"), e.abc) << int(e.id);
    }
    // A million "a": many whole blocks straight from the input.
    EXPECT_EQ(digest_hex(hash_id::sha256, std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// FIPS 180-2's examples on every SHA-384/512 engine: one block, two blocks (112 bytes
// leave no room for the length in the first), and a million bytes (whole blocks straight
// from the input, an even number of them and then the padding block alone).
TEST(hash, sha512_engines_give_the_published_digests) {
    // The 112 bytes, the 0x80 padding byte and the 16-byte length make 129, one more than a
    // 128-byte block holds.
    const std::string two_blocks =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    // 1,000,000 / 128 gives 7,812 whole blocks and 64 bytes over, which share the final block with
    // the padding.
    const std::string million(1000000, 'a');
    struct example {
        hash_id id;
        // Points at the strings declared in this test, so the million bytes are not copied into
        // each entry that uses them; the strings must outlive the table.
        const std::string* text;
        const char* digest;
    };
    const std::string abc = "abc";
    const example examples[] = {
        {hash_id::sha384, &abc,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {hash_id::sha384, &two_blocks,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {hash_id::sha384, &million,
         "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
        {hash_id::sha512, &abc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {hash_id::sha512, &two_blocks,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {hash_id::sha512, &million,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (auto engine : sha512_engines()) {
        // Lives for one pass of the loop, so the earlier engine is back before the next one is
        // selected.
        sha512_engine_in_use use(engine);
        for (const auto& e : examples) {
            EXPECT_EQ(digest_hex(e.id, *e.text), e.digest) << "engine " << int(engine) << ", " << e.text->size() << " bytes";
        }
    }
}

// Every accelerated SHA-384/512 engine against the portable one on random messages of
// random lengths up to 40 blocks, fed in random pieces, so that the engines see runs of
// blocks of every parity (they schedule two blocks at a time and a lone last one apart).
TEST(hash, sha512_engines_agree_with_the_portable_one) {
    std::mt19937 rng(512);
    // 5,247 bytes: 40 whole blocks and one byte short of another, so a message can end anywhere
    // within a block.
    std::vector<std::byte> data(40 * 128 + 127);
    for (auto& b : data) b = static_cast<std::byte>(rng());
    const auto engines = sha512_engines();
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t length = rng() % data.size();
        // Adding 1 lets a message end on the last byte of data and keeps the divisor above zero. A
        // length of 5,000 allows starts from 0 to 247, which also varies the alignment the engines
        // see.
        const std::size_t start = rng() % (data.size() - length + 1);
        std::vector<std::size_t> pieces;
        // The cuts are drawn once per trial and replayed, so the engines are compared on identical
        // calls. A piece is 1 to 1,500 bytes; the + 1 keeps the loop moving. Length 0 leaves no
        // pieces and tests the empty message.
        for (std::size_t at = 0; at < length;) {
            const std::size_t piece = std::min<std::size_t>(length - at, rng() % 1500 + 1);
            pieces.push_back(piece);
            at += piece;
        }
        std::string portable;
        for (auto engine : engines) {
            sha512_engine_in_use use(engine);
            // Built after the switch, so the object's whole life falls under the chosen engine.
            hash<hash_id::sha512> h;
            std::size_t at = start;
            for (std::size_t piece : pieces) {
                h.update(std::span(data).subspan(at, piece));
                at += piece;
            }
            const std::string digest = to_hex(h.finish());
            // Relies on the portable engine coming first; otherwise the others would be compared
            // with an empty string.
            if (engine == detail::sha512_engine::portable) {
                portable = digest;
            } else {
                ASSERT_EQ(digest, portable) << "engine " << int(engine) << ", " << length << " bytes from " << start;
            }
        }
    }
}

TEST(hash, object_is_reusable_after_finish) {
    for (hash_id id : all_ids) {
        any_hash h(id);
        std::vector<std::byte> first(digest_size(id)), second(digest_size(id));
        // An unrelated message goes first, so any state that finish left behind would change the
        // second digest.
        h.update(bytes_of("something else entirely"));
        h.finish(first);
        h.update(bytes_of("abc"));
        h.finish(second);
        EXPECT_EQ(second, any_hash::digest(id, bytes_of("abc"))) << int(id);
    }
}

TEST(hash, unknown_id_is_inert_and_short_outputs_are_not_overrun) {
    EXPECT_TRUE(any_hash::digest(static_cast<hash_id>(5), bytes_of("abc")).empty());
    EXPECT_EQ(digest_size(static_cast<hash_id>(5)), 0u);
    // Filled with a nonzero pattern so that even a finish that only wrote zeros would show.
    std::vector<std::byte> canary(8, std::byte{0xaa});
    any_hash inert(static_cast<hash_id>(5));
    inert.update(bytes_of("abc"));
    inert.finish(canary);
    EXPECT_EQ(canary, std::vector<std::byte>(8, std::byte{0xaa}));

    // Under AddressSanitizer a write past the 10-byte buffer would abort.
    for (hash_id id : all_ids) {
        // A heap block of exactly 10 bytes, less than the shortest digest (20 bytes for SHA-1), so
        // finish has to cut its output for all five ids.
        auto shorter = std::make_unique<std::byte[]>(10);
        any_hash h(id);
        h.update(bytes_of("abc"));
        h.finish(std::span(shorter.get(), 10));
        const auto full = any_hash::digest(id, bytes_of("abc"));
        // A cut digest must be the leading bytes of the full one, not a different value.
        EXPECT_TRUE(std::equal(full.begin(), full.begin() + 10, shorter.get())) << int(id);
    }
}

// The digests of every length from 0 to 1,000, fed in random pieces, against python3's
// hashlib and openssl; once with the portable code and once with every engine this
// processor has.
TEST(hash, equals_hashlib_and_openssl_for_every_length_to_1000) {
    ze::test::scratch_directory dir("pelk-hash");
    std::string data(1000, '\0');
    std::mt19937 rng(7);
    for (auto& c : data) c = static_cast<char>(rng());
    ze::test::write_file(dir / "data", data);

    // Prints one line per prefix length, 0 to 1,000, each holding five digests separated by
    // spaces, so line n describes the first n bytes of data.
    const auto peer = ze::test::run_shell(
        "python3 -c 'import hashlib,sys\n"
        "d=open(sys.argv[1],\"rb\").read()\n"
        "for n in range(1001):\n"
        " print(\" \".join(hashlib.new(a,d[:n]).hexdigest() for a in (\"sha1\",\"sha256\",\"sha384\",\"sha512\",\"sha512_256\")))' " +
        (dir / "data").string());
    ASSERT_EQ(peer.status, 0) << peer.output;
    std::vector<std::string> expected;
    std::istringstream lines(peer.output);
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
    // Guards the indexing below, where n runs up to 1000.
    ASSERT_EQ(expected.size(), 1001u);

    // Every portable path, then every accelerated path this processor has.
    struct engines {
        detail::sha256_engine sha256;
        detail::sha512_engine sha512;
    };
    std::vector<engines> settings;
    // SHA-256 stays portable while the SHA-384/512 engine varies; the two choices are independent,
    // so not every pairing is run.
    for (auto sha512 : sha512_engines()) settings.push_back({detail::sha256_engine::portable, sha512});
    // Adds a single setting that pairs the accelerated SHA-256 with the last SHA-384/512 engine in
    // the list. With three such engines that makes four settings rather than six.
    if (detail::sha256_engine_supported(detail::sha256_engine::x86_sha)) {
        settings.push_back({detail::sha256_engine::x86_sha, settings.back().sha512});
    }
    for (auto engine : settings) {
        const auto previous256 = detail::sha256_use_engine(engine.sha256);
        const auto previous512 = detail::sha512_use_engine(engine.sha512);
        for (std::size_t n = 0; n <= 1000; ++n) {
            std::string line;
            for (hash_id id : all_ids) {
                any_hash h(id);
                for (std::size_t at = 0; at < n;) {
                    // Pieces of 1 to 200 bytes fall on both sides of the 64-byte and 128-byte
                    // block sizes, so buffered bytes and whole blocks mix within one message.
                    const std::size_t piece = std::min<std::size_t>(n - at, rng() % 200 + 1);
                    h.update(bytes_of(std::string_view(data).substr(at, piece)));
                    at += piece;
                }
                std::vector<std::byte> out(digest_size(id));
                h.finish(out);
                // Rebuilds the peer's line format, with a space before each digest but the first.
                line += (line.empty() ? "" : " ") + to_hex(out);
            }
            ASSERT_EQ(line, expected[n]) << n << " bytes, engines " << int(engine.sha256) << " " << int(engine.sha512);
        }
        detail::sha256_use_engine(previous256);
        detail::sha512_use_engine(previous512);
    }

    // openssl's SHA-512/256 over a few of the same prefixes, in one run.
    std::string files;
    // Chosen around the padding limits: 111 bytes plus 17 of padding and length fill one 128-byte
    // block exactly, 112 spill into a second, and 127 to 129 straddle the block's end.
    const std::size_t lengths[] = {0, 1, 111, 112, 127, 128, 129, 1000};
    for (std::size_t n : lengths) {
        ze::test::write_file(dir / std::to_string(n), data.substr(0, n));
        files += " " + (dir / std::to_string(n)).string();
    }
    // With -r each line gives the digest first and the file name after it, in the order the files
    // were passed, so reading two words per length keeps the results in step.
    const auto openssl = ze::test::run_shell("openssl dgst -sha512-256 -r" + files);
    ASSERT_EQ(openssl.status, 0) << openssl.output;
    std::istringstream out(openssl.output);
    for (std::size_t n : lengths) {
        std::string digest, name;
        out >> digest >> name;
        // Everything after the last space is the SHA-512/256 digest.
        EXPECT_EQ(digest, expected[n].substr(expected[n].rfind(' ') + 1)) << n;
    }
}

}  // namespace
