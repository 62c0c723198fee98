// Any text decodes or fails with one of the two texts; what decodes encodes back to a
// text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/serialization/base64.hpp"

using namespace ze::core::serialization;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // An odd first byte keeps the text to the alphabet, blanks and padding.
    if (size > 0 && (data[0] & 1)) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/ \n=";
        for (auto& c : text) c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    }
    auto decoded = base64_decode(text);
    if (!decoded) {
        const std::string& e = decoded.error();
        if (e != "base64: data after padding" && !std::string_view(e).starts_with("base64: illegal character '")) std::abort();
        return 0;
    }
    if (decoded->size() * 4 > size * 3) std::abort();
    std::string encoded = base64_encode(*decoded);
    auto again = base64_decode(encoded);
    if (!again || *again != *decoded) std::abort();
    return 0;
}
