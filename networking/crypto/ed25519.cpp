/*
 * Signs and verifies Ed25519 with two separate sets of curve arithmetic. Signing handles secrets,
 * so it works in Montgomery form with masked table scans and no branch on the scalar; verification
 * sees public values and uses a variable-time path over 51-bit limbs. sign() hashes the seed into
 * a scalar and a nonce prefix, then builds R, the challenge and S in that order; verify() decodes
 * both points, checks the range of S and tests one group equation. The constants are
 * function-local statics in plain form; where a value enters field arithmetic it is converted
 * first.
 */
#include "networking/crypto/ed25519.hpp"

#include <algorithm>

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/edwards25519.hpp"
#include "networking/crypto/hash.hpp"
#include "networking/crypto/x25519.hpp"

namespace ze::networking::crypto {

namespace detail {

using u256 = bigint<256>;

// The d of −x² + y² = 1 + d·x²·y², in plain form.
const u256& ed25519_d() {
    static const u256 d = u256::from_hex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
    return d;
}

const u256& ed25519_L() {
    static const u256 L = u256::from_hex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
    return L;
}

// With p = 2^255 − 19, (p + 3)/8 = (2^255 − 16)/8 = 2^252 − 2.
const u256& sqrt_exponent() {
    static const u256 e = u256::from_hex("0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe");
    return e;
}

// decompress() and vartime::decode() use it to turn a root of −w into a root of w, since (x·√−1)²
// = −x².
const u256& sqrt_minus_one() {
    static const u256 s = u256::from_hex("2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0");
    return s;
}

const ed_point& ed25519_base_point() {
    static const ed_point b = [] {
        u256 x = u256::from_hex("216936d3cd6e53fec0a4e231fdd6dc5c692cc7609525a7b2c9562d608f25d51a");
        u256 y = u256::from_hex("6666666666666666666666666666666666666666666666666666666666666658");
        ed_context fp(curve25519_p());
        return ed_point{x, y, u256::from_u64(1), fp.mul(x, y)};
    }();
    return b;
}

namespace {

// Everything below works on coordinates in Montgomery form.
using field = mont_field<256>;

ed_point neutral(const field& f) {
    return {{}, f.ctx.one(), f.ctx.one(), {}};
}

ed_point to_montgomery(const field& f, const ed_point& p) {
    return {f.to(p.x), f.to(p.y), f.to(p.z), f.to(p.t)};
}

ed_point from_montgomery(const field& f, const ed_point& p) {
    return {f.from(p.x), f.from(p.y), f.from(p.z), f.from(p.t)};
}

// RFC 8032 section 5.1.4 for a = −1; d2 is 2·d.
ed_point add(const field& f, const u256& d2, const ed_point& p, const ed_point& q) {
    u256 a = f.mul(f.sub(p.y, p.x), f.sub(q.y, q.x));
    u256 b = f.mul(f.add(p.y, p.x), f.add(q.y, q.x));
    u256 c = f.mul(f.mul(p.t, d2), q.t);
    u256 d = f.dbl(f.mul(p.z, q.z));
    u256 e = f.sub(b, a), ff = f.sub(d, c), g = f.add(d, c), h = f.add(b, a);
    // The products keep x·y = z·t without a further step, as (e·ff)·(g·h) = (ff·g)·(e·h).
    return {f.mul(e, ff), f.mul(g, h), f.mul(ff, g), f.mul(e, h)};
}

// Neither d nor p.t is needed here. The neutral element gives a = 0, b = 1, c = 2, h = 1, e = 0, g
// = −1 and ff = 1, so the result is (0, −1, −1, 0): the same point, scaled by −1.
ed_point dbl(const field& f, const ed_point& p) {
    u256 a = f.sqr(p.x);
    u256 b = f.sqr(p.y);
    u256 c = f.dbl(f.sqr(p.z));
    u256 h = f.add(a, b);
    u256 e = f.sub(h, f.sqr(f.add(p.x, p.y)));
    u256 g = f.sub(a, b);
    u256 ff = f.add(c, g);
    return {f.mul(e, ff), f.mul(g, h), f.mul(ff, g), f.mul(e, h)};
}

// Four doublings and one table addition per 4-bit window, the entry chosen by a scan
// of the whole table with masks.
ed_point mult(const field& f, const u256& d2, const u256& k, const ed_point& p) {
    std::array<ed_point, 16> table;
    table[0] = neutral(f);
    table[1] = p;
    // Entry i is i·P, built from entries already filled: 6 is twice entry 3, and 7 is entry 6 plus
    // P.
    for (std::size_t i = 2; i < 16; ++i) table[i] = i % 2 == 0 ? dbl(f, table[i / 2]) : add(f, d2, table[i - 1], p);
    ed_point r = table[0];
    for (std::size_t w = 64; w-- > 0;) {
        if (w < 63)
            for (int s = 0; s < 4; ++s) r = dbl(f, r);
        std::uint64_t digit = k.bit(4 * w) | k.bit(4 * w + 1) << 1 | k.bit(4 * w + 2) << 2 | k.bit(4 * w + 3) << 3;
        // Starting from entry 0 covers the digit 0. For digit 5, e ^ digit is zero at e = 5 alone,
        // so that entry is taken, while the other entries are still read and the memory accesses
        // do not reveal which one it was.
        ed_point t = table[0];
        for (std::uint64_t e = 1; e < 16; ++e) {
            std::uint64_t mask = zero_mask(e ^ digit);
            t.x = u256::select(mask, table[e].x, t.x);
            t.y = u256::select(mask, table[e].y, t.y);
            t.z = u256::select(mask, table[e].z, t.z);
            t.t = u256::select(mask, table[e].t, t.t);
        }
        r = add(f, d2, r, t);
    }
    return r;
}

std::optional<ed_point> decompress(const field& f, std::span<const std::byte> encoding) {
    if (encoding.size() != 32) return std::nullopt;
    const u256& p = curve25519_p();
    const std::uint64_t sign = static_cast<std::uint64_t>(encoding[31]) >> 7;
    u256 y = u256::from_le_bytes(encoding);
    y.limbs[3] &= ~(std::uint64_t{1} << 63);
    if (u256::compare_vartime(y, p) >= 0) return std::nullopt;
    u256 ym = f.to(y);
    u256 y2 = f.sqr(ym);
    u256 u = f.sub(y2, f.ctx.one());
    u256 v = f.add(f.mul(f.to(ed25519_d()), y2), f.ctx.one());
    u256 w = f.mul(u, f.inv(v));
    // If w is a square, x² is w or −w. The second case is mended by √−1 below; if neither fits, no
    // x exists for this y.
    u256 x = f.ctx.pow_vartime(w, sqrt_exponent());
    if (f.sqr(x) != w) {
        x = f.mul(x, f.to(sqrt_minus_one()));
        if (f.sqr(x) != w) return std::nullopt;
    }
    u256 plain_x = f.from(x);
    // x = 0 has no negative, so a set sign bit would be a second encoding of the same point.
    if (plain_x.is_zero_vartime() && sign == 1) return std::nullopt;
    // p is odd, so x and p − x differ in parity. The test needs the plain value, because the
    // Montgomery form of x has a parity of its own.
    if ((plain_x.limbs[0] & 1) != sign) x = f.neg(x);
    return ed_point{x, ym, f.ctx.one(), f.mul(x, ym)};
}

// y little-endian with the parity of x in bit 255; no branch, the point may be secret.
std::array<std::byte, 32> encode(const field& f, const ed_point& p) {
    u256 w = f.inv(p.z);
    u256 x = f.from(f.mul(p.x, w));
    u256 y = f.from(f.mul(p.y, w));
    y.limbs[3] |= (x.limbs[0] & 1) << 63;
    std::array<std::byte, 32> out;
    y.to_le_bytes(out);
    return out;
}

// Verification handles public values only, so it may branch and index on them: it works
// in radix 2^51 with projective, extended, completed and cached points, a table of odd
// multiples of B built once per process, and one joint variable-time multiplication.
namespace vartime {

using namespace field25519;
using namespace edwards25519;
using edwards25519::add;  // not the Montgomery-form formulas above
using edwards25519::projective;
using edwards25519::dbl;

// The odd multiples B, 3B, ..., 127B, made affine with one shared inversion.
constexpr int base_window = 8;
using base_table = std::array<affine, 64>;

const base_table& base_multiples() {
    static const base_table table = [] {
        std::array<extended, 64> points;
        points[0] = base_point();
        const cached twice = to_cached(to_extended(dbl({points[0].x, points[0].y, points[0].z})));
        // Entry i is (2·i + 1)·B, so the last is 127·B; the false selects addition, not
        // subtraction.
        for (std::size_t i = 1; i < points.size(); ++i) points[i] = to_extended(add(points[i - 1], twice, false));
        return to_affine(points);
    }();
    return table;
}

// The point of an encoding, by x = u·v³·(u·v⁷)^((p − 5)/8) with u = y² − 1 and v = d·y² + 1,
// which is a square root of u/v when v·x² = u, and becomes one after a product with √−1
// when v·x² = −u; otherwise there is none. The same acceptance as decompress() above.
std::optional<extended> decode(std::span<const std::byte, 32> encoding) {
    const unsigned sign = static_cast<unsigned>(encoding[31]) >> 7;
    std::array<std::byte, 32> bytes;
    std::copy(encoding.begin(), encoding.end(), bytes.begin());
    bytes[31] &= std::byte{0x7f};
    if (u256::compare_vartime(u256::from_le_bytes(bytes), curve25519_p()) >= 0) return std::nullopt;
    static const fe d = fe_of(ed25519_d()), root_minus_one = fe_of(sqrt_minus_one());
    const fe one{{1, 0, 0, 0, 0}};
    const fe y = fe_from_bytes(bytes);
    const fe yy = fe_sqr(y);
    const fe u = fe_sub_carried(yy, one);
    const fe v = fe_add(fe_mul(d, yy), one);
    const fe v3 = fe_mul(fe_sqr(v), v);
    const fe v7 = fe_mul(fe_sqr(v3), v);
    fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
    const fe vxx = fe_mul(v, fe_sqr(x));
    if (!fe_is_zero_vartime(fe_sub_carried(vxx, u))) {
        if (!fe_is_zero_vartime(fe_add(vxx, u))) return std::nullopt;
        x = fe_mul(x, root_minus_one);
    }
    const auto x_bytes = fe_to_bytes(x);
    const bool x_zero = std::all_of(x_bytes.begin(), x_bytes.end(), [](std::byte b) { return b == std::byte{0}; });
    if (x_zero && sign == 1) return std::nullopt;
    if ((static_cast<unsigned>(x_bytes[0]) & 1) != sign) x = fe_neg(x);
    return extended{x, y, one, fe_mul(x, y)};
}

// [8]([s]B + [k]P − R) is the neutral element; s and k are public.
bool cofactored_check(const u256& s, const u256& k, const extended& p, const extended& r) {
    std::array<cached, 8> multiples;  // P, 3P, ..., 15P
    multiples[0] = to_cached(p);
    const cached twice = to_cached(to_extended(dbl({p.x, p.y, p.z})));
    extended last = p;
    for (std::size_t i = 1; i < multiples.size(); ++i) {
        last = to_extended(add(last, twice, false));
        multiples[i] = to_cached(last);
    }
    const base_table& base = base_multiples();
    // The window must match its table: width 8 gives odd digits up to 127 for the 64 entries of
    // base, width 5 odd digits up to 15 for the 8 in multiples.
    const auto ds = wnaf_digits(s, base_window);
    const auto dk = wnaf_digits(k, 5);

    // Starts at the highest nonzero digit of either scalar. If both are zero the loop does not run
    // and acc stays neutral.
    std::size_t top = ds.size();
    while (top > 0 && ds[top - 1] == 0 && dk[top - 1] == 0) --top;
    const fe zero{{0, 0, 0, 0, 0}}, one{{1, 0, 0, 0, 0}};
    completed acc{zero, one, one, one};  // the neutral element
    for (std::size_t i = top; i-- > 0;) {
        acc = dbl(to_projective(acc));
        // Digits are zero or odd, so |d| / 2 finds the multiple: −7 gives index 3, which is 7·B,
        // and the sign makes it a subtraction.
        if (const int d = ds[i]; d != 0)
            acc = add(to_extended(acc), base[static_cast<std::size_t>(d < 0 ? -d : d) / 2], d < 0);
        if (const int d = dk[i]; d != 0)
            acc = add(to_extended(acc), multiples[static_cast<std::size_t>(d < 0 ? -d : d) / 2], d < 0);
    }
    acc = add(to_extended(acc), to_cached(r), true);
    // Three doublings multiply by 8, which removes a remainder of small order.
    for (int i = 0; i < 3; ++i) acc = dbl(to_projective(acc));
    const projective result = to_projective(acc);
    // x = 0 alone would also let (0, −1) through; y = z tells the neutral element apart from it.
    return fe_is_zero_vartime(result.x) && fe_is_zero_vartime(fe_sub_carried(result.y, result.z));
}

}  // namespace vartime

}  // namespace

std::optional<ed_point> ed_decompress(const ed_context& fp, std::span<const std::byte> encoding) {
    field f{fp.mont};
    auto p = decompress(f, encoding);
    if (!p) return std::nullopt;
    return from_montgomery(f, *p);
}

// fp must be a context for curve25519_p(), as 2·d is reduced by that prime. Plain coordinates go
// in and come out, with a conversion both ways on each call.
ed_point ed_add(const ed_context& fp, const ed_point& p, const ed_point& q) {
    field f{fp.mont};
    u256 d2 = f.to(ed25519_d().add_mod(ed25519_d(), curve25519_p()));
    return from_montgomery(f, add(f, d2, to_montgomery(f, p), to_montgomery(f, q)));
}

ed_point ed_double(const ed_context& fp, const ed_point& p) {
    field f{fp.mont};
    return from_montgomery(f, dbl(f, to_montgomery(f, p)));
}

ed_point ed_scalar_mult(const ed_context& fp, const u256& k, const ed_point& p) {
    field f{fp.mont};
    u256 d2 = f.to(ed25519_d().add_mod(ed25519_d(), curve25519_p()));
    return from_montgomery(f, mult(f, d2, k, to_montgomery(f, p)));
}

u256 reduce_wide_mod_L(std::span<const std::byte> bytes) {
    return reduce_bit_serial(ed25519_L(), 8 * bytes.size(),
                             [&](std::size_t i) { return static_cast<std::uint64_t>(bytes[i / 8]) >> (i % 8) & 1; });
}

}  // namespace detail

namespace ed25519 {

namespace {

using detail::u256;

// SHA-512 of the concatenated parts.
std::array<std::byte, 64> sha512(std::initializer_list<std::span<const std::byte>> parts) {
    hash<hash_id::sha512> h;
    for (auto part : parts) h.update(part);
    std::array<std::byte, 64> out;
    h.finish(out);
    return out;
}

}  // namespace

std::array<std::byte, 64> sign(std::span<const std::byte, 32> seed, std::span<const std::byte> message) {
    u256::montgomery_ctx ctx(detail::curve25519_p());
    detail::mont_field<256> f{ctx};
    const u256 d2 = f.to(detail::ed25519_d().add_mod(detail::ed25519_d(), detail::curve25519_p()));
    const detail::ed_point base = detail::to_montgomery(f, detail::ed25519_base_point());

    std::array<std::byte, 64> h = sha512({seed});
    // Clears bits 0 to 2, so the scalar is a multiple of 8, then clears bit 255 and sets bit 254.
    // The second half of h stays as it is for the nonce.
    h[0] &= std::byte{0xf8};
    h[31] = (h[31] & std::byte{0x7f}) | std::byte{0x40};
    u256 a = u256::from_le_bytes(std::span(h).first(32));
    auto public_key = detail::encode(f, detail::mult(f, d2, a, base));

    // The nonce depends on the secret half of h and the message, so the same input gives the same
    // signature and no random source is needed.
    std::array<std::byte, 64> nonce_hash = sha512({std::span(h).last(32), message});
    u256 r = detail::reduce_wide_mod_L(nonce_hash);
    std::array<std::byte, 64> signature;
    auto encoded_r = detail::encode(f, detail::mult(f, d2, r, base));
    std::copy(encoded_r.begin(), encoded_r.end(), signature.begin());

    u256 k = detail::reduce_wide_mod_L(sha512({encoded_r, public_key, message}));
    u256::mod_context l(detail::ed25519_L());
    u256 s = l.mul(k, a).add_mod(r, detail::ed25519_L());
    s.to_le_bytes(std::span(signature).last(32));

    // The buffers hold the scalar and the nonce. With r known, a follows from S = r + k·a, so the
    // nonce is as secret as the key.
    detail::secure_zero(h);
    detail::secure_zero(nonce_hash);
    a = r = u256{};
    return signature;
}

bool verify(std::span<const std::byte, 32> public_key, std::span<const std::byte> message,
            std::span<const std::byte, 64> signature) {
    auto a = detail::vartime::decode(public_key);
    if (!a) return false;
    auto r = detail::vartime::decode(signature.first<32>());
    if (!r) return false;
    u256 s = u256::from_le_bytes(signature.last(32));
    // S + L satisfies the same equation, so without this bound a signature could be rewritten into
    // a second valid one.
    if (u256::compare_vartime(s, detail::ed25519_L()) >= 0) return false;
    u256 k = detail::reduce_wide_mod_L(sha512({signature.first(32), public_key, message}));
    // [8][S]B = [8]R + [8][k]A, as [8]([S]B + [k](−A) − R) = 0.
    a->x = detail::field25519::fe_neg(a->x);
    // t is x·y and has to change sign together with x, or the extended coordinates would
    // contradict each other.
    a->t = detail::field25519::fe_neg(a->t);
    return detail::vartime::cofactored_check(s, k, *a, *r);
}

}  // namespace ed25519

}  // namespace ze::networking::crypto
