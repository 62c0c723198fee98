#include "networking/crypto/ed25519.hpp"

#include <algorithm>

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/hash.hpp"
#include "networking/crypto/x25519.hpp"

namespace ze::networking::crypto {

namespace detail {

using num = bigint<256>;

const num& ed25519_d() {
    static const num d = num::from_hex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
    return d;
}

const num& ed25519_L() {
    static const num L = num::from_hex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
    return L;
}

const num& sqrt_exponent() {
    static const num e = num::from_hex("0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe");
    return e;
}

const num& sqrt_minus_one() {
    static const num s = num::from_hex("2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0");
    return s;
}

const ed_point& ed25519_base_point() {
    static const ed_point b = [] {
        num x = num::from_hex("216936d3cd6e53fec0a4e231fdd6dc5c692cc7609525a7b2c9562d608f25d51a");
        num y = num::from_hex("6666666666666666666666666666666666666666666666666666666666666658");
        ed_context fp(curve25519_p());
        return ed_point{x, y, num::from_u64(1), fp.mul(x, y)};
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

ed_point negate(const field& f, const ed_point& p) {
    return {f.neg(p.x), p.y, p.z, f.neg(p.t)};
}

// RFC 8032 section 5.1.4 for a = −1; d2 is 2·d.
ed_point add(const field& f, const num& d2, const ed_point& p, const ed_point& q) {
    num a = f.mul(f.sub(p.y, p.x), f.sub(q.y, q.x));
    num b = f.mul(f.add(p.y, p.x), f.add(q.y, q.x));
    num c = f.mul(f.mul(p.t, d2), q.t);
    num d = f.dbl(f.mul(p.z, q.z));
    num e = f.sub(b, a), ff = f.sub(d, c), g = f.add(d, c), h = f.add(b, a);
    return {f.mul(e, ff), f.mul(g, h), f.mul(ff, g), f.mul(e, h)};
}

ed_point dbl(const field& f, const ed_point& p) {
    num a = f.sqr(p.x);
    num b = f.sqr(p.y);
    num c = f.dbl(f.sqr(p.z));
    num h = f.add(a, b);
    num e = f.sub(h, f.sqr(f.add(p.x, p.y)));
    num g = f.sub(a, b);
    num ff = f.add(c, g);
    return {f.mul(e, ff), f.mul(g, h), f.mul(ff, g), f.mul(e, h)};
}

// Four doublings and one table addition per 4-bit window, the entry chosen by a scan
// of the whole table with masks.
ed_point mult(const field& f, const num& d2, const num& k, const ed_point& p) {
    std::array<ed_point, 16> table;
    table[0] = neutral(f);
    table[1] = p;
    for (std::size_t i = 2; i < 16; ++i) table[i] = i % 2 == 0 ? dbl(f, table[i / 2]) : add(f, d2, table[i - 1], p);
    ed_point r = table[0];
    for (std::size_t w = 64; w-- > 0;) {
        if (w < 63)
            for (int s = 0; s < 4; ++s) r = dbl(f, r);
        std::uint64_t digit = k.bit(4 * w) | k.bit(4 * w + 1) << 1 | k.bit(4 * w + 2) << 2 | k.bit(4 * w + 3) << 3;
        ed_point t = table[0];
        for (std::uint64_t e = 1; e < 16; ++e) {
            std::uint64_t mask = zero_mask(e ^ digit);
            t.x = num::select(mask, table[e].x, t.x);
            t.y = num::select(mask, table[e].y, t.y);
            t.z = num::select(mask, table[e].z, t.z);
            t.t = num::select(mask, table[e].t, t.t);
        }
        r = add(f, d2, r, t);
    }
    return r;
}

// a·P + b·Q for public a and b, by their width-5 non-adjacent forms.
ed_point joint_mult_vartime(const field& f, const num& d2, const num& a, const ed_point& p, const num& b,
                            const ed_point& q) {
    std::array<ed_point, 8> tp, tq;
    tp[0] = p;
    tq[0] = q;
    ed_point p2 = dbl(f, p), q2 = dbl(f, q);
    for (std::size_t i = 1; i < 8; ++i) {
        tp[i] = add(f, d2, tp[i - 1], p2);
        tq[i] = add(f, d2, tq[i - 1], q2);
    }
    auto da = wnaf_digits(a, 5);
    auto db = wnaf_digits(b, 5);
    ed_point r = neutral(f);
    bool started = false;
    for (std::size_t i = da.size(); i-- > 0;) {
        if (started) r = dbl(f, r);
        if (int d = da[i]; d != 0) {
            r = add(f, d2, r, d > 0 ? tp[d / 2] : negate(f, tp[-d / 2]));
            started = true;
        }
        if (int d = db[i]; d != 0) {
            r = add(f, d2, r, d > 0 ? tq[d / 2] : negate(f, tq[-d / 2]));
            started = true;
        }
    }
    return r;
}

std::optional<ed_point> decompress(const field& f, std::span<const std::byte> encoding) {
    if (encoding.size() != 32) return std::nullopt;
    const num& p = curve25519_p();
    const std::uint64_t sign = static_cast<std::uint64_t>(encoding[31]) >> 7;
    num y = num::from_le_bytes(encoding);
    y.limbs[3] &= ~(std::uint64_t{1} << 63);
    if (num::compare_vartime(y, p) >= 0) return std::nullopt;
    num ym = f.to(y);
    num y2 = f.sqr(ym);
    num u = f.sub(y2, f.ctx.one());
    num v = f.add(f.mul(f.to(ed25519_d()), y2), f.ctx.one());
    num w = f.mul(u, f.inv(v));
    num x = f.ctx.pow_vartime(w, sqrt_exponent());
    if (f.sqr(x) != w) {
        x = f.mul(x, f.to(sqrt_minus_one()));
        if (f.sqr(x) != w) return std::nullopt;
    }
    num plain_x = f.from(x);
    if (plain_x.is_zero_vartime() && sign == 1) return std::nullopt;
    if ((plain_x.limbs[0] & 1) != sign) x = f.neg(x);
    return ed_point{x, ym, f.ctx.one(), f.mul(x, ym)};
}

// y little-endian with the parity of x in bit 255; no branch, the point may be secret.
std::array<std::byte, 32> encode(const field& f, const ed_point& p) {
    num w = f.inv(p.z);
    num x = f.from(f.mul(p.x, w));
    num y = f.from(f.mul(p.y, w));
    y.limbs[3] |= (x.limbs[0] & 1) << 63;
    std::array<std::byte, 32> out;
    y.to_le_bytes(out);
    return out;
}

}  // namespace

std::optional<ed_point> ed_decompress(const ed_context& fp, std::span<const std::byte> encoding) {
    field f{fp.mont};
    auto p = decompress(f, encoding);
    if (!p) return std::nullopt;
    return from_montgomery(f, *p);
}

ed_point ed_add(const ed_context& fp, const ed_point& p, const ed_point& q) {
    field f{fp.mont};
    num d2 = f.to(ed25519_d().add_mod(ed25519_d(), curve25519_p()));
    return from_montgomery(f, add(f, d2, to_montgomery(f, p), to_montgomery(f, q)));
}

ed_point ed_double(const ed_context& fp, const ed_point& p) {
    field f{fp.mont};
    return from_montgomery(f, dbl(f, to_montgomery(f, p)));
}

ed_point ed_scalar_mult(const ed_context& fp, const num& k, const ed_point& p) {
    field f{fp.mont};
    num d2 = f.to(ed25519_d().add_mod(ed25519_d(), curve25519_p()));
    return from_montgomery(f, mult(f, d2, k, to_montgomery(f, p)));
}

num reduce_wide_mod_L(std::span<const std::byte> bytes) {
    return reduce_bit_serial(ed25519_L(), 8 * bytes.size(),
                             [&](std::size_t i) { return static_cast<std::uint64_t>(bytes[i / 8]) >> (i % 8) & 1; });
}

}  // namespace detail

namespace ed25519 {

namespace {

using detail::num;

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
    num::montgomery_ctx ctx(detail::curve25519_p());
    detail::mont_field<256> f{ctx};
    const num d2 = f.to(detail::ed25519_d().add_mod(detail::ed25519_d(), detail::curve25519_p()));
    const detail::ed_point base = detail::to_montgomery(f, detail::ed25519_base_point());

    std::array<std::byte, 64> h = sha512({seed});
    h[0] &= std::byte{0xf8};
    h[31] = (h[31] & std::byte{0x7f}) | std::byte{0x40};
    num a = num::from_le_bytes(std::span(h).first(32));
    auto public_key = detail::encode(f, detail::mult(f, d2, a, base));

    std::array<std::byte, 64> nonce_hash = sha512({std::span(h).last(32), message});
    num r = detail::reduce_wide_mod_L(nonce_hash);
    std::array<std::byte, 64> signature;
    auto encoded_r = detail::encode(f, detail::mult(f, d2, r, base));
    std::copy(encoded_r.begin(), encoded_r.end(), signature.begin());

    num k = detail::reduce_wide_mod_L(sha512({encoded_r, public_key, message}));
    num::mod_context l(detail::ed25519_L());
    num s = l.mul(k, a).add_mod(r, detail::ed25519_L());
    s.to_le_bytes(std::span(signature).last(32));

    detail::secure_zero(h);
    detail::secure_zero(nonce_hash);
    a = r = num{};
    return signature;
}

bool verify(std::span<const std::byte, 32> public_key, std::span<const std::byte> message,
            std::span<const std::byte, 64> signature) {
    num::montgomery_ctx ctx(detail::curve25519_p());
    detail::mont_field<256> f{ctx};
    auto a = detail::decompress(f, public_key);
    if (!a) return false;
    auto r = detail::decompress(f, signature.first(32));
    if (!r) return false;
    num s = num::from_le_bytes(signature.last(32));
    if (num::compare_vartime(s, detail::ed25519_L()) >= 0) return false;
    num k = detail::reduce_wide_mod_L(sha512({signature.first(32), public_key, message}));

    // [8]([S]B − [k]A − R) is the neutral element exactly when [8][S]B = [8]R + [8][k]A.
    const num d2 = f.to(detail::ed25519_d().add_mod(detail::ed25519_d(), detail::curve25519_p()));
    const detail::ed_point base = detail::to_montgomery(f, detail::ed25519_base_point());
    detail::ed_point p = detail::joint_mult_vartime(f, d2, s, base, k, detail::negate(f, *a));
    p = detail::add(f, d2, p, detail::negate(f, *r));
    for (int i = 0; i < 3; ++i) p = detail::dbl(f, p);
    return p.x.is_zero_vartime() && p.y == p.z;
}

}  // namespace ed25519

}  // namespace ze::networking::crypto
