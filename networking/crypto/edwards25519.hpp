#pragma once
// Points of edwards25519 in radix 2^51 (projective, extended, completed, and the cached and
// affine forms of a point to add) and their formulas for a = −1, shared by Ed25519
// verification and the fixed-base X25519 public key. The formulas branch on nothing but
// `minus`.
#include "networking/crypto/ed25519.hpp"
#include "networking/crypto/field25519.hpp"
#include "networking/crypto/x25519.hpp"

namespace ze::networking::crypto::detail::edwards25519 {

using namespace field25519;

struct projective {  // x = X/Z, y = Y/Z
    fe x, y, z;
};
struct extended {  // also T = XY/Z
    fe x, y, z, t;
};
struct completed {  // x = X/Z, y = Y/T, as a sum or double first comes out
    fe x, y, z, t;
};
struct cached {  // Y + X, Y − X, Z, 2d·T of a point to add
    fe y_plus_x, y_minus_x, z, t2d;
};
struct affine {  // the same with Z = 1
    fe y_plus_x, y_minus_x, xy2d;
};

inline fe fe_of(const bigint<256>& n) {
    std::array<std::byte, 32> bytes;
    n.to_le_bytes(bytes);
    return fe_from_bytes(bytes);
}

// 2d, with d the curve constant.
inline const fe& d2() {
    static const fe c = fe_of(ed25519_d().add_mod(ed25519_d(), curve25519_p()));
    return c;
}

// B of Ed25519 (u = 9 on Curve25519).
inline extended base_point() {
    const ed_point& b = ed25519_base_point();
    return {fe_of(b.x), fe_of(b.y), fe{{1, 0, 0, 0, 0}}, fe_of(b.t)};
}

inline projective to_projective(const completed& p) { return {fe_mul(p.x, p.t), fe_mul(p.y, p.z), fe_mul(p.z, p.t)}; }
inline extended to_extended(const completed& p) {
    return {fe_mul(p.x, p.t), fe_mul(p.y, p.z), fe_mul(p.z, p.t), fe_mul(p.x, p.y)};
}

inline cached to_cached(const extended& p) {
    return {fe_add(p.y, p.x), fe_sub_carried(p.y, p.x), p.z, fe_mul(p.t, d2())};
}

// 2·P (a = −1): X² + Y², Y² − X², (X + Y)² − X² − Y², 2Z² − Y² + X².
inline completed dbl(const projective& p) {
    const fe xx = fe_sqr(p.x), yy = fe_sqr(p.y), zz = fe_sqr(p.z);
    const fe sum = fe_add(yy, xx);
    return {fe_sub(fe_sqr(fe_add(p.x, p.y)), sum), sum, fe_sub(yy, xx), fe_sub(fe_add(fe_add(zz, zz), xx), yy)};
}

// P ± Q; a negative Q swaps Y + X with Y − X and negates 2d·T, which here swaps the sums
// that use them. `minus` is public: a secret sign is applied to Q beforehand by masks.
inline completed add(const extended& p, const cached& q, bool minus) {
    const fe a = fe_mul(fe_add(p.y, p.x), minus ? q.y_minus_x : q.y_plus_x);
    const fe b = fe_mul(fe_sub(p.y, p.x), minus ? q.y_plus_x : q.y_minus_x);
    const fe c = fe_mul(p.t, q.t2d);
    const fe zz = fe_mul(p.z, q.z);
    const fe d = fe_add(zz, zz);
    return {fe_sub(a, b), fe_add(a, b), minus ? fe_sub(d, c) : fe_add(d, c), minus ? fe_add(d, c) : fe_sub(d, c)};
}

inline completed add(const extended& p, const affine& q, bool minus) {
    const fe a = fe_mul(fe_add(p.y, p.x), minus ? q.y_minus_x : q.y_plus_x);
    const fe b = fe_mul(fe_sub(p.y, p.x), minus ? q.y_plus_x : q.y_minus_x);
    const fe c = fe_mul(p.t, q.xy2d);
    const fe d = fe_add(p.z, p.z);
    return {fe_sub(a, b), fe_add(a, b), minus ? fe_sub(d, c) : fe_add(d, c), minus ? fe_add(d, c) : fe_sub(d, c)};
}

// The points in affine form for additions, with one inversion for all of them.
template <std::size_t N>
std::array<affine, N> to_affine(const std::array<extended, N>& points) {
    // prefix[i] = z0·…·zi; the inverse of the whole product gives each 1/zi in turn.
    std::array<fe, N> prefix;
    prefix[0] = points[0].z;
    for (std::size_t i = 1; i < N; ++i) prefix[i] = fe_mul(prefix[i - 1], points[i].z);
    fe inverse = fe_invert(prefix.back());
    std::array<affine, N> out;
    for (std::size_t i = N; i-- > 0;) {
        const fe zi = i == 0 ? inverse : fe_mul(inverse, prefix[i - 1]);
        if (i > 0) inverse = fe_mul(inverse, points[i].z);
        const fe x = fe_mul(points[i].x, zi), y = fe_mul(points[i].y, zi);
        out[i] = {fe_add(y, x), fe_sub_carried(y, x), fe_mul(fe_mul(x, y), d2())};
    }
    return out;
}

}  // namespace ze::networking::crypto::detail::edwards25519
