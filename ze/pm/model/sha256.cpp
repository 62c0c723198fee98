#include "ze/pm/model/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "ze/pm/model/runtime_exception.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define PELK_SHA256_X86 1
#endif

namespace ze::pm {

namespace {

constexpr std::uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

alignas(16) constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

void compress_portable(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
    std::uint32_t w[64];
    for (; blocks > 0; --blocks, data += 64) {
        for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
#pragma GCC unroll 48
        for (int t = 16; t < 64; ++t) {
            std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Unrolled, the eight variables are renamed instead of moved at every round.
#pragma GCC unroll 64
        for (int t = 0; t < 64; ++t) {
            std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            std::uint32_t ch = (e & f) ^ (~e & g);
            std::uint32_t t1 = h + s1 + ch + round_constants[t] + w[t];
            std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            std::uint32_t t2 = s0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef PELK_SHA256_X86
bool cpu_has_sha() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    bool ssse3 = ecx & (1u << 9);
    bool sse41 = ecx & (1u << 19);
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    bool sha = ebx & (1u << 29);
    return ssse3 && sse41 && sha;
}

// The SHA-NI instructions work on the state as the pairs ABEF and CDGH; each
// sha256rnds2 does two rounds, and msg1/msg2 extend the message schedule four words at
// a time.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_x86_sha(std::uint32_t state[8], const unsigned char* data,
                                                                  std::size_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);             // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);       // EFGH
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
            __m128i msg = _mm_add_epi32(w[r & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(&round_constants[4 * r])));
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

    tmp = _mm_shuffle_epi32(state0, 0x1B);          // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);       // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);    // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);       // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}
#endif

detail::sha256_engine best_engine() noexcept {
#ifdef PELK_SHA256_X86
    if (cpu_has_sha()) return detail::sha256_engine::x86_sha;
#endif
    return detail::sha256_engine::portable;
}

std::atomic<detail::sha256_engine>& current_engine() noexcept {
    static std::atomic<detail::sha256_engine> engine{best_engine()};
    return engine;
}

void compress(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
#ifdef PELK_SHA256_X86
    if (current_engine().load(std::memory_order_relaxed) == detail::sha256_engine::x86_sha) {
        compress_x86_sha(state, data, blocks);
        return;
    }
#endif
    compress_portable(state, data, blocks);
}

}  // namespace

namespace detail {

bool sha256_engine_supported(sha256_engine engine) noexcept {
    if (engine == sha256_engine::portable) return true;
#ifdef PELK_SHA256_X86
    return cpu_has_sha();
#else
    return false;
#endif
}

sha256_engine sha256_use_engine(sha256_engine engine) noexcept { return current_engine().exchange(engine); }

}  // namespace detail

void sha256::reset() noexcept {
    std::memcpy(state_, initial_state, sizeof state_);
    buffered_ = 0;
    total_ = 0;
}

sha256& sha256::update(std::string_view bytes) noexcept {
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    total_ += size;
    if (buffered_ > 0) {
        std::size_t take = std::min<std::size_t>(64 - buffered_, size);
        std::memcpy(buffer_ + buffered_, data, take);
        buffered_ += take;
        data += take;
        size -= take;
        if (buffered_ < 64) return *this;
        compress(state_, buffer_, 1);
        buffered_ = 0;
    }
    // Whole blocks straight from the input, without copying.
    if (size >= 64) {
        compress(state_, data, size / 64);
        data += size / 64 * 64;
        size %= 64;
    }
    if (size > 0) std::memcpy(buffer_, data, size);
    buffered_ = size;
    return *this;
}

std::string sha256::hex() {
    std::uint64_t bits = total_ * 8;
    unsigned char tail[128] = {};
    std::size_t used = buffered_;
    std::memcpy(tail, buffer_, used);
    tail[used++] = 0x80;
    std::size_t length = used <= 56 ? 64 : 128;
    for (int i = 0; i < 8; ++i) tail[length - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    compress(state_, tail, length / 64);

    static constexpr char digits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 8; ++i) {
        for (int nibble = 0; nibble < 8; ++nibble) {
            out[8 * i + nibble] = digits[(state_[i] >> (28 - 4 * nibble)) & 0xf];
        }
    }
    reset();
    return out;
}

std::string sha256::of(std::string_view bytes) {
    sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

std::string sha256::of_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw runtime_exception("Cannot open {} to compute its SHA-256 digest: {}", path,
                                std::error_code(errno, std::generic_category()).message());
    }
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } guard{fd};

    constexpr std::size_t block = 65536;
    auto buffer = std::make_unique<char[]>(block);
    sha256 digest;
    for (;;) {
        ssize_t got = ::read(fd, buffer.get(), block);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A digest of what was read so far would pass for the digest of the file.
            throw runtime_exception("Cannot read {} to compute its SHA-256 digest: {}", path,
                                    std::error_code(errno, std::generic_category()).message());
        }
        if (got == 0) break;
        digest.update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    }
    return digest.hex();
}

}  // namespace ze::pm
