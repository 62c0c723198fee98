#pragma once
// A run of bytes of a text: [begin, end) offsets.
#include <cstddef>

namespace ze::core::text {

struct text_span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const text_span&) const = default;
};

}  // namespace ze::core::text
