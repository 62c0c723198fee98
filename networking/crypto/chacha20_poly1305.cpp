#include "networking/crypto/chacha20_poly1305.hpp"

#include <cstring>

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
    V x[16], initial[16];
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
__attribute__((target("avx2"))) std::size_t xor_eight_avx2(std::uint32_t state[16], const std::byte* in,
                                                           std::byte* out, std::size_t size) {
    std::size_t done = 0;
    for (; size - done >= 512; done += 512, state[12] += 8) xor_blocks<8>(state, in + done, out + done);
    return done;
}

bool have_avx2() {
    static const bool present = __builtin_cpu_supports("avx2");
    return present;
}
#endif

// ---- Poly1305 ------------------------------------------------------------------------

// The accumulator in five 26-bit limbs, products in 64 bits.
class poly1305_state {
public:
    explicit poly1305_state(std::span<const std::byte, 32> key) {
        const std::byte* k = key.data();
        r_[0] = load_le32(k) & 0x3ffffff;
        r_[1] = (load_le32(k + 3) >> 2) & 0x3ffff03;
        r_[2] = (load_le32(k + 6) >> 4) & 0x3ffc0ff;
        r_[3] = (load_le32(k + 9) >> 6) & 0x3f03fff;
        r_[4] = (load_le32(k + 12) >> 8) & 0x00fffff;
        for (int i = 0; i < 4; ++i) pad_[i] = load_le32(k + 16 + 4 * i);
    }

    // Whole 16-byte blocks; hibit is 1 << 24 for a full block, 0 for the padded last one of
    // a plain message (which carries its own 0x01).
    void blocks(const std::byte* m, std::size_t count, std::uint32_t hibit = 1u << 24) {
        const std::uint64_t r0 = r_[0], r1 = r_[1], r2 = r_[2], r3 = r_[3], r4 = r_[4];
        const std::uint64_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
        std::uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
        for (; count > 0; --count, m += 16) {
            h0 += load_le32(m) & 0x3ffffff;
            h1 += (load_le32(m + 3) >> 2) & 0x3ffffff;
            h2 += (load_le32(m + 6) >> 4) & 0x3ffffff;
            h3 += (load_le32(m + 9) >> 6) & 0x3ffffff;
            h4 += (load_le32(m + 12) >> 8) | hibit;
            const std::uint64_t d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + std::uint64_t(h4) * s1;
            std::uint64_t d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + std::uint64_t(h4) * s2;
            std::uint64_t d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + std::uint64_t(h4) * s3;
            std::uint64_t d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + std::uint64_t(h4) * s4;
            std::uint64_t d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + std::uint64_t(h4) * r0;
            std::uint32_t c = std::uint32_t(d0 >> 26);
            h0 = std::uint32_t(d0) & 0x3ffffff;
            d1 += c;
            c = std::uint32_t(d1 >> 26);
            h1 = std::uint32_t(d1) & 0x3ffffff;
            d2 += c;
            c = std::uint32_t(d2 >> 26);
            h2 = std::uint32_t(d2) & 0x3ffffff;
            d3 += c;
            c = std::uint32_t(d3 >> 26);
            h3 = std::uint32_t(d3) & 0x3ffffff;
            d4 += c;
            c = std::uint32_t(d4 >> 26);
            h4 = std::uint32_t(d4) & 0x3ffffff;
            h0 += c * 5;
            c = h0 >> 26;
            h0 &= 0x3ffffff;
            h1 += c;
        }
        h_[0] = h0, h_[1] = h1, h_[2] = h2, h_[3] = h3, h_[4] = h4;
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
        std::uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
        std::uint32_t c = h1 >> 26;
        h1 &= 0x3ffffff;
        h2 += c;
        c = h2 >> 26;
        h2 &= 0x3ffffff;
        h3 += c;
        c = h3 >> 26;
        h3 &= 0x3ffffff;
        h4 += c;
        c = h4 >> 26;
        h4 &= 0x3ffffff;
        h0 += c * 5;
        c = h0 >> 26;
        h0 &= 0x3ffffff;
        h1 += c;

        // g = h + 5 - 2^130; keep it when it did not go below zero, chosen by masks.
        std::uint32_t g0 = h0 + 5;
        c = g0 >> 26;
        g0 &= 0x3ffffff;
        std::uint32_t g1 = h1 + c;
        c = g1 >> 26;
        g1 &= 0x3ffffff;
        std::uint32_t g2 = h2 + c;
        c = g2 >> 26;
        g2 &= 0x3ffffff;
        std::uint32_t g3 = h3 + c;
        c = g3 >> 26;
        g3 &= 0x3ffffff;
        const std::uint32_t g4 = h4 + c - (1u << 26);
        const std::uint32_t keep_g = (g4 >> 31) - 1;
        const std::uint32_t keep_h = ~keep_g;
        h0 = (h0 & keep_h) | (g0 & keep_g);
        h1 = (h1 & keep_h) | (g1 & keep_g);
        h2 = (h2 & keep_h) | (g2 & keep_g);
        h3 = (h3 & keep_h) | (g3 & keep_g);
        h4 = (h4 & keep_h) | (g4 & keep_g);

        // h mod 2^128, plus s.
        const std::uint32_t w0 = h0 | (h1 << 26);
        const std::uint32_t w1 = (h1 >> 6) | (h2 << 20);
        const std::uint32_t w2 = (h2 >> 12) | (h3 << 14);
        const std::uint32_t w3 = (h3 >> 18) | (h4 << 8);
        std::array<std::byte, 16> tag;
        std::uint64_t f = std::uint64_t(w0) + pad_[0];
        store_le32(tag.data(), std::uint32_t(f));
        f = std::uint64_t(w1) + pad_[1] + (f >> 32);
        store_le32(tag.data() + 4, std::uint32_t(f));
        f = std::uint64_t(w2) + pad_[2] + (f >> 32);
        store_le32(tag.data() + 8, std::uint32_t(f));
        f = std::uint64_t(w3) + pad_[3] + (f >> 32);
        store_le32(tag.data() + 12, std::uint32_t(f));
        return tag;
    }

private:
    std::uint32_t r_[5];
    std::uint32_t pad_[4];
    std::uint32_t h_[5] = {};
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
    done = have_avx2() ? xor_eight_avx2(state, src, dst, size) : xor_eight_default(state, src, dst, size);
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
