/*
 * Computes HMAC with two running digests, both primed with the padded key in the constructor, so
 * the key itself can be wiped there. Message data goes to the inner digest, and finish feeds that
 * result to the outer one.
 */
#include "networking/crypto/hmac.hpp"

#include <array>

#include "networking/crypto/constant_time.hpp"

namespace ze::networking::crypto {

hmac::hmac(hash_id id, std::span<const std::byte> key) noexcept : id_(id), inner_(id), outer_(id) {
    const std::size_t block = block_size(id);
    // Zero-filled, so a short key or a hashed one is already padded to the block size.
    std::array<std::byte, 128> k{};
    if (key.size() > block) {
        any_hash digest(id);
        digest.update(key);
        digest.finish(k);
    } else {
        std::copy(key.begin(), key.end(), k.begin());
    }
    std::array<std::byte, 128> pad;
    for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ std::byte{0x36};
    inner_.update(std::span(pad).first(block));
    for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ std::byte{0x5c};
    outer_.update(std::span(pad).first(block));
    detail::secure_zero(k);
    detail::secure_zero(pad);
}

std::vector<std::byte> hmac::finish() {
    std::array<std::byte, 64> inner_digest;
    const std::size_t size = digest_size(id_);
    inner_.finish(inner_digest);
    // Only digest_size bytes count; the buffer is sized for the longest digest, 64 bytes.
    outer_.update(std::span(inner_digest).first(size));
    std::vector<std::byte> out(size);
    outer_.finish(out);
    return out;
}

std::vector<std::byte> hmac::mac(hash_id id, std::span<const std::byte> key, std::span<const std::byte> data) {
    hmac h(id, key);
    h.update(data);
    return h.finish();
}

}  // namespace ze::networking::crypto
