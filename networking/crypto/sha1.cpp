// SHA-1 compression (FIPS 180-4 section 6.1.2).
#include "networking/crypto/hash.hpp"

namespace ze::networking::crypto::detail {

namespace {

// n must be from 1 to 31, since a shift by 32 is undefined; the calls here pass 1, 5 and 30.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t load_be32(const std::byte* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

}  // namespace

// Reads 64 * count bytes and updates state in place, so consecutive blocks may be split over
// several calls; a count of zero leaves state as it was.
void sha1_compress(std::uint32_t state[5], const std::byte* blocks, std::size_t count) noexcept {
    std::uint32_t w[80];
    for (; count > 0; --count, blocks += 64) {
        for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
        for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
#pragma GCC unroll 80
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            // The sum wraps modulo 2^32 and needs the old a to e, so it comes first; the moves
            // then run from e down to a, copying each value before it is overwritten.
            const std::uint32_t temp = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = temp;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

}  // namespace ze::networking::crypto::detail
