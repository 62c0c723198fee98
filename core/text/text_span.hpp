#pragma once
// A run of bytes of a text: [begin, end) offsets.
#include <cstddef>

namespace ze::core::text {

struct text_span {
    std::size_t begin = 0;
    std::size_t end = 0;
    // The run is lines from outside, each made printable already (a tool's output): its
    // line feeds are its own lines, not bytes to show.
    bool lines = false;
    bool operator==(const text_span&) const = default;
};

}  // namespace ze::core::text
