/*
 * Forwards each declassified range to one process-wide atomic hook, and does nothing while that
 * hook is null, as it is at the start.
 */
#include "networking/crypto/declassify.hpp"

#include <atomic>

namespace ze::networking::crypto::detail {

namespace {
std::atomic<declassify_function> hook{nullptr};
}

void declassify(const void* data, std::size_t size) noexcept {
    if (auto f = hook.load(std::memory_order_relaxed)) f(data, size);
}

declassify_function replace_declassify(declassify_function replacement) noexcept {
    return hook.exchange(replacement);
}

}  // namespace ze::networking::crypto::detail
