// Random texts for the readers of outside text in native packaging: linker scripts and
// tool output. None may fail or read past its input, and what they give back holds.
#include <cstdint>
#include <string_view>

#include "ze/pm/packages/native_package_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using support = ze::pm::native_package_support;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& input : support::script_inputs(text))
        if (input.empty() || input.front() != '/' || (input.size() > 1 && input.ends_with(".a"))) __builtin_trap();
    for (const auto& line : support::lines(text))
        if (line.empty() || line.find('\n') != std::string::npos || line.back() == ' ') __builtin_trap();
    const std::string folded = support::one_line(std::string(text));
    if (folded.size() != text.size() || folded.find('\n') != std::string::npos) __builtin_trap();
    return 0;
}
