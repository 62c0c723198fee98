#include "networking/crypto/tls12_prf.hpp"

#include <algorithm>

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
    std::vector<std::byte> a = hmac::mac(id, secret, s);
    while (out.size() < length) {
        hmac h(id, secret);
        h.update(a);
        h.update(s);
        const std::vector<std::byte> block = h.finish();
        const std::size_t take = std::min(length - out.size(), block.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
        a = hmac::mac(id, secret, a);
    }
    return out;
}

}  // namespace ze::networking::crypto
