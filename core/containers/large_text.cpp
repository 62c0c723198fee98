#include "core/containers/large_text.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace ze::core::containers {

void reserve_large(std::string& text, std::size_t size) {
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    const bool fresh = text.capacity() < size;
    text.reserve(size);
    // Worth it only for a new buffer of a few huge pages; a failure leaves the small pages.
    if (!fresh || size < 4 * huge_page) return;
    const auto start = reinterpret_cast<std::uintptr_t>(text.data()) + text.size();
    const std::uintptr_t begin = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(text.data()) + size) & ~(huge_page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace ze::core::containers
