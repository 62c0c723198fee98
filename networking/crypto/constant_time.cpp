#include "networking/crypto/constant_time.hpp"

#include <string.h>

namespace ze::networking::crypto {

bool constant_time_equal(std::span<const std::byte> a, std::span<const std::byte> b) noexcept {
    unsigned acc = a.size() == b.size() ? 0u : 1u;
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    // Through a volatile pointer, so the loop can't be turned into an early-exit compare.
    const volatile std::byte* pa = a.data();
    const volatile std::byte* pb = b.data();
    for (std::size_t i = 0; i < n; ++i) acc |= static_cast<unsigned>(pa[i] ^ pb[i]);
    return acc == 0;
}

namespace detail {

void secure_zero(std::span<std::byte> bytes) noexcept {
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace detail

}  // namespace ze::networking::crypto
