/*
 * Builds a greeting in a header alone; inline lets several source files include it without
 * clashing definitions.
 */
#pragma once
#include <string>
#include <string_view>

namespace greeting {

inline std::string to(std::string_view name) { return "Hello, " + std::string(name) + "!"; }

}  // namespace greeting
