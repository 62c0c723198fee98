#pragma once
#include <cstddef>
#include <string_view>

namespace wordcount {

// The number of runs of non-blank characters in the text.
std::size_t words(std::string_view text);

}  // namespace wordcount
