#pragma once
#include <string>
#include <string_view>

namespace greet {

// "Hello, NAME!"
std::string greeting(std::string_view name);

}  // namespace greet
