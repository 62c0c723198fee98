/*
 * Expands AES keys and runs the cipher on single blocks and CBC data, through AES-NI when
 * detail::aesni_present says so and otherwise through byte-wise field arithmetic. The constructor
 * fills w and serialises it into rk; both paths read their round keys from rk, so a key expanded
 * either way serves either path. encrypt_block and aes_cbc_decrypt handle an unusable key (rounds
 * 0) before choosing a path, and the block routines rely on that.
 */
#include "networking/crypto/aes.hpp"

#include <cstring>

#include "networking/crypto/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELK_AES_X86 1
#endif

namespace ze::networking::crypto {

namespace {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, by masks: the time does not
// depend on the operands.
inline std::uint8_t xtime(std::uint8_t a) {
    return static_cast<std::uint8_t>((a << 1) ^ (0x1b & -(a >> 7)));
}

// Adds a * x^i into p for each set bit i of b, always in eight turns. For a = 3, b = 2, bit 0 adds
// nothing, a doubles to 6 and bit 1 adds it, giving 6.
inline std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        p ^= static_cast<std::uint8_t>(a & -(b & 1));
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

// b^254, the inverse of b (0 for 0): b^2 * b^4 * ... * b^128.
inline std::uint8_t gf_inverse(std::uint8_t b) {
    // Starts at b^2 and squares six more times to reach b^128; the exponents add up to 254. As
    // b^255 is 1 for nonzero b, the product inverts b.
    std::uint8_t square = gf_mul(b, b);
    std::uint8_t result = square;
    for (int i = 2; i < 8; ++i) {
        square = gf_mul(square, square);
        result = gf_mul(result, square);
    }
    return result;
}

inline std::uint8_t rotl8(std::uint8_t x, int n) { return static_cast<std::uint8_t>((x << n) | (x >> (8 - n))); }

// The inverse, then an affine map. For 0x01 the inverse is 0x01, the XOR with its four rotations
// gives 0x1f, and 0x63 turns that into 0x7c.
inline std::uint8_t sbox(std::uint8_t b) {
    const std::uint8_t x = gf_inverse(b);
    return x ^ rotl8(x, 1) ^ rotl8(x, 2) ^ rotl8(x, 3) ^ rotl8(x, 4) ^ 0x63;
}

// Undoes sbox backwards, affine map first: 0x63 gives 0xc6 ^ 0x1b ^ 0xd8 ^ 0x05 = 0, whose inverse
// counts as 0.
inline std::uint8_t inv_sbox(std::uint8_t b) { return gf_inverse(rotl8(b, 1) ^ rotl8(b, 3) ^ rotl8(b, 6) ^ 0x05); }

using state_t = std::uint8_t[16];  // column-major: byte r + 4c is row r of column c

void sub_bytes(state_t s) {
    for (int i = 0; i < 16; ++i) s[i] = sbox(s[i]);
}

void inv_sub_bytes(state_t s) {
    for (int i = 0; i < 16; ++i) s[i] = inv_sbox(s[i]);
}

// Rotates row r left by r columns: in row 1, byte 5 moves to 1 and byte 1 wraps round to 13.
// Building the result in t keeps source bytes from being overwritten before they are read.
void shift_rows(state_t s) {
    std::uint8_t t[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) t[r + 4 * c] = s[r + 4 * ((c + r) % 4)];
    std::memcpy(s, t, 16);
}

void inv_shift_rows(state_t s) {
    std::uint8_t t[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) t[r + 4 * ((c + r) % 4)] = s[r + 4 * c];
    std::memcpy(s, t, 16);
}

void mix_columns(state_t s) {
    for (int c = 0; c < 4; ++c) {
        std::uint8_t* col = s + 4 * c;
        const std::uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        const std::uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        // a0 ^ all leaves a1 ^ a2 ^ a3, and the xtime term adds 2*a0 ^ 2*a1, so the sum is 2*a0 ^
        // 3*a1 ^ a2 ^ a3 for one doubling. The column db 13 53 45 gives 05 ^ 8b = 8e here.
        col[0] = a0 ^ all ^ xtime(a0 ^ a1);
        col[1] = a1 ^ all ^ xtime(a1 ^ a2);
        col[2] = a2 ^ all ^ xtime(a2 ^ a3);
        col[3] = a3 ^ all ^ xtime(a3 ^ a0);
    }
}

void inv_mix_columns_bytes(std::uint8_t* s) {
    for (int c = 0; c < 4; ++c) {
        std::uint8_t* col = s + 4 * c;
        const std::uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = gf_mul(a0, 14) ^ gf_mul(a1, 11) ^ gf_mul(a2, 13) ^ gf_mul(a3, 9);
        col[1] = gf_mul(a0, 9) ^ gf_mul(a1, 14) ^ gf_mul(a2, 11) ^ gf_mul(a3, 13);
        col[2] = gf_mul(a0, 13) ^ gf_mul(a1, 9) ^ gf_mul(a2, 14) ^ gf_mul(a3, 11);
        col[3] = gf_mul(a0, 11) ^ gf_mul(a1, 13) ^ gf_mul(a2, 9) ^ gf_mul(a3, 14);
    }
}

// Does not check round: add_round_key tests it first, and the portable ciphers stay within
// key.rounds by their loop bounds.
void add_key(state_t s, const aes& key, std::size_t round) {
    const auto* k = reinterpret_cast<const std::uint8_t*>(key.rk.data()) + 16 * round;
    for (int i = 0; i < 16; ++i) s[i] ^= k[i];
}

#ifdef PELK_AES_X86
// SubWord through AESKEYGENASSIST, whose lowest word is SubWord of the second one: the
// key schedule then costs nanoseconds, not the computed S-box's microseconds.
__attribute__((target("aes,sse2"))) std::uint32_t sub_word_aesni(std::uint32_t word) {
    const __m128i v = _mm_set_epi32(0, 0, static_cast<int>(word), 0);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(v, 0)));
}

__attribute__((target("aes,sse2"))) void aesni_cbc_decrypt(const aes& key, const std::byte* iv, const std::byte* in,
                                                          std::byte* out, std::size_t blocks) {
    // The equivalent inverse cipher: the round keys in reverse order, the inner ones
    // passed through InvMixColumns (AESIMC).
    const std::size_t rounds = key.rounds;
    __m128i dk[15];
    const auto* rk = reinterpret_cast<const __m128i*>(key.rk.data());
    dk[0] = _mm_loadu_si128(rk + rounds);
    // AESDEC applies InvMixColumns before it XORs the key, so the inner keys need the same
    // transform. The two outer keys stay as they are, since no InvMixColumns comes between them
    // and the state they are XORed with.
    for (std::size_t i = 1; i < rounds; ++i) dk[i] = _mm_aesimc_si128(_mm_loadu_si128(rk + rounds - i));
    dk[rounds] = _mm_loadu_si128(rk);

    __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    auto* src = reinterpret_cast<const __m128i*>(in);
    auto* dst = reinterpret_cast<__m128i*>(out);
    constexpr std::size_t lanes = 8;  // blocks in flight, hiding AESDEC's latency
    // Decrypting a CBC block needs only its own ciphertext and the one before, so eight can run
    // side by side. All eight are loaded into c before the first store, which keeps the chaining
    // values intact when dst is src. Seventeen blocks take two turns here and one in the loop
    // below.
    for (; blocks >= lanes; blocks -= lanes, src += lanes, dst += lanes) {
        __m128i c[lanes], x[lanes];
        for (std::size_t j = 0; j < lanes; ++j) {
            c[j] = _mm_loadu_si128(src + j);
            x[j] = _mm_xor_si128(c[j], dk[0]);
        }
        for (std::size_t r = 1; r < rounds; ++r)
            for (std::size_t j = 0; j < lanes; ++j) x[j] = _mm_aesdec_si128(x[j], dk[r]);
        for (std::size_t j = 0; j < lanes; ++j) x[j] = _mm_aesdeclast_si128(x[j], dk[rounds]);
        _mm_storeu_si128(dst, _mm_xor_si128(x[0], previous));
        for (std::size_t j = 1; j < lanes; ++j) _mm_storeu_si128(dst + j, _mm_xor_si128(x[j], c[j - 1]));
        previous = c[lanes - 1];
    }
    for (; blocks > 0; --blocks, ++src, ++dst) {
        const __m128i c = _mm_loadu_si128(src);
        __m128i x = _mm_xor_si128(c, dk[0]);
        for (std::size_t r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, dk[r]);
        x = _mm_aesdeclast_si128(x, dk[rounds]);
        _mm_storeu_si128(dst, _mm_xor_si128(x, previous));
        previous = c;
    }
}
#endif

}  // namespace

std::uint32_t aes::sub_word(std::uint32_t word) noexcept {
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) out |= std::uint32_t(sbox(static_cast<std::uint8_t>(word >> shift))) << shift;
    return out;
}

void aes::inv_mix_columns(std::span<std::byte, 16> state) noexcept {
    inv_mix_columns_bytes(reinterpret_cast<std::uint8_t*>(state.data()));
}

aes::aes(std::span<const std::byte> key) noexcept {
    // Returning here keeps the members' zero defaults, and rounds == 0 is what the other methods
    // test for.
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return;
    nk = key.size() / 4;
    rounds = nk + 6;
    std::uint32_t (*sub)(std::uint32_t) = &aes::sub_word;
#ifdef PELK_AES_X86
    if (detail::aesni_present()) sub = &sub_word_aesni;
#endif
    for (std::size_t i = 0; i < nk; ++i) {
        w[i] = (std::uint32_t(key[4 * i]) << 24) | (std::uint32_t(key[4 * i + 1]) << 16) |
               (std::uint32_t(key[4 * i + 2]) << 8) | std::uint32_t(key[4 * i + 3]);
    }
    std::uint32_t rcon = 0x01;
    // Makes 44, 52 or 60 words for 10, 12 or 14 rounds; the last case fills w exactly.
    for (std::size_t i = nk; i < 4 * (rounds + 1); ++i) {
        std::uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // Rotates the word left by one byte before substituting: 0x0c0d0e0f becomes
            // 0x0d0e0f0c. The round constant goes into the top byte and doubles in the field, so
            // 0x80 is followed by 0x1b.
            t = sub((t << 8) | (t >> 24)) ^ (rcon << 24);
            rcon = xtime(static_cast<std::uint8_t>(rcon));
        } else if (nk == 8 && i % nk == 4) {
            // Only 32-byte keys substitute the word halfway through each group of eight, without
            // rotation or round constant.
            t = sub(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    for (std::size_t i = 0; i < 4 * (rounds + 1); ++i) {
        // Writes the most significant byte first whatever the host's byte order, so rk matches the
        // state layout and can be loaded straight into a register.
        for (int b = 0; b < 4; ++b) rk[4 * i + b] = static_cast<std::byte>(w[i] >> (24 - 8 * b));
    }
}

void aes::add_round_key(std::span<std::byte, 16> state, std::size_t round) const noexcept {
    if (round > rounds) return;
    add_key(reinterpret_cast<std::uint8_t*>(state.data()), *this, round);
}

void aes::encrypt_block(std::span<const std::byte, 16> in, std::span<std::byte, 16> out) const noexcept {
    if (rounds == 0) {
        std::memset(out.data(), 0, 16);
        return;
    }
#ifdef PELK_AES_X86
    if (detail::aesni_present()) {
        detail::aesni_encrypt_block(rk.data(), rounds, in.data(), out.data());
        return;
    }
#endif
    detail::aes_encrypt_portable(*this, in.data(), out.data());
}

namespace detail {

#ifdef PELK_AES_X86
__attribute__((target("aes,sse2"))) void aesni_encrypt_block(const std::byte* rk, std::size_t rounds, const std::byte* in,
                                                            std::byte* out) noexcept {
    const auto* keys = reinterpret_cast<const __m128i*>(rk);
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_loadu_si128(keys));
    for (std::size_t r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, _mm_loadu_si128(keys + r));
    x = _mm_aesenclast_si128(x, _mm_loadu_si128(keys + rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}
#else
void aesni_encrypt_block(const std::byte*, std::size_t, const std::byte*, std::byte* out) noexcept {
    std::memset(out, 0, 16);
}
#endif

void aes_encrypt_portable(const aes& key, const std::byte* in, std::byte* out) noexcept {
    state_t s;
    std::memcpy(s, in, 16);
    add_key(s, key, 0);
    for (std::size_t round = 1; round < key.rounds; ++round) {
        sub_bytes(s);
        shift_rows(s);
        mix_columns(s);
        add_key(s, key, round);
    }
    // The last round has no mix_columns, so it stands outside the loop.
    sub_bytes(s);
    shift_rows(s);
    add_key(s, key, key.rounds);
    std::memcpy(out, s, 16);
}

void aes_decrypt_portable(const aes& key, const std::byte* in, std::byte* out) noexcept {
    state_t s;
    std::memcpy(s, in, 16);
    add_key(s, key, key.rounds);
    // Needs a nonzero key.rounds, because the unsigned countdown starts one below it. The key is
    // added before the inverse column mix, mirroring encryption, so the round keys serve
    // unchanged.
    for (std::size_t round = key.rounds - 1; round >= 1; --round) {
        inv_shift_rows(s);
        inv_sub_bytes(s);
        add_key(s, key, round);
        inv_mix_columns_bytes(s);
    }
    inv_shift_rows(s);
    inv_sub_bytes(s);
    add_key(s, key, 0);
    std::memcpy(out, s, 16);
}

}  // namespace detail

void aes_cbc_decrypt(const aes& key, std::span<const std::byte, 16> iv, std::span<const std::byte> in,
                     std::span<std::byte> out) noexcept {
    // With 40 bytes in and 33 out this is 2 blocks; output past byte 32 is left alone.
    const std::size_t blocks = (in.size() < out.size() ? in.size() : out.size()) / 16;
    if (blocks == 0) return;
    if (key.rounds == 0) {
        std::memset(out.data(), 0, 16 * blocks);
        return;
    }
#ifdef PELK_AES_X86
    if (detail::aesni_present()) {
        aesni_cbc_decrypt(key, iv.data(), in.data(), out.data(), blocks);
        return;
    }
#endif
    std::byte previous[16], current[16], plain[16];
    std::memcpy(previous, iv.data(), 16);
    for (std::size_t b = 0; b < blocks; ++b) {
        // Kept before the output overwrites it when decrypting in place.
        std::memcpy(current, in.data() + 16 * b, 16);
        detail::aes_decrypt_portable(key, current, plain);
        for (int i = 0; i < 16; ++i) out[16 * b + i] = plain[i] ^ previous[i];
        std::memcpy(previous, current, 16);
    }
}

}  // namespace ze::networking::crypto
