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

constexpr hash_id all_ids[] = {hash_id::sha1, hash_id::sha256, hash_id::sha384, hash_id::sha512, hash_id::sha512_256};

std::string digest_hex(hash_id id, std::string_view text) { return to_hex(any_hash::digest(id, bytes_of(text))); }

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

TEST(hash, object_is_reusable_after_finish) {
    for (hash_id id : all_ids) {
        any_hash h(id);
        std::vector<std::byte> first(digest_size(id)), second(digest_size(id));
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
    std::vector<std::byte> canary(8, std::byte{0xaa});
    any_hash inert(static_cast<hash_id>(5));
    inert.update(bytes_of("abc"));
    inert.finish(canary);
    EXPECT_EQ(canary, std::vector<std::byte>(8, std::byte{0xaa}));

    // Under AddressSanitizer a write past the 10-byte buffer would abort.
    for (hash_id id : all_ids) {
        auto shorter = std::make_unique<std::byte[]>(10);
        any_hash h(id);
        h.update(bytes_of("abc"));
        h.finish(std::span(shorter.get(), 10));
        const auto full = any_hash::digest(id, bytes_of("abc"));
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
    ASSERT_EQ(expected.size(), 1001u);

    // Every portable path, then every accelerated path this processor has.
    struct engines {
        detail::sha256_engine sha256;
        detail::sha512_engine sha512;
    };
    std::vector<engines> settings{{detail::sha256_engine::portable, detail::sha512_engine::portable}};
    engines accelerated = settings.front();
    if (detail::sha256_engine_supported(detail::sha256_engine::x86_sha)) accelerated.sha256 = detail::sha256_engine::x86_sha;
    if (detail::sha512_engine_supported(detail::sha512_engine::avx2)) accelerated.sha512 = detail::sha512_engine::avx2;
    settings.push_back(accelerated);
    for (auto engine : settings) {
        const auto previous256 = detail::sha256_use_engine(engine.sha256);
        const auto previous512 = detail::sha512_use_engine(engine.sha512);
        for (std::size_t n = 0; n <= 1000; ++n) {
            std::string line;
            for (hash_id id : all_ids) {
                any_hash h(id);
                for (std::size_t at = 0; at < n;) {
                    const std::size_t piece = std::min<std::size_t>(n - at, rng() % 200 + 1);
                    h.update(bytes_of(std::string_view(data).substr(at, piece)));
                    at += piece;
                }
                std::vector<std::byte> out(digest_size(id));
                h.finish(out);
                line += (line.empty() ? "" : " ") + to_hex(out);
            }
            ASSERT_EQ(line, expected[n]) << n << " bytes, engines " << int(engine.sha256) << " " << int(engine.sha512);
        }
        detail::sha256_use_engine(previous256);
        detail::sha512_use_engine(previous512);
    }

    // openssl's SHA-512/256 over a few of the same prefixes, in one run.
    std::string files;
    const std::size_t lengths[] = {0, 1, 111, 112, 127, 128, 129, 1000};
    for (std::size_t n : lengths) {
        ze::test::write_file(dir / std::to_string(n), data.substr(0, n));
        files += " " + (dir / std::to_string(n)).string();
    }
    const auto openssl = ze::test::run_shell("openssl dgst -sha512-256 -r" + files);
    ASSERT_EQ(openssl.status, 0) << openssl.output;
    std::istringstream out(openssl.output);
    for (std::size_t n : lengths) {
        std::string digest, name;
        out >> digest >> name;
        EXPECT_EQ(digest, expected[n].substr(expected[n].rfind(' ') + 1)) << n;
    }
}

}  // namespace
