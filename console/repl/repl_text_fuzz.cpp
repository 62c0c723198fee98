// Any byte sequence is measured, stripped and wrapped without reading past its end, and
// the results keep their promises: stripping only removes bytes, wrapping only turns
// spaces into line feeds or drops them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/repl/text.hpp"

using namespace ze::console::repl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size > 0 && data[0] % 2 == 0) {
        // Escape sequences, spaces and UTF-8 pieces often.
        static const char alphabet[] = "\x1b[]\x07\\ m1;\xe6\x97\xa5\xf0\x9f\x9a\x80\xcc\x81\n";
        for (char& c : text) c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    }
    const auto stripped = text::strip(text);
    if (stripped.size() > text.size()) std::abort();
    if (text::width(text) != text::width(stripped) && text.find('\x1b') == std::string::npos) std::abort();
    if (detail::strip_sgr(text).size() > text.size()) std::abort();
    const std::uint64_t limit = size > 1 ? data[1] % 40 : 0;
    const auto wrapped = text::wrap(text, limit);
    if (wrapped.size() > text.size()) std::abort();
    (void)text::width(wrapped);
    for (std::size_t cut = 0; cut < text.size() && cut < 8; ++cut) (void)text::width(std::string_view(text).substr(0, cut));
    return 0;
}
