#include "networking/crypto/x25519.hpp"

namespace ze::networking::crypto {

namespace detail {

const bigint<256>& curve25519_p() {
    static const bigint<256> p = bigint<256>::from_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    return p;
}

}  // namespace detail

std::array<std::byte, 32> x25519(std::span<const std::byte, 32> scalar, std::span<const std::byte, 32> u) {
    using num = bigint<256>;
    std::array<std::byte, 32> k;
    std::copy(scalar.begin(), scalar.end(), k.begin());
    k[0] &= std::byte{0xf8};
    k[31] = (k[31] & std::byte{0x7f}) | std::byte{0x40};
    std::array<std::byte, 32> uc;
    std::copy(u.begin(), u.end(), uc.begin());
    uc[31] &= std::byte{0x7f};

    const num& p = detail::curve25519_p();
    num::montgomery_ctx ctx(p);
    detail::mont_field<256> f{ctx};
    const num n = num::from_le_bytes(k);
    const num x1 = f.to(detail::reduce_once(num::from_le_bytes(uc), p));
    const num a24 = f.to(num::from_u64(121665));

    num x2 = ctx.one(), z2, x3 = x1, z3 = ctx.one();
    std::uint64_t swap = 0;
    for (std::size_t t = 255; t-- > 0;) {
        const std::uint64_t bit = n.bit(t);
        swap ^= bit;
        num::swap_if(detail::mask_from_bit(swap), x2, x3);
        num::swap_if(detail::mask_from_bit(swap), z2, z3);
        swap = bit;
        num a = f.add(x2, z2), aa = f.sqr(a);
        num b = f.sub(x2, z2), bb = f.sqr(b);
        num e = f.sub(aa, bb);
        num c = f.add(x3, z3), d = f.sub(x3, z3);
        num da = f.mul(d, a), cb = f.mul(c, b);
        x3 = f.sqr(f.add(da, cb));
        z3 = f.mul(x1, f.sqr(f.sub(da, cb)));
        x2 = f.mul(aa, bb);
        z2 = f.mul(e, f.add(aa, f.mul(a24, e)));
    }
    num::swap_if(detail::mask_from_bit(swap), x2, x3);
    num::swap_if(detail::mask_from_bit(swap), z2, z3);

    std::array<std::byte, 32> out;
    f.from(f.mul(x2, f.inv(z2))).to_le_bytes(out);
    return out;
}

}  // namespace ze::networking::crypto
