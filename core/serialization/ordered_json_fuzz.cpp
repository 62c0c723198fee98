// Any byte sequence either reads as one value or fails with a parse_error whose offset
// lies within the text; what is written reads back, and from the second round on
// (negative zero is written as -0, which reads back as the integer 0) the text is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/serialization/ordered_json.hpp"

using ze::core::serialization::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Random bytes rarely get past the first character; an odd first byte maps the rest
    // onto the characters JSON is made of, so the inner steps get exercised too.
    if (size > 0 && (data[0] & 1)) {
        static const char alphabet[] = "[]{}\",:\\ -+.eE0123456789tfnrulasbu\tx\n/\x01\xc3\xa9";
        for (auto& c : text) c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    }
    for (int indent : {-1, 2}) {
        ordered_json::parser reader(text, 0);
        try {
            ordered_json value = reader.value(0);
            if (reader.pos > text.size()) std::abort();
            std::string written = value.dump(indent);
            ordered_json::parser again(written, 0);
            std::string rewritten = again.value(0).dump(indent);
            if (again.pos != written.size()) std::abort();
            ordered_json::parser third(rewritten, 0);
            if (third.value(0).dump(indent) != rewritten) std::abort();
        } catch (const ordered_json::parse_error& e) {
            if (e.offset > text.size()) std::abort();
        }
    }
    return 0;
}
