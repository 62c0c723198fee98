#include "networking/crypto/x25519.hpp"

#include "networking/crypto/field25519.hpp"

namespace ze::networking::crypto {

namespace detail {

const bigint<256>& curve25519_p() {
    static const bigint<256> p = bigint<256>::from_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    return p;
}

}  // namespace detail

namespace {

using namespace detail::field25519;

}  // namespace

std::array<std::byte, 32> x25519(std::span<const std::byte, 32> scalar, std::span<const std::byte, 32> u) {
    std::array<std::byte, 32> k;
    std::copy(scalar.begin(), scalar.end(), k.begin());
    k[0] &= std::byte{0xf8};
    k[31] = (k[31] & std::byte{0x7f}) | std::byte{0x40};
    std::array<std::byte, 32> uc;
    std::copy(u.begin(), u.end(), uc.begin());
    uc[31] &= std::byte{0x7f};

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
