// The SHA-256 and SHA-512 compressions (FIPS 180-4 sections 6.2.2 and 6.4.2): portable
// code, for SHA-256 the processor's SHA instructions where it has them, and for SHA-384/512
// the message schedule in AVX2 or AVX-512VL registers beside rounds with BMI2.
#include <atomic>

#include "networking/crypto/cpu_features.hpp"
#include "networking/crypto/hash.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELK_SHA_X86 1
#endif

namespace ze::networking::crypto::detail {

alignas(16) const std::uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const std::uint64_t sha512_k[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

namespace {

template <class W>
inline W rotr(W x, int n) {
    return (x >> n) | (x << (8 * sizeof(W) - n));
}

template <class W>
inline W load_be(const std::byte* p) {
    W w = 0;
    for (std::size_t i = 0; i < sizeof(W); ++i) w = (w << 8) | W(p[i]);
    return w;
}

// The rotation counts of the two word sizes (FIPS 180-4 sections 4.1.2 and 4.1.3).
struct sha256_shape {
    using word = std::uint32_t;
    static constexpr int rounds = 64;
    static constexpr int sigma0[3] = {7, 18, 3}, sigma1[3] = {17, 19, 10};
    static constexpr int big_sigma0[3] = {2, 13, 22}, big_sigma1[3] = {6, 11, 25};
    static constexpr const word* k = sha256_k;
};

struct sha512_shape {
    using word = std::uint64_t;
    static constexpr int rounds = 80;
    static constexpr int sigma0[3] = {1, 8, 7}, sigma1[3] = {19, 61, 6};
    static constexpr int big_sigma0[3] = {28, 34, 39}, big_sigma1[3] = {14, 18, 41};
    static constexpr const word* k = sha512_k;
};

// The eight working variables of one block's rounds, taken from the chaining value and
// added back to it at the end.
template <class S>
struct sha2_block {
    using W = typename S::word;
    W a, b, c, d, e, f, g, h;
    W b_xor_c;

    explicit sha2_block(const W state[8]) noexcept
        : a(state[0]), b(state[1]), c(state[2]), d(state[3]), e(state[4]), f(state[5]), g(state[6]), h(state[7]),
          b_xor_c(b ^ c) {}

    // One round. Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, and this round's b ^ c is the
    // last round's a ^ b: one operation fewer a round. Unrolled, the eight variables are
    // renamed instead of moved at every round.
    inline __attribute__((always_inline)) void round(W w_plus_k) noexcept {
        const W big1 = rotr(e, S::big_sigma1[0]) ^ rotr(e, S::big_sigma1[1]) ^ rotr(e, S::big_sigma1[2]);
        const W big0 = rotr(a, S::big_sigma0[0]) ^ rotr(a, S::big_sigma0[1]) ^ rotr(a, S::big_sigma0[2]);
        const W t1 = h + big1 + (((f ^ g) & e) ^ g) + w_plus_k;
        const W a_xor_b = a ^ b;
        const W t2 = big0 + ((a_xor_b & b_xor_c) ^ b);
        b_xor_c = a_xor_b;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }

    inline __attribute__((always_inline)) void add_to(W state[8]) const noexcept {
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
};

// All rounds of one block from its message schedule w, plus the round constants k unless
// w already holds them (k null).
template <class S>
inline __attribute__((always_inline)) void sha2_rounds_from(typename S::word state[8], const typename S::word* w,
                                                           const typename S::word* k) noexcept {
    sha2_block<S> v(state);
#pragma GCC unroll 80
    for (int t = 0; t < S::rounds; ++t) v.round(k ? w[t] + k[t] : w[t]);
    v.add_to(state);
}

// The portable SHA-2 compression of either word size.
template <class S>
inline __attribute__((always_inline)) void sha2_rounds(typename S::word state[8], const std::byte* blocks,
                                                       std::size_t count) noexcept {
    using W = typename S::word;
    constexpr std::size_t block = 16 * sizeof(W);
    W w[S::rounds];
    for (; count > 0; --count, blocks += block) {
        for (int t = 0; t < 16; ++t) w[t] = load_be<W>(blocks + sizeof(W) * t);
#pragma GCC unroll 64
        for (int t = 16; t < S::rounds; ++t) {
            const W s0 = rotr(w[t - 15], S::sigma0[0]) ^ rotr(w[t - 15], S::sigma0[1]) ^ (w[t - 15] >> S::sigma0[2]);
            const W s1 = rotr(w[t - 2], S::sigma1[0]) ^ rotr(w[t - 2], S::sigma1[1]) ^ (w[t - 2] >> S::sigma1[2]);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        sha2_rounds_from<S>(state, w, S::k);
    }
}

void sha256_portable(std::uint32_t state[8], const std::byte* data, std::size_t blocks) noexcept {
    sha2_rounds<sha256_shape>(state, data, blocks);
}

#ifdef PELK_SHA_X86
// The SHA instructions work on the state as the pairs ABEF and CDGH; each sha256rnds2
// does two rounds, and msg1/msg2 extend the message schedule four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_x86(std::uint32_t state[8], const std::byte* data,
                                                            std::size_t blocks) noexcept {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef = state0;
        const __m128i cdgh = state1;
        __m128i w[4];
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
        }
#pragma GCC unroll 16
        for (int r = 0; r < 16; ++r) {
            __m128i msg = _mm_add_epi32(w[r & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(&sha256_k[4 * r])));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            if (r < 12) {
                // W[t+16..t+19] from W[t..t+15], written over W[t..t+3].
                __m128i next = _mm_sha256msg1_epu32(w[r & 3], w[(r + 1) & 3]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[(r + 3) & 3], w[(r + 2) & 3], 4));
                w[r & 3] = _mm_sha256msg2_epu32(next, w[(r + 3) & 3]);
            }
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}
#endif

void sha512_default(std::uint64_t state[8], const std::byte* blocks, std::size_t count) noexcept {
    sha2_rounds<sha512_shape>(state, blocks, count);
}

#ifdef PELK_SHA_X86
// The same code with BMI2's three-operand rotate (RORX) and ANDN, which take about a
// third off the round's instruction count.
__attribute__((target("bmi,bmi2"))) void sha512_bmi2(std::uint64_t state[8], const std::byte* blocks,
                                                    std::size_t count) noexcept {
    sha2_rounds<sha512_shape>(state, blocks, count);
}

#define PELK_SHA512_AVX2 __attribute__((target("avx2,bmi,bmi2"), always_inline)) inline

// W + K of the words 2j and 2j + 1 of both blocks, to wk[0] and wk[1].
PELK_SHA512_AVX2 void sha512_store(std::uint64_t (&wk)[2][80], int j, __m256i w) noexcept {
    const __m256i k =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&sha512_k[2 * j])));
    w = _mm256_add_epi64(w, k);
    _mm_store_si128(reinterpret_cast<__m128i*>(&wk[0][2 * j]), _mm256_castsi256_si128(w));
    _mm_store_si128(reinterpret_cast<__m128i*>(&wk[1][2 * j]), _mm256_extracti128_si256(w, 1));
}

// Words 2j and 2j + 1 from the sixteen before them (FIPS 180-4 section 6.4.2, step 1).
PELK_SHA512_AVX2 void sha512_extend(__m256i (&x)[8], std::uint64_t (&wk)[2][80], int j) noexcept {
    const __m256i w16 = x[(j - 8) & 7];
    const __m256i w15 = _mm256_alignr_epi8(x[(j - 7) & 7], w16, 8);
    const __m256i w7 = _mm256_alignr_epi8(x[(j - 3) & 7], x[(j - 4) & 7], 8);
    const __m256i w2 = x[(j - 1) & 7];
    const __m256i s0 =
        _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(w15, 1), _mm256_slli_epi64(w15, 63)),
                                          _mm256_xor_si256(_mm256_srli_epi64(w15, 8), _mm256_slli_epi64(w15, 56))),
                         _mm256_srli_epi64(w15, 7));
    const __m256i s1 =
        _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(w2, 19), _mm256_slli_epi64(w2, 45)),
                                          _mm256_xor_si256(_mm256_srli_epi64(w2, 61), _mm256_slli_epi64(w2, 3))),
                         _mm256_srli_epi64(w2, 6));
    const __m256i w = _mm256_add_epi64(_mm256_add_epi64(w16, s0), _mm256_add_epi64(w7, s1));
    x[j & 7] = w;
    sha512_store(wk, j, w);
}

// The message schedules of two blocks at once in AVX2 registers, each holding two
// consecutive words of the first block in its low half and the same two words of the
// second block in its high half, so that one vector step makes four words. W + K of both
// blocks goes to memory; the first block's rounds run between the schedule steps, the
// second block's then run from memory alone. A lone last block is paired with itself.
__attribute__((target("avx2,bmi,bmi2"), aligned(64))) void sha512_avx2(std::uint64_t state[8], const std::byte* blocks,
                                                         std::size_t count) noexcept {
    const __m256i byte_swap =
        _mm256_set_epi64x(0x08090a0b0c0d0e0f, 0x0001020304050607, 0x08090a0b0c0d0e0f, 0x0001020304050607);
    alignas(32) std::uint64_t wk[2][80];
    __m256i x[8];
    while (count > 0) {
        const std::size_t pair = count > 1 ? 2 : 1;
        const std::byte* second = blocks + 128 * (pair - 1);
        for (int j = 0; j < 8; ++j) {
            const __m256i w = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * j))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * j)), 1);
            x[j] = _mm256_shuffle_epi8(w, byte_swap);
            sha512_store(wk, j, x[j]);
        }
        sha2_block<sha512_shape> v(state);
#pragma GCC unroll 80
        for (int t = 0; t < 80; ++t) {
            if (t % 2 == 0 && t < 64) sha512_extend(x, wk, t / 2 + 8);
            v.round(wk[0][t]);
        }
        v.add_to(state);
        if (pair == 2) sha2_rounds_from<sha512_shape>(state, wk[1], nullptr);
        blocks += 128 * pair;
        count -= pair;
    }
}

#define PELK_SHA512_AVX512 __attribute__((target("avx2,bmi,bmi2,avx512f,avx512vl"), always_inline)) inline
// sha512_extend with AVX-512VL: each rotation one VPRORQ instead of two shifts, and the
// three terms of σ0 and σ1 joined by one VPTERNLOGQ (0x96: a ^ b ^ c).
PELK_SHA512_AVX512 void sha512_extend_avx512(__m256i (&x)[8], std::uint64_t (&wk)[2][80], int j) noexcept {
    const __m256i w16 = x[(j - 8) & 7];
    const __m256i w15 = _mm256_alignr_epi8(x[(j - 7) & 7], w16, 8);
    const __m256i w7 = _mm256_alignr_epi8(x[(j - 3) & 7], x[(j - 4) & 7], 8);
    const __m256i w2 = x[(j - 1) & 7];
    const __m256i s0 =
        _mm256_ternarylogic_epi64(_mm256_ror_epi64(w15, 1), _mm256_ror_epi64(w15, 8), _mm256_srli_epi64(w15, 7), 0x96);
    const __m256i s1 =
        _mm256_ternarylogic_epi64(_mm256_ror_epi64(w2, 19), _mm256_ror_epi64(w2, 61), _mm256_srli_epi64(w2, 6), 0x96);
    const __m256i w = _mm256_add_epi64(_mm256_add_epi64(w16, s0), _mm256_add_epi64(w7, s1));
    x[j & 7] = w;
    sha512_store(wk, j, w);
}

// sha512_avx2 with sha512_extend_avx512; compiled for AVX-512VL, it also has 32 vector
// registers, so the schedule is not spilled. Both engines start on a 64-byte boundary:
// where the unrolled code falls otherwise moves their speed by up to a quarter.
__attribute__((target("avx2,bmi,bmi2,avx512f,avx512vl"), aligned(64))) void sha512_avx512(std::uint64_t state[8],
                                                                             const std::byte* blocks,
                                                                             std::size_t count) noexcept {
    const __m256i byte_swap =
        _mm256_set_epi64x(0x08090a0b0c0d0e0f, 0x0001020304050607, 0x08090a0b0c0d0e0f, 0x0001020304050607);
    alignas(32) std::uint64_t wk[2][80];
    __m256i x[8];
    while (count > 0) {
        const std::size_t pair = count > 1 ? 2 : 1;
        const std::byte* second = blocks + 128 * (pair - 1);
        for (int j = 0; j < 8; ++j) {
            const __m256i w = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * j))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * j)), 1);
            x[j] = _mm256_shuffle_epi8(w, byte_swap);
            sha512_store(wk, j, x[j]);
        }
        sha2_block<sha512_shape> v(state);
#pragma GCC unroll 80
        for (int t = 0; t < 80; ++t) {
            if (t % 2 == 0 && t < 64) sha512_extend_avx512(x, wk, t / 2 + 8);
            v.round(wk[0][t]);
        }
        v.add_to(state);
        if (pair == 2) sha2_rounds_from<sha512_shape>(state, wk[1], nullptr);
        blocks += 128 * pair;
        count -= pair;
    }
}

bool have_bmi2() noexcept {
    static const bool present = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    return present;
}
#endif

}  // namespace

void sha256_compress(std::uint32_t state[8], const std::byte* blocks, std::size_t count) noexcept {
#ifdef PELK_SHA_X86
    if (sha256_current_engine() == sha256_engine::x86_sha) {
        sha256_x86(state, blocks, count);
        return;
    }
#endif
    sha256_portable(state, blocks, count);
}

void sha512_compress(std::uint64_t state[8], const std::byte* blocks, std::size_t count) noexcept {
#ifdef PELK_SHA_X86
    switch (sha512_current_engine()) {
    case sha512_engine::avx512:
        sha512_avx512(state, blocks, count);
        return;
    case sha512_engine::avx2:
        sha512_avx2(state, blocks, count);
        return;
    case sha512_engine::portable:
        break;
    }
    if (have_bmi2()) {
        sha512_bmi2(state, blocks, count);
        return;
    }
#endif
    sha512_default(state, blocks, count);
}

}  // namespace ze::networking::crypto::detail
