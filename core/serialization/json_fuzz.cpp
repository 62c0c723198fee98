// Any byte sequence reads as a document or fails with std::invalid_argument; a finite
// document written back reads to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/serialization/json.hpp"

namespace json = ze::core::serialization::json;

namespace {
json::value read_document(std::string_view text) {
    json::detail::reader r{text, 0, 0};
    r.depth = 1;
    json::value v = r.element();
    r.depth = 0;
    r.skip_white_space();
    if (r.pos != text.size()) r.fail("trailing bytes");
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // An odd first byte maps the rest onto the characters JSON is made of.
    if (size > 0 && (data[0] & 1)) {
        static const char alphabet[] = "[]{}\",:\\ -+.eE0123456789tfnrulasbu\tx\n\v/\x01\xc3\xa9";
        for (auto& c : text) c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    }
    try {
        std::string written = json::dump(read_document(text));
        if (json::dump(read_document(written)) != written) std::abort();
    } catch (const std::invalid_argument& e) {
        if (!std::string_view(e.what()).starts_with("json: ")) std::abort();
    }
    return 0;
}
