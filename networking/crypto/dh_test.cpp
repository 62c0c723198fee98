/*
 * Checks the DH functions against independent judges: Wycheproof's primality vectors, groups and
 * primes from the openssl program, and powers computed by Python. Error texts are compared word
 * for word, which also pins down the order in which check_group tests its input. The verdict cache
 * outlives a single test, so its own test starts from an unknown fill and counts random draws to
 * tell a stored verdict from a fresh one.
 */
#include "networking/crypto/dh.hpp"

#include <gtest/gtest.h>
#include <sys/random.h>

#include <atomic>
#include <map>

#include "networking/crypto/openssl_peer.hpp"
#include "networking/crypto/random.hpp"
#include "tests/support/require_peer.hpp"

namespace {

using namespace ze::networking::crypto;
using namespace ze::networking::crypto::testing;

// Chooses the width by the same limits as with_width, which is local to dh.cpp.
bool probable_prime(std::span<const std::byte> n) {
    const std::size_t bits = dh::detail::bit_length(n);
    if (bits <= 2048) return dh::detail::is_probable_prime<2048>(n, 16);
    if (bits <= 3072) return dh::detail::is_probable_prime<3072>(n, 16);
    return dh::detail::is_probable_prime<4096>(n, 16);
}

TEST(dh, wycheproof_primality) {
    for_each_wycheproof_test("primality_test.json", [](const json&, const json& test) {
        const auto value = hex_field(test, "value");
        const std::string result = test["result"].as_string();
        // Values are two's complement: a negative one has no place in this interface.
        if (!value.empty() && (static_cast<unsigned>(value[0]) & 0x80) != 0) {
            EXPECT_NE(result, "valid");
            return;
        }
        // An acceptable vector leaves both answers open, so only the others are compared.
        if (result != "acceptable") {
            EXPECT_EQ(probable_prime(value), result == "valid");
        }
    });
}

TEST(dh, small_numbers_and_the_prime_table) {
    // Two bytes, big-endian: 3673 becomes 0e 59, and 3 becomes 00 03 with a leading zero to skip.
    auto one_byte = [](unsigned v) { return std::vector<std::byte>{std::byte(v >> 8), std::byte(v)}; };
    const auto& primes = dh::detail::small_primes();
    ASSERT_EQ(primes.size(), 512u);
    EXPECT_EQ(primes.front(), 3u);
    EXPECT_EQ(primes.back(), 3673u);
    // Zero rounds are enough, as a table prime is answered before the first random base is drawn.
    for (std::uint32_t p : primes) EXPECT_TRUE(dh::detail::is_probable_prime<2048>(one_byte(p), 0)) << p;
    EXPECT_TRUE(dh::detail::is_probable_prime<2048>(one_byte(2), 16));
    // 0 and 1 have too few bits, 4 and 3672 are even, and 3675 is divisible by 3.
    for (unsigned v : {0u, 1u, 4u, 3672u, 3675u}) EXPECT_FALSE(dh::detail::is_probable_prime<2048>(one_byte(v), 16)) << v;
    // An empty string has 0 bits and must be answered before its last byte is read.
    EXPECT_FALSE(dh::detail::is_probable_prime<2048>({}, 16));
}

std::vector<std::byte> ffdhe(const std::string& group) {
    static std::map<std::string, std::vector<std::byte>> cache;
    // An empty entry means openssl has not been asked yet; a filled one is returned without
    // running it again.
    auto& p = cache[group];
    if (p.empty()) {
        openssl_peer peer;
        peer.run("openssl genpkey -genparam -algorithm DH -pkeyopt group:" + group + " -out params.pem");
        const std::string text = peer.run("openssl asn1parse -in params.pem");
        // The first INTEGER is p.
        const std::size_t at = text.find("INTEGER") + std::string("INTEGER").size();
        // asn1parse prints colons in the columns before the type too, as in 4:d=1, so the search
        // starts behind the word INTEGER.
        const std::size_t from = text.find(':', at) + 1;
        p = from_hex(text.substr(from, text.find('\n', from) - from));
    }
    return p;
}

const std::vector<std::byte> two{std::byte{2}};

TEST(dh, check_group_accepts_ffdhe_and_refuses_a_prime_that_is_not_safe) {
    PELK_REQUIRE_PEER(ze::test::have_program("openssl"), "openssl");
    for (const char* group : {"ffdhe2048", "ffdhe3072", "ffdhe4096"}) {
        auto verdict = dh::check_group(ffdhe(group), two, 2048);
        EXPECT_TRUE(verdict.has_value()) << group << ": " << verdict.error();
    }
    openssl_peer peer;
    // About one random prime in a thousand is safe: draw again until openssl says that
    // (p - 1) / 2 is not prime.
    std::vector<std::byte> plain_prime;
    for (bool safe = true; safe;) {
        const std::string hex = peer.run("openssl prime -generate -bits 2048 -hex");
        plain_prime = from_hex(hex.substr(0, hex.find_first_of("\r\n")));
        std::vector<std::byte> half(plain_prime.size());
        unsigned carry = 0;
        for (std::size_t i = 0; i < plain_prime.size(); ++i) {
            const unsigned byte = std::to_integer<unsigned>(plain_prime[i]);
            // Shifts p right by one bit, the low bit of each byte moving to the top of the next:
            // 05 03 becomes 02 81. The last carry is dropped, which gives (p − 1) / 2 for an odd
            // p.
            half[i] = std::byte((carry << 7 | byte >> 1) & 0xff);
            carry = byte & 1;
        }
        safe = peer.run("openssl prime -hex " + to_hex(half)).find("is not prime") == std::string::npos;
    }
    auto verdict = dh::check_group(plain_prime, two, 2048);
    ASSERT_FALSE(verdict.has_value());
    // This is the last of the verdicts in group_verdict, so the prime has also passed the
    // generator and modulus tests.
    EXPECT_EQ(verdict.error(), "the server's DH modulus is not a safe prime (small subgroups)");
}

TEST(dh, check_group_texts) {
    const auto p = ffdhe("ffdhe2048");
    auto error = [](std::span<const std::byte> p, std::span<const std::byte> g, std::size_t min_bits) {
        auto v = dh::check_group(p, g, min_bits);
        return v.has_value() ? std::string("(accepted)") : v.error();
    };
    EXPECT_EQ(error(p, two, 2048), "(accepted)");
    EXPECT_EQ(error(p, two, 2049), "the server's DH group has 2048 bits, fewer than 2049");
    EXPECT_EQ(error({}, two, 1), "the server's DH group has 0 bits, fewer than 1");
    // With min_bits 0 the empty p gets past the size check. It counts as 0, and p − 1 wraps round
    // to the largest number, so the generator 2 is in range and the modulus is refused instead.
    EXPECT_EQ(error({}, two, 0), "the server's DH modulus is not prime");
    EXPECT_EQ(error({}, std::vector<std::byte>{std::byte{1}}, 0), "the server's DH generator is out of range");
    // One bit in the first byte and 512 bytes behind it: 1 + 8 · 512 = 4097.
    std::vector<std::byte> huge(513, std::byte{0xff});
    huge[0] = std::byte{1};
    EXPECT_EQ(error(huge, two, 2048), "the server's DH group has 4097 bits, more than 4096");
    // Both limits are broken; the lower one is tested first and names the error.
    EXPECT_EQ(error(huge, two, 5000), "the server's DH group has 4097 bits, fewer than 5000");

    auto p_minus = [&](int k) {
        auto v = p;
        // Changes the last byte only. No borrow is needed for the small k used here, because the
        // ffdhe primes end in ff.
        v.back() = std::byte(static_cast<unsigned>(v.back()) - static_cast<unsigned>(k));
        return v;
    };
    // The value is 2, but 257 bytes are more than the 256 that width 2048 takes.
    std::vector<std::byte> long_g(257);
    long_g[256] = std::byte{2};
    for (const auto& g : {std::vector<std::byte>{}, std::vector<std::byte>{std::byte{1}}, p_minus(1), long_g})
        EXPECT_EQ(error(p, g, 2048), "the server's DH generator is out of range");
    // p − 2 is the largest generator allowed.
    EXPECT_EQ(error(p, p_minus(2), 2048), "(accepted)");
    // p − 2 is odd and composite (divisible by 3 or not, it fails a test).
    EXPECT_EQ(error(p_minus(2), two, 2048), "the server's DH modulus is not prime");

    // A leading zero byte does not count in the size, and the group still passes.
    auto padded = p;
    padded.insert(padded.begin(), std::byte{0});
    EXPECT_EQ(error(padded, two, 2048), "(accepted)");
}

std::atomic<int> random_draws{0};
// Passes the call on to the system, so the bases remain random and only the number of draws is
// recorded.
ssize_t counting_getrandom(void* buffer, std::size_t length, unsigned flags) {
    ++random_draws;
    return ::getrandom(buffer, length, flags);
}

// The primality tests draw random bases, so a group answered without a draw came from the
// cache. After 65 groups are stored the next new one empties it.
TEST(dh, verdict_cache_holds_65_groups) {
    const auto p = from_hex("b953e09ce641871d7d74e1f6ce8976b3");  // a 128-bit safe prime
    auto previous = detail::replace_getrandom(&counting_getrandom);
    // A miss has a side effect that the counts below rely on: check_group tests p and stores it
    // again.
    auto cached = [&] {
        random_draws = 0;
        EXPECT_TRUE(dh::check_group(p, two, 0).has_value());
        return random_draws == 0;
    };
    int junk = 0;
    auto store_junk = [&] {
        // g = 1 with a new p: stored at once, without primality tests.
        std::vector<std::byte> q{std::byte{0x7f}, std::byte(junk >> 8), std::byte(junk & 0xff)};
        ++junk;
        EXPECT_FALSE(dh::check_group(q, std::vector<std::byte>{std::byte{1}}, 0).has_value());
    };
    cached();
    EXPECT_TRUE(cached());
    // Find the moment the cache empties; the test of p stores it again beside the last junk.
    int stored = 0;
    // How full the cache is depends on the tests before, so junk is added until p is missing. At
    // most 65 stores are needed, well below the limit of 200.
    while (cached()) {
        store_junk();
        ASSERT_LT(++stored, 200);
    }
    // Two entries now: 63 more make 65, all kept; the 66th group empties the cache.
    for (int i = 0; i < 63; ++i) store_junk();
    EXPECT_TRUE(cached());
    store_junk();
    EXPECT_FALSE(cached());
    detail::replace_getrandom(previous);
}

TEST(dh, key_pairs_and_shared_secrets_equal_python_pow) {
    const auto p = ffdhe("ffdhe2048");
    const auto ours = dh::generate(p, two), theirs = dh::generate(p, two);
    ASSERT_EQ(ours.private_key.size(), 64u);
    EXPECT_EQ(static_cast<unsigned>(ours.private_key[0]) & 0x80, 0x80u);
    ASSERT_EQ(ours.public_key.size(), p.size());
    auto secret = dh::shared_secret(p, ours.private_key, theirs.public_key);
    auto other = dh::shared_secret(p, theirs.private_key, ours.public_key);
    ASSERT_TRUE(secret.has_value() && other.has_value());
    EXPECT_EQ(*secret, *other);
    // Python computes both powers on its own. Its hex has no leading zeros, so strip removes ours
    // before the comparison.
    auto r = ze::test::run_shell("python3 -c \"p=0x" + to_hex(p) + "; print(format(pow(2, 0x" + to_hex(ours.private_key) +
                                 ", p), 'x'), format(pow(0x" + to_hex(theirs.public_key) + ", 0x" +
                                 to_hex(ours.private_key) + ", p), 'x'))\"");
    ASSERT_EQ(r.status, 0) << r.output;
    auto strip = [](std::string hex) { return hex.erase(0, hex.find_first_not_of('0')); };
    EXPECT_EQ(r.output, strip(to_hex(ours.public_key)) + " " + strip(to_hex(*secret)) + "\n");

    auto error = [&](std::span<const std::byte> x, std::span<const std::byte> y) {
        auto v = dh::shared_secret(p, x, y);
        return v.has_value() ? std::string("(agreed)") : v.error();
    };
    auto p_minus_one = p;
    p_minus_one.back() = std::byte(static_cast<unsigned>(p.back()) - 1);
    EXPECT_EQ(error(ours.private_key, std::vector<std::byte>{std::byte{1}}), "the peer's DH public value is out of range");
    EXPECT_EQ(error(ours.private_key, p_minus_one), "the peer's DH public value is out of range");
    // 4 lies in the subgroup of order q = (p − 1)/2, so 4^q = 1.
    std::vector<std::byte> q(p.size());
    bigint<2048>::from_be_bytes(p).shr1().to_be_bytes(q);
    // q fills 256 bytes, so shared_secret uses min(2048, 8 · 256) = 2048 exponent bits and cuts
    // off no part of q.
    EXPECT_EQ(error(q, std::vector<std::byte>{std::byte{4}}), "the DH shared secret is 1");
    // Leading zero bytes of the secret are dropped: 2^1 = 2.
    auto tiny = dh::shared_secret(p, std::vector<std::byte>{std::byte{1}}, two);
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(*tiny, two);
}

}  // namespace
