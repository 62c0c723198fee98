/*
 * Stretches a key into output of a requested length by chaining HMAC blocks, with the TLS 1.3 form
 * built on top. The label function packs its arguments into one info string and passes it to
 * hkdf_expand, which also decides when the result is empty.
 */
#include "networking/crypto/hkdf.hpp"

#include <algorithm>

#include "networking/crypto/hmac.hpp"

namespace ze::networking::crypto {

std::vector<std::byte> hkdf_expand(hash_id id, std::span<const std::byte> prk, std::span<const std::byte> info,
                                   std::size_t length) {
    const std::size_t hash_length = digest_size(id);
    std::vector<std::byte> out;
    if (hash_length == 0 || length > 255 * hash_length) return out;
    out.reserve(length);
    std::vector<std::byte> t;
    for (unsigned counter = 1; out.size() < length; ++counter) {
        hmac h(id, prk);
        // t is empty in the first round, so block 1 covers just info and the counter; each later
        // block also covers the one before it.
        h.update(t);
        h.update(info);
        const std::byte c = static_cast<std::byte>(counter);
        h.update(std::span(&c, 1));
        t = h.finish();
        // For 45 bytes under SHA-256 this takes 32, then 13.
        const std::size_t take = std::min(length - out.size(), hash_length);
        out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

std::vector<std::byte> hkdf_expand_label(hash_id id, std::span<const std::byte> secret, std::string_view label,
                                         std::span<const std::byte> context, std::size_t length) {
    constexpr std::string_view prefix = "tls13 ";
    std::vector<std::byte> info;
    info.reserve(4 + prefix.size() + label.size() + context.size());
    // The length goes high byte first. For "key", 16 bytes and no context, info is 00 10, 09,
    // "tls13 key", 00.
    info.push_back(static_cast<std::byte>(length >> 8));
    info.push_back(static_cast<std::byte>(length));
    info.push_back(static_cast<std::byte>(prefix.size() + label.size()));
    for (char c : prefix) info.push_back(static_cast<std::byte>(c));
    for (char c : label) info.push_back(static_cast<std::byte>(c));
    info.push_back(static_cast<std::byte>(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    return hkdf_expand(id, secret, info, length);
}

}  // namespace ze::networking::crypto
