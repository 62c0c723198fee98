/*
 * Runs a digest chosen at run time: any_hash holds a state for each of the five ids, and update
 * and finish go through dispatch to the selected one.
 */
#include "networking/crypto/hash.hpp"

namespace ze::networking::crypto {

// f is instantiated for each of the five hash types, hence the generic lambdas below.
template <class F>
void any_hash::dispatch(F&& f) {
    switch (id_) {
        case hash_id::sha1: f(sha1_); break;
        case hash_id::sha256: f(sha256_); break;
        case hash_id::sha384: f(sha384_); break;
        case hash_id::sha512: f(sha512_); break;
        case hash_id::sha512_256: f(sha512_256_); break;
        default: break;
    }
}

void any_hash::update(std::span<const std::byte> data) noexcept {
    dispatch([&](auto& h) { h.update(data); });
}

void any_hash::finish(std::span<std::byte> out) noexcept {
    dispatch([&](auto& h) { h.finish(out); });
}

std::vector<std::byte> any_hash::digest(hash_id id, std::span<const std::byte> data) {
    std::vector<std::byte> out(digest_size(id));
    any_hash h(id);
    h.update(data);
    h.finish(out);
    return out;
}

}  // namespace ze::networking::crypto
