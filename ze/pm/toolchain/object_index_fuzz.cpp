// The object index's parser over any bytes after its first line: it never reads out of
// bounds, and whatever it accepts it writes back to a text it reads the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ze/pm/toolchain/object_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = "pelk object index 3\n" + std::string(reinterpret_cast<const char*>(data), size);
    const ze::pm::object_index index = ze::pm::object_index::parse(text);
    const std::string written = index.text();
    if (ze::pm::object_index::parse(written).text() != written) std::abort();
    return 0;
}
