// Any text splits into blocks or fails with a "pem: " text; an odd first byte wraps the
// input in armour so the block paths are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "networking/crypto/pem.hpp"

using namespace ze::networking::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size > 0 && (data[0] & 1)) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/\n=-";
        for (auto& c : text) c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
        const std::size_t cut = text.size() / 2;
        text = "x-----BEGIN T-----\n" + text.substr(0, cut) + "\n-----END T-----" + text.substr(cut);
    }
    auto blocks = pem_decode_all(text);
    if (!blocks) {
        if (!std::string_view(blocks.error()).starts_with("pem: ")) std::abort();
        return 0;
    }
    for (const auto& b : *blocks) {
        if (b.der.size() * 4 > size * 3 + 3) std::abort();
    }
    return 0;
}
