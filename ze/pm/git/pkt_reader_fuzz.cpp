// Random bytes, fed in random pieces, either fail with the reader's message or give
// packets whose payloads lie within what was fed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ze/pm/git/pkt_reader.hpp"
#include "ze/pm/model/runtime_exception.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t piece = 1 + data[0] % 16;
    std::size_t total = 0;
    ze::pm::web::pkt_reader reader([&](std::int32_t kind, std::string_view payload) {
        if (kind < -1 || kind > 3 || (kind >= 0 && !payload.empty())) __builtin_trap();
        total += payload.size();
    });
    try {
        for (std::size_t at = 0; at < bytes.size(); at += piece) reader.feed(bytes.substr(at, piece));
    } catch (const ze::pm::runtime_exception&) {
        return 0;
    }
    if (total > bytes.size() || reader.buffer.size() > bytes.size()) __builtin_trap();
    return 0;
}
