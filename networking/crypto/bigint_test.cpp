/*
 * Checks the fixed-width integers and their Montgomery arithmetic at 256 and 4096 bits, mostly by
 * computing one value along two routes and comparing. Edge cases such as zero, empty input and
 * sums past the width are pinned with explicit values. Random operands come from generators with
 * constant seeds, so a failing case repeats on the next run.
 */
#include "networking/crypto/bigint.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace ze::networking::crypto;
using b256 = bigint<256>;
using b4096 = bigint<4096>;

const b256 p256 = b256::from_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
// Its top hex digit is 1, so it has 253 bits and leaves the top three clear, whereas p256 fills
// all 256.
const b256 order25519 = b256::from_hex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");

std::vector<std::byte> byte_values(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// Fills the full width with random limbs, then reduces them bit by bit, so the result is below m
// without a retry loop.
template <std::size_t N>
bigint<N> random_below(std::mt19937_64& rng, const bigint<N>& m) {
    bigint<N> r;
    for (auto& l : r.limbs) l = rng();
    return detail::reduce_bits(r, m);
}

TEST(bigint, from_bytes_takes_the_last_bytes_of_long_input) {
    EXPECT_TRUE(b256::from_be_bytes({}).is_zero_vartime());
    EXPECT_EQ(b256::from_be_bytes(byte_values({0x7f})), b256::from_u64(0x7f));
    std::vector<std::byte> forty(40);
    for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::byte>(i + 1);
    EXPECT_EQ(b256::from_be_bytes(forty), b256::from_be_bytes(std::span(forty).last(32)));
    std::array<std::byte, 32> out;
    b256::from_be_bytes(forty).to_be_bytes(out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), forty.begin() + 8));
}

TEST(bigint, modular_addition_wraps_at_the_modulus) {
    b256 m1, m2, one = b256::from_u64(1);
    b256::sub(p256, one, m1);
    EXPECT_TRUE(m1.add_mod(one, p256).is_zero_vartime());
    EXPECT_EQ(b256{}.sub_mod(one, p256), m1);
    EXPECT_TRUE(detail::reduce_once(p256, p256).is_zero_vartime());
    EXPECT_EQ(detail::reduce_once(m1, p256), m1);
    // Sums that overflow 2^256 are still reduced.
    b256::sub(p256, b256::from_u64(2), m2);
    // Here m1 is p − 1: the sum 2p − 2 carries out of the top limb, and that carry makes add_mod
    // keep the subtracted value, p − 2.
    EXPECT_EQ(m1.add_mod(m1, p256), m2);
}

TEST(bigint, powers_and_inverses_agree) {
    b256::mod_context ctx(p256);
    b256 one = b256::from_u64(1), seven = b256::from_u64(7), five = b256::from_u64(5);
    EXPECT_EQ(ctx.pow(seven, {}), one);
    EXPECT_EQ(ctx.pow_vartime(seven, {}), one);
    EXPECT_TRUE(ctx.pow({}, five).is_zero_vartime());
    EXPECT_EQ(ctx.pow(seven, b256::from_u64(3)), b256::from_u64(343));
    EXPECT_TRUE(ctx.inv({}).is_zero_vartime());
    std::mt19937_64 rng(1);
    for (const b256& m : {p256, order25519}) {
        b256::mod_context c(m);
        for (int i = 0; i < 20; ++i) {
            b256 a = random_below(rng, m), e = random_below(rng, m);
            // Zero has no inverse; inv gives 0 for it and the product below would be 0, not 1.
            if (a.is_zero_vartime()) continue;
            EXPECT_EQ(c.mul(a, c.inv(a)), one);
            EXPECT_EQ(c.pow(a, e), c.pow_vartime(a, e));
            // Operands need not be reduced.
            b256 big;
            big.limbs.fill(~0ull);
            EXPECT_EQ(c.mul(big, a), c.mul(detail::reduce_bits(big, m), a));
        }
    }
}

TEST(bigint, wide_moduli_need_not_fill_their_width) {
    std::mt19937_64 rng(2);
    b4096 full, half;
    for (auto& l : full.limbs) l = rng();
    // Montgomery reduction needs an inverse of the lowest limb modulo 2^64, which exists only for
    // odd moduli.
    full.limbs[0] |= 1;
    full.limbs[63] = ~0ull;
    for (std::size_t i = 0; i < 32; ++i) half.limbs[i] = rng();
    half.limbs[0] |= 1;
    half.limbs[31] |= 1ull << 63;
    for (const b4096& m : {full, half}) {
        b4096::mod_context c(m);
        b4096::montgomery_ctx secret(m, b4096::montgomery_ctx::secret_modulus{});
        // The public constructor gets R² by long division, the secret one by doublings and
        // squarings; both must agree.
        EXPECT_EQ(c.mont.r2, secret.r2);
        b4096 a = random_below(rng, m), b = random_below(rng, m);
        // a·b·R⁻¹ then ·R² gives a·b; check against the plain product reduced bit by bit.
        EXPECT_EQ(c.mul(a, b), detail::reduce_bits(detail::multiply(a, b), m));
        EXPECT_EQ(c.mont.from_montgomery(c.mont.to_montgomery(a)), a);
        b4096 e = b4096::from_u64(65537);
        // 65537 is 2^16 + 1, so 17 bits cover it; pow rounds that up to five 4-bit windows.
        EXPECT_EQ(c.pow(a, e, 17), c.pow_vartime(a, e));
    }
}

}  // namespace
