#pragma once
// Point arithmetic on the NIST prime curves P-256 and P-384 (y² = x³ − 3x + b, cofactor 1),
// shared by ECDSA and ECDH. Points cross these functions as ordinary residues; inside one
// operation everything stays in Montgomery form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "networking/crypto/bigint.hpp"

namespace ze::networking::crypto {

enum class ec_curve : std::uint8_t { p256 = 0, p384 = 1 };

namespace detail {

template <std::size_t N>
struct curve_consts {
    bigint<N> p;   // field prime
    bigint<N> b;   // curve coefficient (a is −3)
    bigint<N> n;   // order of the base point
    bigint<N> gx;  // base point
    bigint<N> gy;
};

const curve_consts<256>& p256_consts();
const curve_consts<384>& p384_consts();

// The curve of each width: P-256 for 256 bits, P-384 for 384.
template <std::size_t N>
const curve_consts<N>& curve_consts_of();

// Jacobian coordinates: the affine point is (x/z², y/z³); z = 0 is the point at infinity,
// produced as (1, 1, 0).
template <std::size_t N>
struct ec_point {
    bigint<N> x;
    bigint<N> y;
    bigint<N> z;
};

template <std::size_t N>
using ec_context = typename bigint<N>::mod_context;

// Doubling and addition for public points (they take short paths at infinity and for
// equal inputs).
template <std::size_t N>
ec_point<N> ec_double(const ec_context<N>& fp, const ec_point<N>& p);
template <std::size_t N>
ec_point<N> ec_add(const ec_context<N>& fp, const ec_point<N>& p, const ec_point<N>& q);

// k·P in constant time for a secret k of any N-bit value: complete formulas and a masked
// table selection, the same work for every k.
template <std::size_t N>
ec_point<N> ec_scalar_mult(const ec_context<N>& fp, const bigint<N>& k, const ec_point<N>& p);

// The affine coordinates; (0, 0) for the point at infinity.
template <std::size_t N>
void ec_to_affine(const ec_context<N>& fp, const ec_point<N>& p, bigint<N>& x, bigint<N>& y);

template <std::size_t N>
bool ec_on_curve(const ec_context<N>& fp, const bigint<N>& x, const bigint<N>& y, const bigint<N>& b);

// An uncompressed SEC 1 point (0x04, x, y) with coordinates below p, on the curve; nothing
// for any other encoding.
template <std::size_t N>
std::optional<ec_point<N>> ec_decode_point(const curve_consts<N>& c, const ec_context<N>& fp,
                                           std::span<const std::byte> bytes);

// k·P in constant time for affine P, as affine ordinary residues with a mask that is all
// ones when the result is the point at infinity (then x and y are 0). For the base point
// G it adds up multiples of G from a table built once per process.
template <std::size_t N>
struct ec_affine {
    bigint<N> x;
    bigint<N> y;
    std::uint64_t infinity = 0;
};

template <std::size_t N>
ec_affine<N> ec_mult_affine(const curve_consts<N>& c, const bigint<N>& k, const bigint<N>& px, const bigint<N>& py);

// Whether u1·G + u2·Q is a finite point whose affine x, reduced once modulo n, equals r:
// the last step of ECDSA verification, with one joint multiplication over public values.
template <std::size_t N>
bool ec_joint_mult_matches_vartime(const curve_consts<N>& c, const bigint<N>& u1, const bigint<N>& u2,
                                   const ec_point<N>& q, const bigint<N>& r);

}  // namespace detail

}  // namespace ze::networking::crypto
