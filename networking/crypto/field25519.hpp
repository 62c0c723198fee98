#pragma once
// Arithmetic modulo p = 2^255 − 19 in radix 2^51, shared by X25519 and Ed25519 verification.
// Everything runs in constant time except where a name says otherwise.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ze::networking::crypto::detail::field25519 {

// An element of GF(2^255 − 19) in five limbs of 51 bits (value = Σ v[i]·2^(51·i)); limbs
// may run a few bits over 51 between carries. Curve arithmetic is all products and sums,
// which this radix serves better than Montgomery form: no carries inside sums, and the
// product's high part folds back with a multiplication by 19.
struct fe {
    std::uint64_t v[5];
};

using u128 = unsigned __int128;
constexpr std::uint64_t mask51 = (std::uint64_t{1} << 51) - 1;

inline fe fe_from_bytes(std::span<const std::byte, 32> b) {
    auto load = [&](std::size_t at) {
        std::uint64_t x = 0;
        for (std::size_t i = 0; i < 8; ++i) x |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
        return x;
    };
    const std::uint64_t l0 = load(0), l1 = load(8), l2 = load(16), l3 = load(24);
    return {{l0 & mask51, (l0 >> 51 | l1 << 13) & mask51, (l1 >> 38 | l2 << 26) & mask51, (l2 >> 25 | l3 << 39) & mask51,
             (l3 >> 12) & mask51}};
}

inline fe fe_add(const fe& a, const fe& b) {
    return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a − b + 4·p, so that no limb goes below zero for inputs below 2^53.
inline fe fe_sub(const fe& a, const fe& b) {
    constexpr std::uint64_t p0x4 = 0x1fffffffffffb4, pix4 = 0x1ffffffffffffc;
    return {{a.v[0] + p0x4 - b.v[0], a.v[1] + pix4 - b.v[1], a.v[2] + pix4 - b.v[2], a.v[3] + pix4 - b.v[3],
             a.v[4] + pix4 - b.v[4]}};
}

// The five column sums of a product carried down to 51-bit limbs; the carry out of the top
// limb comes back at limb 0 times 19 (2^255 = 19 mod p).
inline fe fe_carry(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    fe out;
    r1 += r0 >> 51;
    out.v[0] = static_cast<std::uint64_t>(r0) & mask51;
    r2 += r1 >> 51;
    out.v[1] = static_cast<std::uint64_t>(r1) & mask51;
    r3 += r2 >> 51;
    out.v[2] = static_cast<std::uint64_t>(r2) & mask51;
    r4 += r3 >> 51;
    out.v[3] = static_cast<std::uint64_t>(r3) & mask51;
    out.v[4] = static_cast<std::uint64_t>(r4) & mask51;
    const u128 folded = (r4 >> 51) * 19 + out.v[0];
    out.v[0] = static_cast<std::uint64_t>(folded) & mask51;
    out.v[1] += static_cast<std::uint64_t>(folded >> 51);
    return out;
}

inline fe fe_mul(const fe& a, const fe& b) {
    const std::uint64_t b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
    u128 r0 = u128{a.v[0]} * b.v[0] + u128{a.v[1]} * b4 + u128{a.v[2]} * b3 + u128{a.v[3]} * b2 + u128{a.v[4]} * b1;
    u128 r1 = u128{a.v[0]} * b.v[1] + u128{a.v[1]} * b.v[0] + u128{a.v[2]} * b4 + u128{a.v[3]} * b3 + u128{a.v[4]} * b2;
    u128 r2 = u128{a.v[0]} * b.v[2] + u128{a.v[1]} * b.v[1] + u128{a.v[2]} * b.v[0] + u128{a.v[3]} * b4 + u128{a.v[4]} * b3;
    u128 r3 = u128{a.v[0]} * b.v[3] + u128{a.v[1]} * b.v[2] + u128{a.v[2]} * b.v[1] + u128{a.v[3]} * b.v[0] + u128{a.v[4]} * b4;
    u128 r4 = u128{a.v[0]} * b.v[4] + u128{a.v[1]} * b.v[3] + u128{a.v[2]} * b.v[2] + u128{a.v[3]} * b.v[1] + u128{a.v[4]} * b.v[0];
    return fe_carry(r0, r1, r2, r3, r4);
}

inline fe fe_sqr(const fe& a) {
    const std::uint64_t d0 = a.v[0] * 2, d1 = a.v[1] * 2, d2 = a.v[2] * 2 * 19, d4 = a.v[4] * 19, d3 = a.v[3] * 19;
    u128 r0 = u128{a.v[0]} * a.v[0] + u128{d4} * d1 + u128{d2} * a.v[3];
    u128 r1 = u128{d0} * a.v[1] + u128{d4} * (a.v[2] * 2) + u128{d3} * a.v[3];
    u128 r2 = u128{d0} * a.v[2] + u128{a.v[1]} * a.v[1] + u128{d4} * (a.v[3] * 2);
    u128 r3 = u128{d0} * a.v[3] + u128{d1} * a.v[2] + u128{d4} * a.v[4];
    u128 r4 = u128{d0} * a.v[4] + u128{d1} * a.v[3] + u128{a.v[2]} * a.v[2];
    return fe_carry(r0, r1, r2, r3, r4);
}

inline fe fe_mul_small(const fe& a, std::uint64_t k) {
    return fe_carry(u128{a.v[0]} * k, u128{a.v[1]} * k, u128{a.v[2]} * k, u128{a.v[3]} * k, u128{a.v[4]} * k);
}

inline void fe_swap_if(std::uint64_t mask, fe& a, fe& b) {
    for (std::size_t i = 0; i < 5; ++i) {
        const std::uint64_t t = (a.v[i] ^ b.v[i]) & mask;
        a.v[i] ^= t;
        b.v[i] ^= t;
    }
}

inline fe fe_sqr_times(fe a, int n) {
    for (int i = 0; i < n; ++i) a = fe_sqr(a);
    return a;
}

// z^(2^250 − 1), and z^11 on the side: the common start of the two power chains below.
inline fe fe_pow_2_250_1(const fe& z, fe& z11) {
    fe z2 = fe_sqr(z);
    fe z9 = fe_mul(fe_sqr_times(z2, 2), z);
    z11 = fe_mul(z9, z2);
    fe z2_5_0 = fe_mul(fe_sqr(z11), z9);
    fe z2_10_0 = fe_mul(fe_sqr_times(z2_5_0, 5), z2_5_0);
    fe z2_20_0 = fe_mul(fe_sqr_times(z2_10_0, 10), z2_10_0);
    fe z2_40_0 = fe_mul(fe_sqr_times(z2_20_0, 20), z2_20_0);
    fe z2_50_0 = fe_mul(fe_sqr_times(z2_40_0, 10), z2_10_0);
    fe z2_100_0 = fe_mul(fe_sqr_times(z2_50_0, 50), z2_50_0);
    fe z2_200_0 = fe_mul(fe_sqr_times(z2_100_0, 100), z2_100_0);
    return fe_mul(fe_sqr_times(z2_200_0, 50), z2_50_0);
}

// z^(p − 2) = 1/z by 254 squarings and 11 products.
inline fe fe_invert(const fe& z) {
    fe z11;
    const fe z2_250_0 = fe_pow_2_250_1(z, z11);
    return fe_mul(fe_sqr_times(z2_250_0, 5), z11);
}

// z^((p − 5)/8) = z^(2^252 − 3), for square roots.
inline fe fe_pow_p58(const fe& z) {
    fe z11;
    return fe_mul(fe_sqr_times(fe_pow_2_250_1(z, z11), 2), z);
}

// The canonical little-endian encoding: carried to 51-bit limbs, then p subtracted once by
// mask when the value is p or more.
inline std::array<std::byte, 32> fe_to_bytes(const fe& a) {
    // Three full carry passes leave every limb below 2^51, so the value is below 2^255.
    fe t = a;
    for (int pass = 0; pass < 3; ++pass) {
        for (std::size_t i = 0; i < 4; ++i) {
            t.v[i + 1] += t.v[i] >> 51;
            t.v[i] &= mask51;
        }
        const std::uint64_t c = t.v[4] >> 51;
        t.v[4] &= mask51;
        t.v[0] += 19 * c;
    }
    // q = 1 exactly when t ≥ p, that is when t + 19 reaches 2^255; then t − p = t + 19 − 2^255.
    std::uint64_t q = (t.v[0] + 19) >> 51;
    q = (t.v[1] + q) >> 51;
    q = (t.v[2] + q) >> 51;
    q = (t.v[3] + q) >> 51;
    q = (t.v[4] + q) >> 51;
    t.v[0] += 19 * q;
    for (std::size_t i = 0; i < 4; ++i) {
        t.v[i + 1] += t.v[i] >> 51;
        t.v[i] &= mask51;
    }
    t.v[4] &= mask51;
    const std::uint64_t l[4] = {t.v[0] | t.v[1] << 51, t.v[1] >> 13 | t.v[2] << 38, t.v[2] >> 26 | t.v[3] << 25,
                                t.v[3] >> 39 | t.v[4] << 12};
    std::array<std::byte, 32> out;
    for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::byte>(l[i / 8] >> (8 * (i % 8)));
    return out;
}


// a − b for any two values whose limbs are below 2^52 (products, and sums of two products),
// carried back to limbs of about 51 bits so that the result may again be subtracted.
inline fe fe_sub_carried(const fe& a, const fe& b) {
    fe r = fe_sub(a, b);
    for (std::size_t i = 0; i < 4; ++i) {
        r.v[i + 1] += r.v[i] >> 51;
        r.v[i] &= mask51;
    }
    r.v[0] += 19 * (r.v[4] >> 51);
    r.v[4] &= mask51;
    return r;
}

inline fe fe_neg(const fe& a) { return fe_sub_carried(fe{{0, 0, 0, 0, 0}}, a); }

inline bool fe_is_zero_vartime(const fe& a) {
    const auto bytes = fe_to_bytes(a);
    for (std::byte b : bytes)
        if (b != std::byte{0}) return false;
    return true;
}

}  // namespace ze::networking::crypto::detail::field25519
