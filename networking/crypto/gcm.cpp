/*
 * Seals and opens messages with AES-GCM and computes GHASH, over two paths. gcm_seal and gcm_open
 * expand the key, then test the processor: with AES-NI and PCLMULQDQ the work runs on a gcm_state
 * that setup fills, otherwise it goes block by block through ctr_portable and ghash_with. On both
 * paths the tag is GHASH over the additional data, the ciphertext and their lengths, XORed with
 * the encryption of J0. Sealing therefore encrypts before it hashes, while opening hashes and
 * compares before it decrypts. No state is kept from one call to the next.
 */
#include "networking/crypto/gcm.hpp"

#include <cstdint>
#include <cstring>

#include "networking/crypto/aes.hpp"
#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELK_GCM_X86 1
// The attribute lets single functions use these instructions without enabling them for the whole
// build, so a processor check has to come before any call into them.
#define PELK_GCM_TARGET __attribute__((target("aes,pclmul,ssse3,sse2")))
#define PELK_GCM_INLINE PELK_GCM_TARGET inline __attribute__((always_inline))
#endif

namespace ze::networking::crypto::detail {

namespace {

inline std::uint64_t load_be64(const std::byte* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint64_t(p[i]);
    return v;
}

inline void store_be64(std::byte* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::byte>(v >> (56 - 8 * i));
}

// The lengths count bits, big-endian: 20 bytes of additional data and 64 of ciphertext give 160
// and 512, so byte 7 is 0xa0 and bytes 14 and 15 are 0x02 0x00.
block16 length_block(std::size_t additional_data, std::size_t ciphertext) {
    block16 block;
    store_be64(block.data(), std::uint64_t(additional_data) * 8);
    store_be64(block.data() + 8, std::uint64_t(ciphertext) * 8);
    return block;
}

// J0 is the nonce followed by a 32-bit big-endian counter of 1. Its own encryption masks the tag,
// which is why the data starts at J0 + 1.
block16 initial_counter(std::span<const std::byte, 12> nonce) {
    block16 j0{};
    std::memcpy(j0.data(), nonce.data(), 12);
    j0[15] = std::byte{1};
    return j0;
}

// ---- portable ------------------------------------------------------------------------

using mul_function = void (*)(block16&, const block16&);

// GHASH one field at a time, the last block zero-padded.
void ghash_absorb(block16& y, const block16& h, mul_function mul, std::span<const std::byte> data) {
    for (std::size_t at = 0; at < data.size(); at += 16) {
        const std::size_t n = data.size() - at < 16 ? data.size() - at : 16;
        // XORing just n bytes has the same effect as zero-padding the block: 20 bytes are absorbed
        // as 16 and then 4. Empty data leaves y as it was.
        for (std::size_t i = 0; i < n; ++i) y[i] ^= data[at + i];
        mul(y, h);
    }
}

block16 ghash_with(const block16& h, mul_function mul, std::span<const std::byte> ad, std::span<const std::byte> ct) {
    // The separate calls pad each input on its own, so the ciphertext starts on a fresh block. The
    // length block then tells apart inputs that differ only in their padding.
    block16 y{};
    ghash_absorb(y, h, mul, ad);
    ghash_absorb(y, h, mul, ct);
    const block16 lengths = length_block(ad.size(), ct.size());
    ghash_absorb(y, h, mul, lengths);
    return y;
}

// Counter mode from J0 + 1, one block at a time through aes::encrypt_block.
void ctr_portable(const aes& key, block16 counter, std::span<const std::byte> in, std::span<std::byte> out) {
    std::uint32_t c = (std::uint32_t(counter[12]) << 24) | (std::uint32_t(counter[13]) << 16) |
                      (std::uint32_t(counter[14]) << 8) | std::uint32_t(counter[15]);
    block16 stream;
    for (std::size_t at = 0; at < in.size(); at += 16) {
        // The increment comes before the encryption, so the keystream starts at J0 + 1. The
        // counter wraps modulo 2^32 without a carry into the nonce bytes.
        ++c;
        for (int i = 0; i < 4; ++i) counter[12 + i] = static_cast<std::byte>(c >> (24 - 8 * i));
        key.encrypt_block(counter, stream);
        const std::size_t n = in.size() - at < 16 ? in.size() - at : 16;
        for (std::size_t i = 0; i < n; ++i) out[at + i] = in[at + i] ^ stream[i];
    }
}

// Reached only when the full vector path is unavailable; a processor with PCLMULQDQ but no AES-NI
// still gets the faster product here.
mul_function best_mul() { return clmul_present() ? &clmul_gf128_mul : &gf128_mul_portable; }

// ---- AES-NI and PCLMULQDQ ------------------------------------------------------------

#ifdef PELK_GCM_X86

PELK_GCM_INLINE __m128i reflect(__m128i x) {
    // _mm_set_epi8 takes its arguments from byte 15 down, so this reverses the 16 bytes. It is its
    // own inverse and serves both on the way in and on the way out.
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

PELK_GCM_INLINE __m128i load(const std::byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

PELK_GCM_INLINE void store(std::byte* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Accumulates the unreduced 256-bit product of a and b (byte-reflected) as lo, mid, hi.
PELK_GCM_INLINE void mul_accumulate(__m128i a, __m128i b, __m128i& lo, __m128i& mid, __m128i& hi) {
    // The selector picks the 64-bit halves: 0x00 low by low, 0x11 high by high, 0x01 and 0x10 the
    // two cross products, which overlap lo and hi by 64 bits and are kept apart until reduce.
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
    mid = _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
}

// Shifts the product left by one bit (the operands are bit-reflected) and reduces it modulo
// x^128 + x^7 + x^2 + x + 1. Linear, so a sum of products needs one reduction only.
PELK_GCM_INLINE __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
    // The low half of mid belongs to the upper half of lo, and its high half to the lower half of
    // hi.
    __m128i t3 = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    __m128i t6 = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    // SSE has no 128-bit shift by one bit, so the top bit of each 32-bit lane is saved and moved
    // one lane up. t9 carries the top bit of the low half into the high half.
    __m128i t7 = _mm_srli_epi32(t3, 31);
    __m128i t8 = _mm_srli_epi32(t6, 31);
    t3 = _mm_slli_epi32(t3, 1);
    t6 = _mm_slli_epi32(t6, 1);
    __m128i t9 = _mm_srli_si128(t7, 12);
    t8 = _mm_slli_si128(t8, 4);
    t7 = _mm_slli_si128(t7, 4);
    t3 = _mm_or_si128(t3, t7);
    t6 = _mm_or_si128(_mm_or_si128(t6, t8), t9);

    // First folding step: the left shifts by 31, 30 and 25 produce the bits that the right shifts
    // by 1, 2 and 7 below would lose at lane borders. The lowest lane goes into t3 at once; the
    // other three wait in t8.
    t7 = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(t3, 31), _mm_slli_epi32(t3, 30)), _mm_slli_epi32(t3, 25));
    t8 = _mm_srli_si128(t7, 4);
    t7 = _mm_slli_si128(t7, 12);
    t3 = _mm_xor_si128(t3, t7);
    __m128i t2 = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(t3, 1), _mm_srli_epi32(t3, 2)), _mm_srli_epi32(t3, 7));
    t2 = _mm_xor_si128(t2, t8);
    t3 = _mm_xor_si128(t3, t2);
    return _mm_xor_si128(t6, t3);
}

PELK_GCM_INLINE __m128i gf_mul(__m128i a, __m128i b) {
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    mul_accumulate(a, b, lo, mid, hi);
    return reduce(lo, mid, hi);
}

// H^1 to H^8, reflected: eight blocks share one reduction, Y' = sum of X_i * H^(9-i).
struct hash_key {
    // power[i] holds H^(i+1).
    __m128i power[8];
};

PELK_GCM_INLINE void make_hash_key(hash_key& key, __m128i h_reflected) {
    key.power[0] = h_reflected;
    for (int i = 1; i < 8; ++i) key.power[i] = gf_mul(key.power[i - 1], h_reflected);
}

PELK_GCM_INLINE __m128i ghash_eight(__m128i y, const hash_key& key, const std::byte* data) {
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    // Eight steps of y = (y ^ X) * H expand to this sum. The running y joins the first block,
    // which takes H^8 from power[7]; block j takes power[7 - j], so the last one takes H^1.
    mul_accumulate(_mm_xor_si128(y, reflect(load(data))), key.power[7], lo, mid, hi);
    for (int j = 1; j < 8; ++j) mul_accumulate(reflect(load(data + 16 * j)), key.power[7 - j], lo, mid, hi);
    return reduce(lo, mid, hi);
}

// 300 bytes go as two groups of eight blocks, two single blocks and a padded tail of 12 bytes.
// When one input is hashed over several calls, each call but the last needs a multiple of 16
// bytes, or padding would land in the middle of the input.
PELK_GCM_TARGET __m128i ghash_clmul(__m128i y, const hash_key& key, const std::byte* data, std::size_t size) {
    for (; size >= 128; size -= 128, data += 128) y = ghash_eight(y, key, data);
    for (; size >= 16; size -= 16, data += 16) y = gf_mul(_mm_xor_si128(y, reflect(load(data))), key.power[0]);
    if (size > 0) {
        alignas(16) std::byte last[16] = {};
        std::memcpy(last, data, size);
        y = gf_mul(_mm_xor_si128(y, reflect(load(last))), key.power[0]);
    }
    return y;
}

struct gcm_state {
    // Room for the largest key: AES-256 has 14 rounds and one more key for the initial XOR.
    __m128i round_keys[15];
    std::size_t rounds;
    hash_key hash;
    __m128i counter;  // J0 reflected: adding i to its lowest lane gives block J0 + i
    __m128i tag_mask;  // E(J0)
};

PELK_GCM_INLINE __m128i encrypt(const gcm_state& s, __m128i x) {
    x = _mm_xor_si128(x, s.round_keys[0]);
    for (std::size_t r = 1; r < s.rounds; ++r) x = _mm_aesenc_si128(x, s.round_keys[r]);
    return _mm_aesenclast_si128(x, s.round_keys[s.rounds]);
}

PELK_GCM_TARGET void setup(gcm_state& s, const aes& key, std::span<const std::byte, 12> nonce) {
    s.rounds = key.rounds;
    for (std::size_t r = 0; r <= key.rounds; ++r) s.round_keys[r] = load(key.rk.data() + 16 * r);
    // The round keys must be loaded by now, since encrypt reads them. The hash key H is the
    // encryption of the zero block.
    make_hash_key(s.hash, reflect(encrypt(s, _mm_setzero_si128())));
    const block16 j0 = initial_counter(nonce);
    s.counter = reflect(load(j0.data()));
    s.tag_mask = encrypt(s, load(j0.data()));
}

// Counter mode over eight blocks at a time: `first` is the index of in's first block
// (J0 + first is its counter block).
PELK_GCM_TARGET void ctr_clmul(const gcm_state& s, std::uint32_t first, const std::byte* in, std::byte* out,
                               std::size_t size) {
    constexpr int lanes = 8;
    // The addition works on 32-bit lanes, so an overflow wraps within the counter and leaves the
    // nonce lanes alone, as in ctr_portable.
    __m128i next = _mm_add_epi32(s.counter, _mm_cvtsi32_si128(static_cast<int>(first)));
    const __m128i one = _mm_cvtsi32_si128(1);
    for (; size >= 16 * lanes; size -= 16 * lanes, in += 16 * lanes, out += 16 * lanes) {
        __m128i x[lanes];
        for (int j = 0; j < lanes; ++j) {
            x[j] = _mm_xor_si128(reflect(next), s.round_keys[0]);
            next = _mm_add_epi32(next, one);
        }
        // Rounds outside and lanes inside: the eight aesenc in a row do not depend on each other,
        // so the processor can overlap them.
        for (std::size_t r = 1; r < s.rounds; ++r)
            for (int j = 0; j < lanes; ++j) x[j] = _mm_aesenc_si128(x[j], s.round_keys[r]);
        for (int j = 0; j < lanes; ++j) {
            x[j] = _mm_aesenclast_si128(x[j], s.round_keys[s.rounds]);
            store(out + 16 * j, _mm_xor_si128(x[j], load(in + 16 * j)));
        }
    }
    for (; size > 0; in += 16, out += 16) {
        const __m128i stream = encrypt(s, reflect(next));
        next = _mm_add_epi32(next, one);
        if (size >= 16) {
            store(out, _mm_xor_si128(stream, load(in)));
            size -= 16;
        } else {
            // The tail passes through a local block so that nothing is read or written past the
            // end of in and out; only size bytes are copied back.
            alignas(16) std::byte last[16] = {};
            std::memcpy(last, in, size);
            store(last, _mm_xor_si128(stream, load(last)));
            std::memcpy(out, last, size);
            size = 0;
        }
    }
}

// ad and ct are the total byte counts of the message, not those of the last chunk. The length
// block is the final GHASH input, and y returns to normal byte order before the mask is applied.
PELK_GCM_TARGET __m128i finish_tag(const gcm_state& s, __m128i y, std::size_t ad, std::size_t ct) {
    const block16 lengths = length_block(ad, ct);
    y = gf_mul(_mm_xor_si128(y, reflect(load(lengths.data()))), s.hash.power[0]);
    return _mm_xor_si128(reflect(y), s.tag_mask);
}

PELK_GCM_TARGET void seal_clmul(const aes& key, std::span<const std::byte, 12> nonce, std::span<const std::byte> ad,
                                std::span<const std::byte> in, std::span<std::byte> out, std::span<std::byte, 16> tag) {
    gcm_state s;
    setup(s, key, nonce);
    __m128i y = ghash_clmul(_mm_setzero_si128(), s.hash, ad.data(), ad.size());
    // Encrypt and hash a chunk at a time, while the ciphertext is still in the cache.
    constexpr std::size_t chunk = 512;
    std::size_t at = 0;
    // A chunk is 32 blocks, a multiple of 16 bytes, so no padding occurs between chunks. The block
    // index is 1 + at / 16: the second chunk, at 512, starts at J0 + 33.
    for (; in.size() - at >= chunk; at += chunk) {
        ctr_clmul(s, static_cast<std::uint32_t>(1 + at / 16), in.data() + at, out.data() + at, chunk);
        y = ghash_clmul(y, s.hash, out.data() + at, chunk);
    }
    // The remaining 0 to 511 bytes; with nothing left, both calls do nothing. For 1000 bytes this
    // handles 488 bytes from offset 512.
    ctr_clmul(s, static_cast<std::uint32_t>(1 + at / 16), in.data() + at, out.data() + at, in.size() - at);
    y = ghash_clmul(y, s.hash, out.data() + at, in.size() - at);
    store(tag.data(), finish_tag(s, y, ad.size(), in.size()));
}

PELK_GCM_TARGET bool open_clmul(const aes& key, std::span<const std::byte, 12> nonce, std::span<const std::byte> ad,
                                std::span<const std::byte> in, std::span<const std::byte, 16> tag,
                                std::span<std::byte> out) {
    gcm_state s;
    setup(s, key, nonce);
    __m128i y = ghash_clmul(_mm_setzero_si128(), s.hash, ad.data(), ad.size());
    // The whole ciphertext is hashed before ctr_clmul writes anything, so decrypting into the same
    // buffer does not disturb the tag.
    y = ghash_clmul(y, s.hash, in.data(), in.size());
    alignas(16) std::byte expected[16];
    store(expected, finish_tag(s, y, ad.size(), in.size()));
    if (!declassify(constant_time_equal(expected, tag))) return false;
    ctr_clmul(s, 1, in.data(), out.data(), in.size());
    return true;
}

#endif

}  // namespace

// Schoolbook product: v runs through h * x^i while z collects those v whose bit i is set in x. Bit
// 0 is the top bit of the first byte, so an x of 0x80 followed by zeros is the field's one and
// gives z = h.
void gf128_mul_portable(block16& x, const block16& h) noexcept {
    const std::uint64_t x0 = load_be64(x.data()), x1 = load_be64(x.data() + 8);
    std::uint64_t v0 = load_be64(h.data()), v1 = load_be64(h.data() + 8);
    std::uint64_t z0 = 0, z1 = 0;
    for (int i = 0; i < 128; ++i) {
        const std::uint64_t bit = (i < 64 ? x0 >> (63 - i) : x1 >> (127 - i)) & 1;
        // 0 - bit is all ones for 1 and zero for 0, which makes each round do the same work
        // whatever the bits are.
        const std::uint64_t take = 0 - bit;
        z0 ^= v0 & take;
        z1 ^= v1 & take;
        const std::uint64_t carry = 0 - (v1 & 1);
        v1 = (v1 >> 1) | (v0 << 63);
        // In this bit order a right shift multiplies by x. The bit that drops off stands for x^128
        // and comes back as x^7 + x^2 + x + 1: bits 0, 1, 2 and 7 of the first byte, 1110 0001 or
        // 0xe1.
        v0 = (v0 >> 1) ^ (0xe100000000000000ULL & carry);
    }
    store_be64(x.data(), z0);
    store_be64(x.data() + 8, z1);
}

#ifdef PELK_GCM_X86
PELK_GCM_TARGET void clmul_gf128_mul(block16& x, const block16& h) noexcept {
    store(x.data(), reflect(gf_mul(reflect(load(x.data())), reflect(load(h.data())))));
}

PELK_GCM_TARGET block16 ghash_fast(const block16& h, std::span<const std::byte> ad, std::span<const std::byte> ct) {
    hash_key key;
    // Even short inputs pay for all eight powers, which cost seven products.
    make_hash_key(key, reflect(load(h.data())));
    __m128i y = ghash_clmul(_mm_setzero_si128(), key, ad.data(), ad.size());
    y = ghash_clmul(y, key, ct.data(), ct.size());
    const block16 lengths = length_block(ad.size(), ct.size());
    y = gf_mul(_mm_xor_si128(y, reflect(load(lengths.data()))), key.power[0]);
    block16 out;
    store(out.data(), reflect(y));
    return out;
}
#else
// Keeps the name defined on other platforms, where best_mul still refers to it.
void clmul_gf128_mul(block16& x, const block16& h) noexcept { gf128_mul_portable(x, h); }
#endif

block16 ghash(const block16& h, std::span<const std::byte> ad, std::span<const std::byte> ct) noexcept {
#ifdef PELK_GCM_X86
    // GHASH alone uses no AES instruction, so PCLMULQDQ is enough here, unlike in gcm_seal and
    // gcm_open.
    if (clmul_present()) return ghash_fast(h, ad, ct);
#endif
    return ghash_with(h, &gf128_mul_portable, ad, ct);
}

void gcm_seal(std::span<const std::byte> key_bytes, std::span<const std::byte, 12> nonce,
              std::span<const std::byte> ad, std::span<const std::byte> plaintext, std::span<std::byte> ciphertext,
              std::span<std::byte, 16> tag) noexcept {
    const aes key(key_bytes);
#ifdef PELK_GCM_X86
    if (aesni_present() && clmul_present()) {
        seal_clmul(key, nonce, ad, plaintext, ciphertext, tag);
        return;
    }
#endif
    block16 h{};
    key.encrypt_block(block16{}, h);
    const block16 j0 = initial_counter(nonce);
    ctr_portable(key, j0, plaintext, ciphertext);
    block16 mask;
    key.encrypt_block(j0, mask);
    // Must follow ctr_portable, since the hash reads the ciphertext it wrote. first() limits the
    // hash to the bytes written and needs a ciphertext span at least as long as the plaintext.
    const block16 y = ghash_with(h, best_mul(), ad, ciphertext.first(plaintext.size()));
    for (int i = 0; i < 16; ++i) tag[i] = y[i] ^ mask[i];
}

bool gcm_open(std::span<const std::byte> key_bytes, std::span<const std::byte, 12> nonce,
              std::span<const std::byte> ad, std::span<const std::byte> ciphertext, std::span<const std::byte, 16> tag,
              std::span<std::byte> plaintext) noexcept {
    const aes key(key_bytes);
#ifdef PELK_GCM_X86
    if (aesni_present() && clmul_present()) return open_clmul(key, nonce, ad, ciphertext, tag, plaintext);
#endif
    block16 h{};
    key.encrypt_block(block16{}, h);
    const block16 j0 = initial_counter(nonce);
    block16 expected;
    // expected starts as the tag mask E(J0); XORing in the GHASH value below turns it into the
    // full tag.
    key.encrypt_block(j0, expected);
    const block16 y = ghash_with(h, best_mul(), ad, ciphertext);
    for (int i = 0; i < 16; ++i) expected[i] ^= y[i];
    if (!declassify(constant_time_equal(expected, tag))) return false;
    ctr_portable(key, j0, ciphertext, plaintext);
    return true;
}

}  // namespace ze::networking::crypto::detail
