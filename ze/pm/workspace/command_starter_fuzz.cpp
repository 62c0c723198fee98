// A starter's request over any bytes: it never reads out of bounds, and whatever it
// accepts encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ze/pm/workspace/command_starter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto request = ze::pm::command_starter::request::decode(bytes);
    if (request && request->encode() != bytes) std::abort();
    return 0;
}
