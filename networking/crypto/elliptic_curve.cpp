/*
 * Supplies constants and point arithmetic for the 256-bit and 384-bit curves in two coordinate
 * systems. Public points use Jacobian formulas that branch on infinity and on equal or opposite
 * inputs, while scalar multiplications that must not reveal k use complete projective formulas and
 * masked table scans. The exported functions convert ordinary residues to Montgomery form on entry
 * and back on exit, so the inner helpers expect Montgomery inputs throughout. Multiples of the
 * base point come from a table filled on first use and shared afterwards; other points get a small
 * table per call.
 */
#include "networking/crypto/elliptic_curve.hpp"

#include <array>
#include <vector>

namespace ze::networking::crypto::detail {

const curve_consts<256>& p256_consts() {
    using num = bigint<256>;
    // Values follow the field order of curve_consts: p, b, n, gx, gy. They are ordinary residues,
    // so users convert them before doing Montgomery arithmetic. The function-local static is built
    // once, on the first call, even when several threads arrive together.
    static const curve_consts<256> c{
        num::from_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"),
        num::from_hex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b"),
        num::from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
        num::from_hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"),
        num::from_hex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"),
    };
    return c;
}

const curve_consts<384>& p384_consts() {
    using num = bigint<384>;
    // Same field order as for 256 bits. Each value is two adjacent literals that join into one
    // string of 64 + 32 = 96 hex digits, which is 384 bits.
    static const curve_consts<384> c{
        num::from_hex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
                      "ffffffff0000000000000000ffffffff"),
        num::from_hex("b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875a"
                      "c656398d8a2ed19d2a85c8edd3ec2aef"),
        num::from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf"
                      "581a0db248b0a77aecec196accc52973"),
        num::from_hex("aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a38"
                      "5502f25dbf55296c3a545e3872760ab7"),
        num::from_hex("3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c0"
                      "0a60b1ce1d7e819d7a431d7c90ea0e5f"),
    };
    return c;
}

// These specializations let a template that knows only the width N find b and the base point. A
// further width would need its own one.
template <>
const curve_consts<256>& curve_consts_of<256>() {
    return p256_consts();
}
template <>
const curve_consts<384>& curve_consts_of<384>() {
    return p384_consts();
}

namespace {

template <std::size_t N>
using num = bigint<N>;

// ---- Jacobian coordinates, Montgomery form: public points only ----

template <std::size_t N>
ec_point<N> infinity(const mont_field<N>& f) {
    // Only z = 0 marks infinity; x and y are set to the Montgomery form of 1 so that the value has
    // one standard shape.
    return {f.ctx.one(), f.ctx.one(), {}};
}

// dbl-2001-b for a = −3. A point with z = 0 or y = 0 doubles to z = 0 by the formulas.
template <std::size_t N>
ec_point<N> jacobian_double(const mont_field<N>& f, const ec_point<N>& p) {
    num<N> delta = f.sqr(p.z);
    num<N> gamma = f.sqr(p.y);
    num<N> beta = f.mul(p.x, gamma);
    // With the next line this becomes 3·(x − z²)·(x + z²) = 3x² − 3z⁴, the numerator of the
    // tangent slope. The factoring is valid only because a = −3.
    num<N> alpha = f.mul(f.sub(p.x, delta), f.add(p.x, delta));
    alpha = f.add(alpha, f.dbl(alpha));
    num<N> beta4 = f.dbl(f.dbl(beta));
    ec_point<N> r;
    // beta4 is 4·x·y², so this is alpha² − 8·x·y². r.y below needs this new r.x, which fixes the
    // order.
    r.x = f.sub(f.sqr(alpha), f.dbl(beta4));
    r.z = f.mul(f.dbl(p.y), p.z);
    num<N> gamma2 = f.sqr(gamma);
    num<N> gamma8 = f.dbl(f.dbl(f.dbl(gamma2)));
    r.y = f.sub(f.mul(alpha, f.sub(beta4, r.x)), gamma8);
    return r;
}

// add-2007-bl, with the short paths for infinity, equal points and opposite points.
template <std::size_t N>
ec_point<N> jacobian_add(const mont_field<N>& f, const ec_point<N>& p, const ec_point<N>& q) {
    // Infinity has no usable x and y, so it must be caught before the formulas; with z = 0 they
    // would give z = 0 whatever the other point is.
    if (p.z.is_zero_vartime()) return q;
    if (q.z.is_zero_vartime()) return p;
    num<N> z1z1 = f.sqr(p.z);
    num<N> z2z2 = f.sqr(q.z);
    // Scaling each point by the other's z puts both over one denominator: u1 and u2 compare the
    // affine x values, s1 and s2 the affine y values, without an inversion.
    num<N> u1 = f.mul(p.x, z2z2);
    num<N> u2 = f.mul(q.x, z1z1);
    num<N> s1 = f.mul(f.mul(p.y, q.z), z2z2);
    num<N> s2 = f.mul(f.mul(q.y, p.z), z1z1);
    // Equal x leaves two cases: the same point, which needs the doubling formula, or opposite
    // points, whose sum is infinity. Falling through would make h zero and so z zero, wrongly
    // turning P + P into infinity.
    if (u1 == u2) return s1 == s2 ? jacobian_double(f, p) : infinity(f);
    num<N> h = f.sub(u2, u1);
    num<N> i = f.sqr(f.dbl(h));
    num<N> j = f.mul(h, i);
    num<N> rr = f.dbl(f.sub(s2, s1));
    num<N> v = f.mul(u1, i);
    ec_point<N> r;
    r.x = f.sub(f.sub(f.sqr(rr), j), f.dbl(v));
    r.y = f.sub(f.mul(rr, f.sub(v, r.x)), f.dbl(f.mul(s1, j)));
    // (z1 + z2)² − z1² − z2² is 2·z1·z2, so z is 2·z1·z2·h, nonzero here because both z values and
    // h are nonzero.
    r.z = f.mul(f.sub(f.sub(f.sqr(f.add(p.z, q.z)), z1z1), z2z2), h);
    return r;
}

// Negation only flips y, so table entries for negative digits need not be stored. Infinity stays
// infinity since z is kept.
template <std::size_t N>
ec_point<N> jacobian_neg(const mont_field<N>& f, const ec_point<N>& p) {
    return {p.x, f.neg(p.y), p.z};
}

// ---- Homogeneous projective coordinates (x = X/Z, y = Y/Z), Montgomery form ----
// The complete formulas for a = −3 (Renes, Costello and Batina, algorithms 4 and 6):
// one sequence of field operations for every pair of inputs, infinity (0 : 1 : 0)
// included, so a secret scalar never steers the arithmetic.

template <std::size_t N>
struct projective {
    // Scaling all three coordinates by a nonzero factor gives the same point, so two values can't
    // be compared coordinate by coordinate.
    num<N> x, y, z;
};

// b must be in Montgomery form, like the points. Infinity needs no test: (0 : 1 : 0) plus (x : y :
// 1) comes out as (x·y : y² : y), which is (x, y) again after dividing by z. The temporaries are
// reused for different quantities, so the statements can't be reordered freely.
template <std::size_t N>
projective<N> complete_add(const mont_field<N>& f, const num<N>& b, const projective<N>& p, const projective<N>& q) {
    num<N> t0 = f.mul(p.x, q.x);
    num<N> t1 = f.mul(p.y, q.y);
    num<N> t2 = f.mul(p.z, q.z);
    num<N> t3 = f.mul(f.add(p.x, p.y), f.add(q.x, q.y));
    num<N> t4 = f.add(t0, t1);
    // Now t3 = X1·Y2 + X2·Y1, got with one multiplication by subtracting the two products already
    // known. t4 and y3 below become the matching cross sums for Y, Z and X, Z in the same way.
    t3 = f.sub(t3, t4);
    t4 = f.mul(f.add(p.y, p.z), f.add(q.y, q.z));
    num<N> x3 = f.add(t1, t2);
    t4 = f.sub(t4, x3);
    x3 = f.mul(f.add(p.x, p.z), f.add(q.x, q.z));
    num<N> y3 = f.add(t0, t2);
    y3 = f.sub(x3, y3);
    num<N> z3 = f.mul(b, t2);
    x3 = f.sub(y3, z3);
    z3 = f.dbl(x3);
    // x3 is now 3·(X1·Z2 + X2·Z1 − b·Z1·Z2). The next two lines take it from and add it to Y1·Y2,
    // and t1 is free for reuse only after both.
    x3 = f.add(x3, z3);
    z3 = f.sub(t1, x3);
    x3 = f.add(t1, x3);
    y3 = f.mul(b, y3);
    t1 = f.dbl(t2);
    t2 = f.add(t1, t2);
    y3 = f.sub(y3, t2);
    y3 = f.sub(y3, t0);
    t1 = f.dbl(y3);
    // y3 is now 3·(b·(X1·Z2 + X2·Z1) − 3·Z1·Z2 − X1·X2). The factors of 3 are made by doubling and
    // adding, which saves multiplications.
    y3 = f.add(t1, y3);
    t1 = f.dbl(t0);
    t0 = f.add(t1, t0);
    // t2 still holds 3·Z1·Z2 from above, so t0 becomes 3·(X1·X2 − Z1·Z2). From here on the lines
    // only combine the cross sums with these terms.
    t0 = f.sub(t0, t2);
    t1 = f.mul(t4, y3);
    t2 = f.mul(t0, y3);
    y3 = f.mul(x3, z3);
    y3 = f.add(y3, t2);
    x3 = f.mul(t3, x3);
    x3 = f.sub(x3, t1);
    z3 = f.mul(t4, z3);
    t1 = f.mul(t3, t0);
    z3 = f.add(z3, t1);
    return {x3, y3, z3};
}

// Gives the same point as complete_add of p with itself, using squarings where the inputs
// coincide. Infinity doubles to itself: (0 : 1 : 0) yields x3 = 0, y3 = 1, z3 = 0.
template <std::size_t N>
projective<N> complete_double(const mont_field<N>& f, const num<N>& b, const projective<N>& p) {
    num<N> t0 = f.sqr(p.x);
    num<N> t1 = f.sqr(p.y);
    num<N> t2 = f.sqr(p.z);
    num<N> t3 = f.mul(p.x, p.y);
    t3 = f.dbl(t3);
    num<N> z3 = f.mul(p.x, p.z);
    z3 = f.dbl(z3);
    num<N> y3 = f.mul(b, t2);
    y3 = f.sub(y3, z3);
    num<N> x3 = f.dbl(y3);
    // y3 is now 3·(b·Z² − 2·X·Z); the two lines after it form Y² minus and plus this value, and x3
    // must be taken first because y3 is then overwritten.
    y3 = f.add(x3, y3);
    x3 = f.sub(t1, y3);
    y3 = f.add(t1, y3);
    y3 = f.mul(x3, y3);
    x3 = f.mul(x3, t3);
    t3 = f.dbl(t2);
    t2 = f.add(t2, t3);
    z3 = f.mul(b, z3);
    z3 = f.sub(z3, t2);
    z3 = f.sub(z3, t0);
    t3 = f.dbl(z3);
    z3 = f.add(z3, t3);
    t3 = f.dbl(t0);
    t0 = f.add(t3, t0);
    t0 = f.sub(t0, t2);
    t0 = f.mul(t0, z3);
    y3 = f.add(y3, t0);
    t0 = f.mul(p.y, p.z);
    t0 = f.dbl(t0);
    z3 = f.mul(t0, z3);
    x3 = f.sub(x3, z3);
    z3 = f.mul(t0, t1);
    // t0 is 2·Y·Z and t1 is still Y², so the result is 8·Y³·Z.
    z3 = f.dbl(f.dbl(z3));
    return {x3, y3, z3};
}

// k·P over all N bits of k in 4-bit windows: four doublings and one addition of a table
// entry chosen by scanning the whole table with masks.
template <std::size_t N>
projective<N> complete_mult(const mont_field<N>& f, const num<N>& b, const num<N>& k, const projective<N>& p) {
    std::array<projective<N>, 16> table;
    // Entry 0 is infinity, so a zero digit goes through the same addition as the others.
    table[0] = {{}, f.ctx.one(), {}};
    table[1] = p;
    // Entry i is i·P: entry 6 doubles entry 3, and entry 7 adds P to entry 6. The choice depends
    // on the index, not on k.
    for (std::size_t i = 2; i < 16; ++i)
        table[i] = i % 2 == 0 ? complete_double(f, b, table[i / 2]) : complete_add(f, b, table[i - 1], p);
    projective<N> r = table[0];
    // Windows run from the top down. For k = 0x2D the digits 2 and 13 give 2·P, then 32·P after
    // four doublings, then 45·P.
    for (std::size_t w = N / 4; w-- > 0;) {
        // The top window skips the doublings because r is still infinity; this depends only on the
        // position, not on the digit.
        if (w + 1 < N / 4)
            for (int s = 0; s < 4; ++s) r = complete_double(f, b, r);
        std::uint64_t digit = k.bit(4 * w) | k.bit(4 * w + 1) << 1 | k.bit(4 * w + 2) << 2 | k.bit(4 * w + 3) << 3;
        projective<N> t = table[0];
        for (std::uint64_t e = 1; e < 16; ++e) {
            // The mask is all ones only where e equals the digit. Every entry is read each time,
            // so neither a branch nor an address depends on k.
            std::uint64_t mask = zero_mask(e ^ digit);
            t.x = num<N>::select(mask, table[e].x, t.x);
            t.y = num<N>::select(mask, table[e].y, t.y);
            t.z = num<N>::select(mask, table[e].z, t.z);
        }
        r = complete_add(f, b, r, t);
    }
    return r;
}

// The multiples d·16^i·G (d = 1…15, window i = 0…N/4 − 1) in projective Montgomery form,
// built once per process: k·G then costs one addition per window and no doubling.
template <std::size_t N>
const std::vector<std::array<projective<N>, 15>>& base_multiples() {
    // The first caller for each width pays for the build and later ones share the finished table,
    // which is never changed. With N = 256 it holds 64 rows of 15 points.
    static const std::vector<std::array<projective<N>, 15>> rows = [] {
        const curve_consts<N>& c = curve_consts_of<N>();
        typename num<N>::montgomery_ctx ctx(c.p);
        mont_field<N> f{ctx};
        const num<N> b = f.to(c.b);
        std::vector<std::array<projective<N>, 15>> out(N / 4);
        projective<N> step{f.to(c.gx), f.to(c.gy), ctx.one()};
        for (auto& row : out) {
            row[0] = step;
            for (std::size_t d = 1; d < 15; ++d) row[d] = complete_add(f, b, row[d - 1], step);
            // row[14] is 15·step, so adding step once more gives 16·step, the unit of the next
            // window.
            step = complete_add(f, b, row[14], step);
        }
        return out;
    }();
    return rows;
}

// k·G over all N bits of k: per 4-bit window the table entry is chosen by a masked scan of
// its row and added by the complete formula, and a zero digit keeps the sum by mask.
template <std::size_t N>
projective<N> complete_base_mult(const mont_field<N>& f, const num<N>& b, const num<N>& k) {
    const auto& rows = base_multiples<N>();
    projective<N> r{{}, f.ctx.one(), {}};
    for (std::size_t w = 0; w < N / 4; ++w) {
        std::uint64_t digit = k.bit(4 * w) | k.bit(4 * w + 1) << 1 | k.bit(4 * w + 2) << 2 | k.bit(4 * w + 3) << 3;
        // Row entry e − 1 holds the multiple e, so the scan starts from multiple 1 and looks only
        // for 2 to 15. A zero digit also leaves multiple 1 here, and its sum is dropped below.
        projective<N> t = rows[w][0];
        for (std::uint64_t e = 2; e < 16; ++e) {
            std::uint64_t mask = zero_mask(e ^ digit);
            t.x = num<N>::select(mask, rows[w][e - 1].x, t.x);
            t.y = num<N>::select(mask, rows[w][e - 1].y, t.y);
            t.z = num<N>::select(mask, rows[w][e - 1].z, t.z);
        }
        projective<N> sum = complete_add(f, b, r, t);
        // The rows have no entry for infinity, so for digit 0 the addition is still carried out
        // and r is then kept by mask. For k = 0x2D the two lowest windows contribute 13·G and
        // 2·16·G, in total 45·G.
        std::uint64_t keep = zero_mask(digit);
        r.x = num<N>::select(keep, r.x, sum.x);
        r.y = num<N>::select(keep, r.y, sum.y);
        r.z = num<N>::select(keep, r.z, sum.z);
    }
    return r;
}

}  // namespace

// Tests the special cases first so that infinity comes back as (1, 1, 0); the formulas alone would
// give z = 0 with other x and y.
template <std::size_t N>
ec_point<N> ec_double(const ec_context<N>& fp, const ec_point<N>& p) {
    mont_field<N> f{fp.mont};
    if (p.z.is_zero_vartime() || p.y.is_zero_vartime()) return {num<N>::from_u64(1), num<N>::from_u64(1), {}};
    ec_point<N> r = jacobian_double(f, {f.to(p.x), f.to(p.y), f.to(p.z)});
    return {f.from(r.x), f.from(r.y), f.from(r.z)};
}

template <std::size_t N>
ec_point<N> ec_add(const ec_context<N>& fp, const ec_point<N>& p, const ec_point<N>& q) {
    mont_field<N> f{fp.mont};
    ec_point<N> r = jacobian_add(f, {f.to(p.x), f.to(p.y), f.to(p.z)}, {f.to(q.x), f.to(q.y), f.to(q.z)});
    // jacobian_add may return an infinite input unchanged, so the result is brought to the
    // standard (1, 1, 0) here.
    if (r.z.is_zero_vartime()) return {num<N>::from_u64(1), num<N>::from_u64(1), {}};
    return {f.from(r.x), f.from(r.y), f.from(r.z)};
}

template <std::size_t N>
ec_point<N> ec_scalar_mult(const ec_context<N>& fp, const num<N>& k, const ec_point<N>& p) {
    mont_field<N> f{fp.mont};
    // b is chosen by the width alone, so fp has to be the context of that same curve's p.
    const num<N> b = f.to(curve_consts_of<N>().b);
    // Jacobian (X, Y, Z) is projective (X·Z, Y, Z³), and back (X·Z, Y·Z², Z).
    num<N> x = f.to(p.x), y = f.to(p.y), z = f.to(p.z);
    num<N> z2 = f.sqr(z);
    projective<N> r = complete_mult(f, b, k, {f.mul(x, z), y, f.mul(z2, z)});
    // Infinity is replaced by mask rather than by a branch, since whether it occurs depends on k.
    std::uint64_t at_infinity = r.z.zero_mask();
    num<N> one = num<N>::from_u64(1);
    return {num<N>::select(at_infinity, one, f.from(f.mul(r.x, r.z))),
            num<N>::select(at_infinity, one, f.from(f.mul(r.y, f.sqr(r.z)))), f.from(r.z)};
}

template <std::size_t N>
void ec_to_affine(const ec_context<N>& fp, const ec_point<N>& p, num<N>& x, num<N>& y) {
    mont_field<N> f{fp.mont};
    // A single inversion serves both coordinates: x is divided by z² and y by z³. For z = 0 the
    // documented (0, 0) follows from the inverse being 0.
    num<N> w = f.inv(f.to(p.z));
    num<N> w2 = f.sqr(w);
    x = f.from(f.mul(f.to(p.x), w2));
    y = f.from(f.mul(f.to(p.y), f.mul(w2, w)));
}

template <std::size_t N>
bool ec_on_curve(const ec_context<N>& fp, const num<N>& x, const num<N>& y, const num<N>& b) {
    mont_field<N> f{fp.mont};
    num<N> xm = f.to(x);
    // Computes x³ − 3x, with 3x as x + 2x, then adds b. x, y and b arrive as ordinary residues.
    num<N> rhs = f.sub(f.mul(f.sqr(xm), xm), f.add(xm, f.dbl(xm)));
    rhs = f.add(rhs, f.to(b));
    return f.sqr(f.to(y)) == rhs;
}

template <std::size_t N>
std::optional<ec_point<N>> ec_decode_point(const curve_consts<N>& c, const ec_context<N>& fp,
                                           std::span<const std::byte> bytes) {
    constexpr std::size_t size = N / 8;
    // The length test comes first so that bytes[0] is not read from an empty span. It demands 65
    // bytes for 256 bits and 97 for 384.
    if (bytes.size() != 1 + 2 * size || bytes[0] != std::byte{0x04}) return std::nullopt;
    num<N> x = num<N>::from_be_bytes(bytes.subspan(1, size));
    num<N> y = num<N>::from_be_bytes(bytes.subspan(1 + size, size));
    // Coordinates of p or more are refused rather than reduced, so a point has just one accepted
    // encoding.
    if (num<N>::compare_vartime(x, c.p) >= 0 || num<N>::compare_vartime(y, c.p) >= 0) return std::nullopt;
    if (!ec_on_curve<N>(fp, x, y, c.b)) return std::nullopt;
    return ec_point<N>{x, y, num<N>::from_u64(1)};
}

template <std::size_t N>
ec_affine<N> ec_mult_affine(const curve_consts<N>& c, const num<N>& k, const num<N>& px, const num<N>& py) {
    typename num<N>::montgomery_ctx fp(c.p);
    mont_field<N> f{fp};
    const num<N> b = f.to(c.b);
    // The branch looks at the point, not at k. Both paths take P as given, so it must already be
    // on the curve.
    projective<N> r = px == c.gx && py == c.gy ? complete_base_mult(f, b, k)
                                               : complete_mult(f, b, k, {f.to(px), f.to(py), fp.one()});
    // Homogeneous coordinates need only one factor of 1/z for both x and y, unlike the Jacobian
    // form in ec_to_affine.
    num<N> w = f.inv(r.z);
    return {f.from(f.mul(r.x, w)), f.from(f.mul(r.y, w)), r.z.zero_mask()};
}

template <std::size_t N>
bool ec_joint_mult_matches_vartime(const curve_consts<N>& c, const num<N>& u1, const num<N>& u2,
                                   const ec_point<N>& q, const num<N>& r) {
    typename num<N>::montgomery_ctx fp(c.p);
    mont_field<N> f{fp};
    constexpr int w = 5;
    constexpr std::size_t table_size = 1 << (w - 2);  // odd multiples 1, 3, …, 15
    std::array<ec_point<N>, table_size> tg, tq;
    tg[0] = {f.to(c.gx), f.to(c.gy), fp.one()};
    tq[0] = {f.to(q.x), f.to(q.y), f.to(q.z)};
    // Adding 2·G or 2·Q repeatedly steps through the odd multiples, so entry i holds 2i + 1 times
    // the point.
    ec_point<N> g2 = jacobian_double(f, tg[0]);
    ec_point<N> q2 = jacobian_double(f, tq[0]);
    for (std::size_t i = 1; i < table_size; ++i) {
        tg[i] = jacobian_add(f, tg[i - 1], g2);
        tq[i] = jacobian_add(f, tq[i - 1], q2);
    }
    // The digits are zero or odd, from −15 to 15, which is why eight odd multiples per point
    // suffice.
    auto d1 = wnaf_digits(u1, w);
    auto d2 = wnaf_digits(u2, w);
    ec_point<N> acc = infinity(f);
    // Recoding can carry one place past the top bit, hence N + 1 positions: the 5-bit value 31
    // becomes 32 − 1, with a digit at position 5. One run of doublings serves both scalars.
    for (std::size_t i = N + 1; i-- > 0;) {
        if (!acc.z.is_zero_vartime()) acc = jacobian_double(f, acc);
        // Halving maps an odd digit to its entry: 7 takes entry 3, which is 7·G, and −5 takes
        // entry 2, which is 5·G, and negates it.
        if (int d = d1[i]; d != 0)
            acc = jacobian_add(f, acc, d > 0 ? tg[d / 2] : jacobian_neg(f, tg[-d / 2]));
        if (int d = d2[i]; d != 0)
            acc = jacobian_add(f, acc, d > 0 ? tq[d / 2] : jacobian_neg(f, tq[-d / 2]));
    }
    if (acc.z.is_zero_vartime()) return false;
    // x/z² reduced once modulo n equals r exactly when x = r·z², or x = (r + n)·z² with
    // r + n below p: no inversion needed.
    num<N> z2 = f.sqr(acc.z);
    // Both sides are in Montgomery form and fully reduced, so comparing them compares the values.
    if (f.mul(f.to(r), z2) == acc.x) return true;
    num<N> rn;
    // A carry means r + n no longer fits in N bits and so exceeds p; either way no field element
    // matches this second candidate. It exists only for an x from n up to p − 1, which reduces to
    // x − n.
    if (num<N>::add(r, c.n, rn) != 0 || num<N>::compare_vartime(rn, c.p) >= 0) return false;
    return f.mul(f.to(rn), z2) == acc.x;
}

// The templates are defined in this source file, so each width used elsewhere must be instantiated
// here or linking fails. A new exported template needs a line in this list too.
#define PELK_EC_INSTANTIATE(N)                                                                                      \
    template ec_point<N> ec_double<N>(const ec_context<N>&, const ec_point<N>&);                                   \
    template ec_point<N> ec_add<N>(const ec_context<N>&, const ec_point<N>&, const ec_point<N>&);                  \
    template ec_point<N> ec_scalar_mult<N>(const ec_context<N>&, const num<N>&, const ec_point<N>&);               \
    template void ec_to_affine<N>(const ec_context<N>&, const ec_point<N>&, num<N>&, num<N>&);                     \
    template bool ec_on_curve<N>(const ec_context<N>&, const num<N>&, const num<N>&, const num<N>&);              \
    template std::optional<ec_point<N>> ec_decode_point<N>(const curve_consts<N>&, const ec_context<N>&,           \
                                                           std::span<const std::byte>);                           \
    template ec_affine<N> ec_mult_affine<N>(const curve_consts<N>&, const num<N>&, const num<N>&, const num<N>&); \
    template bool ec_joint_mult_matches_vartime<N>(const curve_consts<N>&, const num<N>&, const num<N>&,           \
                                                   const ec_point<N>&, const num<N>&);

PELK_EC_INSTANTIATE(256)
PELK_EC_INSTANTIATE(384)
#undef PELK_EC_INSTANTIATE

}  // namespace ze::networking::crypto::detail
