// Any bytes, split into reads anywhere, decode into keys that a line editor takes without
// a crash or an overflow, and what waits for more input stays short: an endless control
// sequence never makes the buffer grow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console/repl/key.hpp"
#include "console/repl/line_editor.hpp"

using namespace ze::console::repl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size > 0 && data[0] % 2 == 0) {
        // Escape sequences, digits, separators and UTF-8 pieces often.
        static const char alphabet[] = "\x1b\x1b[[O;;19~ABZDq\r\n\x7f\x17\xe6\x97\xa5\xf0\x9f\x80\xc3";
        for (char& c : bytes) c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    }
    key_decoder decoder;
    line_editor editor;
    std::vector<key> keys;
    std::size_t at = 0;
    std::size_t read_size = size > 1 ? 1 + data[1] % 16 : 1;
    while (at < bytes.size()) {
        decoder.read(std::string_view(bytes).substr(at, read_size), keys);
        at += read_size;
        if (decoder.buffer.size() > key_decoder::max_sequence + 4) std::abort();
        for (const auto& k : keys) {
            editor.handle(k);
            if (editor.cursor > editor.text.size()) std::abort();
        }
        keys.clear();
    }
    return 0;
}
