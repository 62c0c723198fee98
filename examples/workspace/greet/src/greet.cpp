/*
 * Builds the greeting; the view becomes a string first, since + doesn't join a literal and a view
 * in C++20.
 */
#include "greet/greet.hpp"

namespace greet {

std::string greeting(std::string_view name) { return "Hello, " + std::string(name) + "!"; }

}  // namespace greet
