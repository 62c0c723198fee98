#include "networking/crypto/chacha20_poly1305.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The eight-lane vectors live in always-inline helpers only, never cross a call: the ABI
// note about passing them without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ze::networking::crypto {

namespace {

inline std::uint32_t load_le32(const std::byte* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

inline void store_le32(std::byte* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}

// ---- ChaCha20 ------------------------------------------------------------------------

template <class V>
inline __attribute__((always_inline)) V rotl(V x, int n) {
    return (x << n) | (x >> (32 - n));
}

template <class V>
inline __attribute__((always_inline)) void quarter_round(V& a, V& b, V& c, V& d) {
    a += b; d ^= a; d = rotl(d, 16);
    c += d; b ^= c; b = rotl(b, 12);
    a += b; d ^= a; d = rotl(d, 8);
    c += d; b ^= c; b = rotl(b, 7);
}

template <class V>
inline __attribute__((always_inline)) void double_rounds(V x[16]) {
    for (int i = 0; i < 10; ++i) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
}

// N blocks side by side, each vector lane one block: the rounds of all N run in the same
// instructions.
template <int N>
struct lanes {
    typedef std::uint32_t vector __attribute__((vector_size(4 * N)));
};

// XORs N key-stream blocks (counters state[12] + 0 .. N-1) onto 64 * N bytes.
template <int N>
inline __attribute__((always_inline)) void xor_blocks(const std::uint32_t state[16], const std::byte* in,
                                                      std::byte* out) {
    using V = typename lanes<N>::vector;
    V x[16], initial[16] = {};
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < N; ++j) initial[i][j] = state[i];
    }
    for (int j = 0; j < N; ++j) initial[12][j] = state[12] + std::uint32_t(j);
    for (int i = 0; i < 16; ++i) x[i] = initial[i];
    double_rounds(x);
    for (int i = 0; i < 16; ++i) x[i] += initial[i];
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < 16; ++i) {
            const std::byte* src = in + 64 * j + 4 * i;
            store_le32(out + 64 * j + 4 * i, load_le32(src) ^ x[i][j]);
        }
    }
}

// Whole groups of 8 blocks; returns the bytes done.
std::size_t xor_eight_default(std::uint32_t state[16], const std::byte* in, std::byte* out, std::size_t size) {
    std::size_t done = 0;
    for (; size - done >= 512; done += 512, state[12] += 8) xor_blocks<8>(state, in + done, out + done);
    return done;
}

#if defined(__x86_64__)
#define PELK_AVX2 __attribute__((target("avx2")))
#define PELK_AVX2_INLINE PELK_AVX2 inline __attribute__((always_inline))

// Written with generic vector shifts so that the compiler can use a rotate instruction
// where the target has one (AVX-512VL).
PELK_AVX2_INLINE __m256i rotl_avx2(__m256i x, int n) {
    typedef std::uint32_t words __attribute__((vector_size(32)));
    const words w = reinterpret_cast<words>(x);
    return reinterpret_cast<__m256i>((w << n) | (w >> (32 - n)));
}

PELK_AVX2_INLINE void quarter_round_avx2(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i rot16, __m256i rot8) {
    a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);
    c = _mm256_add_epi32(c, d); b = rotl_avx2(_mm256_xor_si256(b, c), 12);
    a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);
    c = _mm256_add_epi32(c, d); b = rotl_avx2(_mm256_xor_si256(b, c), 7);
}

// Eight words (one vector each, lane j of block j) turned into eight 32-byte rows, row j
// being those words of block j, and XORed onto the blocks at byte offset `offset`.
PELK_AVX2_INLINE void transpose_xor(const __m256i* a, const std::byte* in, std::byte* out, int offset) {
    const __m256i t0 = _mm256_unpacklo_epi32(a[0], a[1]), t1 = _mm256_unpackhi_epi32(a[0], a[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(a[2], a[3]), t3 = _mm256_unpackhi_epi32(a[2], a[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(a[4], a[5]), t5 = _mm256_unpackhi_epi32(a[4], a[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(a[6], a[7]), t7 = _mm256_unpackhi_epi32(a[6], a[7]);
    const __m256i u[8] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                          _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3),
                          _mm256_unpacklo_epi64(t4, t6), _mm256_unpackhi_epi64(t4, t6),
                          _mm256_unpacklo_epi64(t5, t7), _mm256_unpackhi_epi64(t5, t7)};
    for (int j = 0; j < 4; ++j) {
        const __m256i low = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);   // block j
        const __m256i high = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);  // block j + 4
        auto* lo_in = reinterpret_cast<const __m256i*>(in + 64 * j + offset);
        auto* hi_in = reinterpret_cast<const __m256i*>(in + 64 * (j + 4) + offset);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * j + offset),
                            _mm256_xor_si256(low, _mm256_loadu_si256(lo_in)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * (j + 4) + offset),
                            _mm256_xor_si256(high, _mm256_loadu_si256(hi_in)));
    }
}

PELK_AVX2_INLINE std::size_t xor_eight_body(std::uint32_t state[16], const std::byte* in, std::byte* out, std::size_t size) {
    const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,
                                          13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
    const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3,
                                         14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
    std::size_t done = 0;
    for (; size - done >= 512; done += 512, state[12] += 8) {
        __m256i initial[16], x[16];
        for (int i = 0; i < 16; ++i) initial[i] = _mm256_set1_epi32(static_cast<int>(state[i]));
        initial[12] = _mm256_add_epi32(initial[12], _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
        for (int i = 0; i < 16; ++i) x[i] = initial[i];
        for (int r = 0; r < 10; ++r) {
            quarter_round_avx2(x[0], x[4], x[8], x[12], rot16, rot8);
            quarter_round_avx2(x[1], x[5], x[9], x[13], rot16, rot8);
            quarter_round_avx2(x[2], x[6], x[10], x[14], rot16, rot8);
            quarter_round_avx2(x[3], x[7], x[11], x[15], rot16, rot8);
            quarter_round_avx2(x[0], x[5], x[10], x[15], rot16, rot8);
            quarter_round_avx2(x[1], x[6], x[11], x[12], rot16, rot8);
            quarter_round_avx2(x[2], x[7], x[8], x[13], rot16, rot8);
            quarter_round_avx2(x[3], x[4], x[9], x[14], rot16, rot8);
        }
        for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], initial[i]);
        transpose_xor(x, in + done, out + done, 0);
        transpose_xor(x + 8, in + done, out + done, 32);
    }
    return done;
}

PELK_AVX2 std::size_t xor_eight_avx2(std::uint32_t state[16], const std::byte* in, std::byte* out, std::size_t size) {
    return xor_eight_body(state, in, out, size);
}

// The same code given AVX-512VL: 32 registers hold the whole state without spilling, and
// the shift pairs of the rotations become single rotate instructions.
__attribute__((target("avx2,avx512f,avx512vl"))) std::size_t xor_eight_avx512(std::uint32_t state[16], const std::byte* in,
                                                                              std::byte* out, std::size_t size) {
    return xor_eight_body(state, in, out, size);
}

bool have_avx512vl() {
    static const bool present = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    return present;
}

bool have_avx2() {
    static const bool present = __builtin_cpu_supports("avx2");
    return present;
}
#endif

// ---- Poly1305 ------------------------------------------------------------------------

inline std::uint64_t load_le64(const std::byte* p) { return std::uint64_t(load_le32(p)) | (std::uint64_t(load_le32(p + 4)) << 32); }

// The accumulator in three limbs of 44, 44 and 42 bits, products in 128 bits: nine
// multiplications a block instead of the 25 of 26-bit limbs. No branch or index depends on
// the key or the message.
class poly1305_state {
    using u128 = unsigned __int128;
    static constexpr std::uint64_t mask44 = (std::uint64_t{1} << 44) - 1;
    static constexpr std::uint64_t mask42 = (std::uint64_t{1} << 42) - 1;

public:
    explicit poly1305_state(std::span<const std::byte, 32> key) {
        const std::uint64_t t0 = load_le64(key.data()), t1 = load_le64(key.data() + 8);
        // r, clamped as the standard requires.
        r_[0] = t0 & 0xffc0fffffff;
        r_[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff;
        r_[2] = (t1 >> 24) & 0x00ffffffc0f;
        pad_[0] = load_le64(key.data() + 16);
        pad_[1] = load_le64(key.data() + 24);
        std::uint64_t zero[3] = {0, 0, 0};
        r2_[0] = r_[0], r2_[1] = r_[1], r2_[2] = r_[2];
        multiply_add(r2_, r_, zero, r_);  // r^2 = r * r
    }

    // Whole 16-byte blocks; hibit is 2^128 (bit 40 of the top limb) for a full block, 0
    // for the padded last one of a plain message (which carries its own 0x01).
    void blocks(const std::byte* m, std::size_t count, std::uint64_t hibit = std::uint64_t{1} << 40) {
        // Two blocks a step, h = (h + m1) r^2 + m2 r: the two products are independent, so
        // the multiplier's latency is paid once per two blocks.
        for (; count >= 2; count -= 2, m += 32) {
            std::uint64_t a[3], b[3];
            split(m, hibit, a);
            split(m + 16, hibit, b);
            a[0] += h_[0], a[1] += h_[1], a[2] += h_[2];
            multiply_add(a, r2_, b, r_);
            h_[0] = a[0], h_[1] = a[1], h_[2] = a[2];
        }
        if (count == 1) {
            std::uint64_t a[3], zero[3] = {0, 0, 0};
            split(m, hibit, a);
            a[0] += h_[0], a[1] += h_[1], a[2] += h_[2];
            multiply_add(a, r_, zero, r_);
            h_[0] = a[0], h_[1] = a[1], h_[2] = a[2];
        }
    }

    // The message's tail of fewer than 16 bytes: zero-padded as a full block (the AEAD's
    // padding), or with 0x01 after it (a plain message's last block).
    void tail(std::span<const std::byte> rest, bool aead_padding) {
        if (rest.empty()) return;
        std::byte block[16] = {};
        std::memcpy(block, rest.data(), rest.size());
        if (aead_padding) {
            blocks(block, 1);
        } else {
            block[rest.size()] = std::byte{1};
            blocks(block, 1, 0);
        }
    }

    std::array<std::byte, 16> finish() {
        std::uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2];
        // Carry fully, twice round so every limb is in range.
        for (int i = 0; i < 2; ++i) {
            std::uint64_t c = h1 >> 44;
            h1 &= mask44;
            h2 += c;
            c = h2 >> 42;
            h2 &= mask42;
            h0 += c * 5;
            c = h0 >> 44;
            h0 &= mask44;
            h1 += c;
        }
        // g = h + 5 - 2^130; keep it when it did not go below zero, chosen by masks.
        std::uint64_t g0 = h0 + 5;
        std::uint64_t c = g0 >> 44;
        g0 &= mask44;
        std::uint64_t g1 = h1 + c;
        c = g1 >> 44;
        g1 &= mask44;
        const std::uint64_t g2 = h2 + c - (std::uint64_t{1} << 42);
        const std::uint64_t keep_g = (g2 >> 63) - 1;
        const std::uint64_t keep_h = ~keep_g;
        h0 = (h0 & keep_h) | (g0 & keep_g);
        h1 = (h1 & keep_h) | (g1 & keep_g);
        h2 = (h2 & keep_h) | (g2 & keep_g);

        // h + s modulo 2^128.
        const std::uint64_t t0 = pad_[0], t1 = pad_[1];
        h0 += t0 & mask44;
        c = h0 >> 44;
        h0 &= mask44;
        h1 += (((t0 >> 44) | (t1 << 20)) & mask44) + c;
        c = h1 >> 44;
        h1 &= mask44;
        h2 += ((t1 >> 24) & mask42) + c;
        h2 &= mask42;
        const std::uint64_t low = h0 | (h1 << 44), high = (h1 >> 20) | (h2 << 24);
        std::array<std::byte, 16> tag;
        for (int i = 0; i < 8; ++i) {
            tag[i] = static_cast<std::byte>(low >> (8 * i));
            tag[8 + i] = static_cast<std::byte>(high >> (8 * i));
        }
        return tag;
    }

private:
    // A 16-byte block as limbs, with the 2^128 bit when hibit is set.
    static void split(const std::byte* m, std::uint64_t hibit, std::uint64_t out[3]) {
        const std::uint64_t t0 = load_le64(m), t1 = load_le64(m + 8);
        out[0] = t0 & mask44;
        out[1] = ((t0 >> 44) | (t1 << 20)) & mask44;
        out[2] = ((t1 >> 24) & mask42) | hibit;
    }

    // a = a * x + b * y modulo 2^130 - 5, partly reduced. 2^130 is 5 modulo p, so the
    // limbs that overflow come back multiplied by 5 (by 20 at the 44-bit offsets).
    static void multiply_add(std::uint64_t a[3], const std::uint64_t x[3], const std::uint64_t b[3],
                             const std::uint64_t y[3]) {
        const std::uint64_t x1s = x[1] * 20, x2s = x[2] * 20, y1s = y[1] * 20, y2s = y[2] * 20;
        u128 d0 = u128(a[0]) * x[0] + u128(a[1]) * x2s + u128(a[2]) * x1s;
        u128 d1 = u128(a[0]) * x[1] + u128(a[1]) * x[0] + u128(a[2]) * x2s;
        u128 d2 = u128(a[0]) * x[2] + u128(a[1]) * x[1] + u128(a[2]) * x[0];
        d0 += u128(b[0]) * y[0] + u128(b[1]) * y2s + u128(b[2]) * y1s;
        d1 += u128(b[0]) * y[1] + u128(b[1]) * y[0] + u128(b[2]) * y2s;
        d2 += u128(b[0]) * y[2] + u128(b[1]) * y[1] + u128(b[2]) * y[0];
        std::uint64_t c = std::uint64_t(d0 >> 44);
        a[0] = std::uint64_t(d0) & mask44;
        d1 += c;
        c = std::uint64_t(d1 >> 44);
        a[1] = std::uint64_t(d1) & mask44;
        d2 += c;
        c = std::uint64_t(d2 >> 42);
        a[2] = std::uint64_t(d2) & mask42;
        a[0] += c * 5;
        c = a[0] >> 44;
        a[0] &= mask44;
        a[1] += c;
    }

    std::uint64_t r_[3];
    std::uint64_t r2_[3];
    std::uint64_t pad_[2];
    std::uint64_t h_[3] = {};
};

}  // namespace

namespace detail {

void chacha_block(const std::uint32_t state[16], std::byte out[64]) noexcept {
    std::uint32_t x[16];
    std::memcpy(x, state, sizeof x);
    double_rounds(x);
    for (int i = 0; i < 16; ++i) store_le32(out + 4 * i, x[i] + state[i]);
}

}  // namespace detail

void chacha20_xor(std::span<const std::byte, 32> key, std::uint32_t counter, std::span<const std::byte, 12> nonce,
                  std::span<const std::byte> in, std::span<std::byte> out) noexcept {
    std::uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) state[4 + i] = load_le32(key.data() + 4 * i);
    state[12] = counter;
    for (int i = 0; i < 3; ++i) state[13 + i] = load_le32(nonce.data() + 4 * i);

    const std::byte* src = in.data();
    std::byte* dst = out.data();
    std::size_t size = in.size();
    std::size_t done;
#if defined(__x86_64__)
    done = have_avx512vl() ? xor_eight_avx512(state, src, dst, size)
           : have_avx2()    ? xor_eight_avx2(state, src, dst, size)
                            : xor_eight_default(state, src, dst, size);
#else
    done = xor_eight_default(state, src, dst, size);
#endif
    src += done;
    dst += done;
    size -= done;
    std::byte stream[64];
    for (; size > 0; ++state[12]) {
        detail::chacha_block(state, stream);
        const std::size_t n = size < 64 ? size : 64;
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] ^ stream[i];
        src += n;
        dst += n;
        size -= n;
    }
}

std::array<std::byte, 16> poly1305(std::span<const std::byte, 32> key, std::span<const std::byte> message) noexcept {
    poly1305_state state(key);
    state.blocks(message.data(), message.size() / 16);
    state.tail(message.subspan(message.size() / 16 * 16), false);
    return state.finish();
}

namespace aead {

std::array<std::byte, 16> poly1305_aead(std::span<const std::byte, 32> one_time_key,
                                        std::span<const std::byte> additional_data,
                                        std::span<const std::byte> ciphertext) noexcept {
    // Fed piece by piece: the same MAC as over one padded buffer, without the copy.
    poly1305_state state(one_time_key);
    for (auto part : {additional_data, ciphertext}) {
        state.blocks(part.data(), part.size() / 16);
        state.tail(part.subspan(part.size() / 16 * 16), true);
    }
    std::byte lengths[16];
    for (int i = 0; i < 8; ++i) {
        lengths[i] = static_cast<std::byte>(std::uint64_t(additional_data.size()) >> (8 * i));
        lengths[8 + i] = static_cast<std::byte>(std::uint64_t(ciphertext.size()) >> (8 * i));
    }
    state.blocks(lengths, 1);
    return state.finish();
}

}  // namespace aead

}  // namespace ze::networking::crypto
