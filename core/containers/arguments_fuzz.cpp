// Any byte sequence either splits into words or fails with one of the two errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/containers/arguments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    try {
        auto words = ze::core::containers::arguments::read(in);
        std::size_t total = 0;
        for (const auto& w : words) total += w.size();
        // Quotes, escapes and blanks are only ever removed, never added.
        if (total > size) std::abort();
    } catch (const std::runtime_error& e) {
        std::string message = e.what();
        if (message != "unterminated CLI quote" && message != "incomplete CLI escape") std::abort();
    }
    return 0;
}
