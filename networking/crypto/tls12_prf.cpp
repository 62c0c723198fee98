/*
 * Stretches a secret into a requested number of bytes by chaining HMACs keyed with it. The label
 * and seed are joined once into s, whose HMAC starts the chain value a. Each output block is the
 * HMAC of a followed by s, and a is then replaced by its own HMAC.
 */
#include "networking/crypto/tls12_prf.hpp"

#include <algorithm>
#include <initializer_list>

#include "networking/crypto/hmac.hpp"

namespace ze::networking::crypto {

std::vector<std::byte> tls12_prf(hash_id id, std::span<const std::byte> secret, std::string_view label,
                                 std::span<const std::byte> seed, std::size_t length) {
    std::vector<std::byte> out;
    if (digest_size(id) == 0) return out;
    std::vector<std::byte> s;
    s.reserve(label.size() + seed.size());
    for (char c : label) s.push_back(static_cast<std::byte>(c));
    s.insert(s.end(), seed.begin(), seed.end());

    out.reserve(length);
    // Every HMAC of the expansion uses the same key: its padded blocks are absorbed once
    // and the keyed state copied for each.
    const hmac keyed(id, secret);
    auto mac = [&keyed](std::initializer_list<std::span<const std::byte>> parts) {
        hmac h = keyed;
        for (auto part : parts) h.update(part);
        return h.finish();
    };
    std::vector<std::byte> a = mac({s});
    while (out.size() < length) {
        const std::vector<std::byte> block = mac({a, s});
        // The last block is cut to fit: with 32-byte digests and a length of 48, the takes are 32
        // and 16.
        const std::size_t take = std::min(length - out.size(), block.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
        a = mac({a});
    }
    return out;
}

}  // namespace ze::networking::crypto
