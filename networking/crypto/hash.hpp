#pragma once
// The message digests: SHA-1, SHA-256, SHA-384, SHA-512 and SHA-512/256 (FIPS 180-4) as
// streaming states, a digest chosen at run time (any_hash), and the block compressions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace ze::networking::crypto {

enum class hash_id : std::uint8_t { sha1 = 0, sha256 = 1, sha384 = 2, sha512 = 3, sha512_256 = 4 };

// 20, 32, 48, 64 and 32 bytes; 0 for a value outside the five ids.
constexpr std::size_t digest_size(hash_id id) noexcept {
    constexpr std::size_t sizes[] = {20, 32, 48, 64, 32};
    const auto index = static_cast<std::size_t>(id);
    return index < 5 ? sizes[index] : 0;
}

// The compression block: 64 bytes for SHA-1 and SHA-256, 128 for the SHA-512 family.
constexpr std::size_t block_size(hash_id id) noexcept {
    return id == hash_id::sha384 || id == hash_id::sha512 || id == hash_id::sha512_256 ? 128 : 64;
}

namespace detail {

// Each compresses `count` consecutive blocks into the state.
void sha1_compress(std::uint32_t state[5], const std::byte* blocks, std::size_t count = 1) noexcept;
void sha256_compress(std::uint32_t state[8], const std::byte* blocks, std::size_t count = 1) noexcept;
void sha512_compress(std::uint64_t state[8], const std::byte* blocks, std::size_t count = 1) noexcept;

extern const std::uint32_t sha256_k[64];
extern const std::uint64_t sha512_k[80];

struct sha1_traits {
    using word = std::uint32_t;
    static constexpr std::size_t words = 5, block = 64, digest = 20;
    static constexpr word iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    static void compress(word* s, const std::byte* b, std::size_t n) noexcept { sha1_compress(s, b, n); }
};

struct sha256_traits {
    using word = std::uint32_t;
    static constexpr std::size_t words = 8, block = 64, digest = 32;
    static constexpr word iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    static void compress(word* s, const std::byte* b, std::size_t n) noexcept { sha256_compress(s, b, n); }
};

struct sha512_traits {
    using word = std::uint64_t;
    static constexpr std::size_t words = 8, block = 128, digest = 64;
    static constexpr word iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                   0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    static void compress(word* s, const std::byte* b, std::size_t n) noexcept { sha512_compress(s, b, n); }
};

struct sha384_traits : sha512_traits {
    static constexpr std::size_t digest = 48;
    static constexpr word iv[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                                   0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
};

struct sha512_256_traits : sha512_traits {
    static constexpr std::size_t digest = 32;
    static constexpr word iv[8] = {0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151, 0x963877195940eabd,
                                   0x96283ee2a88effe3, 0xbe5e1e2553863992, 0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2};
};

template <hash_id Id>
struct hash_traits;
template <>
struct hash_traits<hash_id::sha1> : sha1_traits {};
template <>
struct hash_traits<hash_id::sha256> : sha256_traits {};
template <>
struct hash_traits<hash_id::sha384> : sha384_traits {};
template <>
struct hash_traits<hash_id::sha512> : sha512_traits {};
template <>
struct hash_traits<hash_id::sha512_256> : sha512_256_traits {};

}  // namespace detail

// One streaming digest. finish() writes the digest and starts a new message, so an object
// can be reused.
template <hash_id Id>
class hash {
    using traits = detail::hash_traits<Id>;
    using word = typename traits::word;

public:
    static constexpr std::size_t block_bytes = traits::block;
    static constexpr std::size_t digest_bytes = traits::digest;

    hash() noexcept { reset(); }

    void update(std::span<const std::byte> data) noexcept {
        if (data.empty()) return;  // data() may be null
        const std::byte* in = data.data();
        std::size_t size = data.size();
        length_ += size;
        if (buffered_ > 0) {
            const std::size_t take = size < block_bytes - buffered_ ? size : block_bytes - buffered_;
            std::memcpy(buffer_.data() + buffered_, in, take);
            buffered_ += take;
            in += take;
            size -= take;
            if (buffered_ < block_bytes) return;
            traits::compress(state_.data(), buffer_.data(), 1);
            buffered_ = 0;
        }
        // Whole blocks straight from the caller's buffer.
        if (size >= block_bytes) {
            traits::compress(state_.data(), in, size / block_bytes);
            in += size / block_bytes * block_bytes;
            size %= block_bytes;
        }
        if (size > 0) std::memcpy(buffer_.data(), in, size);
        buffered_ = size;
    }

    // Writes the digest to the first digest_bytes of out (fewer when out is shorter, never
    // past its end) and resets the state.
    void finish(std::span<std::byte> out) noexcept {
        constexpr std::size_t length_field = block_bytes / 8;  // 8 or 16 bytes
        const std::uint64_t bits = length_ * 8;
        buffer_[buffered_++] = std::byte{0x80};
        if (buffered_ > block_bytes - length_field) {
            std::memset(buffer_.data() + buffered_, 0, block_bytes - buffered_);
            traits::compress(state_.data(), buffer_.data(), 1);
            buffered_ = 0;
        }
        std::memset(buffer_.data() + buffered_, 0, block_bytes - buffered_);
        for (std::size_t i = 0; i < 8; ++i) buffer_[block_bytes - 1 - i] = static_cast<std::byte>(bits >> (8 * i));
        traits::compress(state_.data(), buffer_.data(), 1);

        const std::size_t n = out.size() < digest_bytes ? out.size() : digest_bytes;
        for (std::size_t i = 0; i < n; ++i) {
            const word w = state_[i / sizeof(word)];
            out[i] = static_cast<std::byte>(w >> (8 * (sizeof(word) - 1 - i % sizeof(word))));
        }
        reset();
    }

    std::array<std::byte, digest_bytes> finish() noexcept {
        std::array<std::byte, digest_bytes> out;
        finish(out);
        return out;
    }

private:
    void reset() noexcept {
        std::memcpy(state_.data(), traits::iv, sizeof traits::iv);
        length_ = 0;
        buffered_ = 0;
    }

    std::array<word, traits::words> state_;
    std::uint64_t length_;  // message bytes since the last reset
    std::array<std::byte, block_bytes> buffer_;
    std::size_t buffered_;  // bytes in buffer_, below block_bytes between calls
};

// A digest chosen at run time. An id outside the five makes the object inert: it ignores
// input and writes nothing.
class any_hash {
public:
    explicit any_hash(hash_id id) noexcept : id_(id) {}

    hash_id id() const noexcept { return id_; }
    void update(std::span<const std::byte> data) noexcept;
    // As hash::finish: never writes past out, and resets the selected state.
    void finish(std::span<std::byte> out) noexcept;

    // The digest of data; empty for an id outside the five.
    static std::vector<std::byte> digest(hash_id id, std::span<const std::byte> data);

private:
    template <class F>
    void dispatch(F&& f);

    hash_id id_;
    hash<hash_id::sha1> sha1_;
    hash<hash_id::sha256> sha256_;
    hash<hash_id::sha384> sha384_;
    hash<hash_id::sha512> sha512_;
    hash<hash_id::sha512_256> sha512_256_;
};

}  // namespace ze::networking::crypto
