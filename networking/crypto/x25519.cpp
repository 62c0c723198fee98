#include "networking/crypto/x25519.hpp"

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/edwards25519.hpp"

namespace ze::networking::crypto {

namespace detail {

const bigint<256>& curve25519_p() {
    static const bigint<256> p = bigint<256>::from_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    return p;
}

}  // namespace detail

namespace {

using namespace detail::field25519;

// The public key k·9 on the birational Edwards curve instead: k·B with B the Ed25519 base
// point, which maps to u = 9, from a table of j·256^i·B (j = 1..8, i = 0..31) built once
// per process. The scalar is recoded in 64 signed digits of 4 bits, each entry is found by
// a masked scan of its row and negated by masks: 64 additions and 4 doublings in place of
// the ladder's 255 steps, with nothing indexed or branched on the scalar.
namespace fixed_base {

using namespace detail::edwards25519;

using table = std::array<std::array<affine, 8>, 32>;

const table& multiples() {
    static const table rows = [] {
        std::array<extended, 256> points;
        extended row_base = base_point();
        for (std::size_t i = 0; i < 32; ++i) {
            const cached step = to_cached(row_base);
            points[8 * i] = row_base;
            for (std::size_t j = 1; j < 8; ++j) points[8 * i + j] = to_extended(add(points[8 * i + j - 1], step, false));
            // 256·row_base: eight doublings.
            extended next = row_base;
            for (int d = 0; d < 8; ++d) next = to_extended(dbl({next.x, next.y, next.z}));
            row_base = next;
        }
        const auto flat = to_affine(points);
        table out;
        for (std::size_t i = 0; i < flat.size(); ++i) out[i / 8][i % 8] = flat[i];
        return out;
    }();
    return rows;
}

void select_if(std::uint64_t mask, fe& to, const fe& from) {
    for (std::size_t i = 0; i < 5; ++i) to.v[i] ^= (to.v[i] ^ from.v[i]) & mask;
}

// digit·256^row·B for a digit from −8 to 8, by masks.
affine entry(std::size_t row, int digit) {
    const auto& candidates = multiples()[row];
    const std::uint64_t negative = static_cast<std::uint64_t>(digit) >> 63;  // 1 when below zero
    const std::uint64_t magnitude = static_cast<std::uint64_t>(digit) ^ (0 - negative);
    const std::uint64_t size = magnitude + negative;  // |digit|
    affine t{{{1, 0, 0, 0, 0}}, {{1, 0, 0, 0, 0}}, {{0, 0, 0, 0, 0}}};  // the neutral element
    for (std::size_t j = 0; j < 8; ++j) {
        const std::uint64_t mask = detail::zero_mask(size ^ (j + 1));
        select_if(mask, t.y_plus_x, candidates[j].y_plus_x);
        select_if(mask, t.y_minus_x, candidates[j].y_minus_x);
        select_if(mask, t.xy2d, candidates[j].xy2d);
    }
    // −(x, y) = (−x, y): Y + X and Y − X trade places and 2d·xy changes sign.
    const std::uint64_t flip = 0 - negative;
    fe_swap_if(flip, t.y_plus_x, t.y_minus_x);
    select_if(flip, t.xy2d, fe_neg(t.xy2d));
    return t;
}

std::array<std::byte, 32> public_key(const std::array<std::byte, 32>& clamped) {
    // Digits e[i] of 4 bits, then carried so that each is from −8 to 7 (the last up to 8).
    std::array<int, 64> e;
    for (std::size_t i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<int>(clamped[i]) & 15;
        e[2 * i + 1] = static_cast<int>(clamped[i]) >> 4;
    }
    int carry = 0;
    for (std::size_t i = 0; i < 63; ++i) {
        e[i] += carry;
        carry = (e[i] + 8) >> 4;
        e[i] -= carry * 16;
    }
    e[63] += carry;

    const fe zero{{0, 0, 0, 0, 0}}, one{{1, 0, 0, 0, 0}};
    extended h{zero, one, one, zero};
    // Odd digits first, multiplied by 16 afterwards; then the even ones.
    for (std::size_t i = 1; i < 64; i += 2) h = to_extended(add(h, entry(i / 2, e[i]), false));
    projective r{h.x, h.y, h.z};
    for (int d = 0; d < 3; ++d) r = to_projective(dbl(r));
    h = to_extended(dbl(r));
    for (std::size_t i = 0; i < 64; i += 2) h = to_extended(add(h, entry(i / 2, e[i]), false));
    detail::secure_zero(std::as_writable_bytes(std::span(e)));
    // u = (1 + y)/(1 − y) = (Z + Y)/(Z − Y).
    return fe_to_bytes(fe_mul(fe_add(h.z, h.y), fe_invert(fe_sub_carried(h.z, h.y))));
}

}  // namespace fixed_base

}  // namespace

std::array<std::byte, 32> x25519(std::span<const std::byte, 32> scalar, std::span<const std::byte, 32> u) {
    std::array<std::byte, 32> k;
    std::copy(scalar.begin(), scalar.end(), k.begin());
    k[0] &= std::byte{0xf8};
    k[31] = (k[31] & std::byte{0x7f}) | std::byte{0x40};
    std::array<std::byte, 32> uc;
    std::copy(u.begin(), u.end(), uc.begin());
    uc[31] &= std::byte{0x7f};

    // u = 9 (public) is the base point, whose multiples come faster from a table.
    static constexpr std::array<std::byte, 32> nine{std::byte{9}};
    if (std::equal(uc.begin(), uc.end(), nine.begin())) {
        auto out = fixed_base::public_key(k);
        detail::secure_zero(k);
        return out;
    }

    // Values from p to 2^255 − 1 need no reduction here: the arithmetic works modulo p
    // whatever the representative, and the output is canonical.
    const fe x1 = fe_from_bytes(uc);
    fe x2{{1, 0, 0, 0, 0}}, z2{{0, 0, 0, 0, 0}}, x3 = x1, z3{{1, 0, 0, 0, 0}};
    std::uint64_t swap = 0;
    for (std::size_t t = 255; t-- > 0;) {
        const std::uint64_t bit = (static_cast<std::uint64_t>(k[t / 8]) >> (t % 8)) & 1;
        swap ^= bit;
        fe_swap_if(detail::mask_from_bit(swap), x2, x3);
        fe_swap_if(detail::mask_from_bit(swap), z2, z3);
        swap = bit;
        const fe a = fe_add(x2, z2), aa = fe_sqr(a);
        const fe b = fe_sub(x2, z2), bb = fe_sqr(b);
        const fe e = fe_sub(aa, bb);
        const fe c = fe_add(x3, z3), d = fe_sub(x3, z3);
        const fe da = fe_mul(d, a), cb = fe_mul(c, b);
        x3 = fe_sqr(fe_add(da, cb));
        z3 = fe_mul(x1, fe_sqr(fe_sub(da, cb)));
        x2 = fe_mul(aa, bb);
        z2 = fe_mul(e, fe_add(aa, fe_mul_small(e, 121665)));
    }
    fe_swap_if(detail::mask_from_bit(swap), x2, x3);
    fe_swap_if(detail::mask_from_bit(swap), z2, z3);
    return fe_to_bytes(fe_mul(x2, fe_invert(z2)));
}

}  // namespace ze::networking::crypto
