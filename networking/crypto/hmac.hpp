#pragma once
// HMAC (RFC 2104) over any of the five digests. One object computes one MAC.
#include <cstddef>
#include <span>
#include <vector>

#include "networking/crypto/hash.hpp"

namespace ze::networking::crypto {

class hmac {
public:
    // Keys longer than the digest's block are hashed first; the key is not kept.
    hmac(hash_id id, std::span<const std::byte> key) noexcept;

    void update(std::span<const std::byte> data) noexcept { inner_.update(data); }
    // The MAC, digest_size(id) bytes; the object is unkeyed afterwards.
    std::vector<std::byte> finish();

    static std::vector<std::byte> mac(hash_id id, std::span<const std::byte> key, std::span<const std::byte> data);

private:
    hash_id id_;
    any_hash inner_;
    any_hash outer_;
};

}  // namespace ze::networking::crypto
