#pragma once
// Git's pkt-line framing: a four-digit hexadecimal length (counting itself) and the
// payload, or one of the lengths 0000 to 0003 that carry no payload. The reader cuts a
// stream arriving in arbitrary pieces into packets without copying them.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ze::pm::web {

class pkt_reader {
public:
    // Kinds handed to the handler: the length value for the control packets.
    static constexpr std::int32_t flush = 0;
    static constexpr std::int32_t delimiter = 1;
    static constexpr std::int32_t response_end = 2;
    static constexpr std::int32_t data = -1;
    // The largest payload a packet can carry (the length field counts itself).
    static constexpr std::size_t max_payload = 0xffff - 4;

    using handler_type = std::function<void(std::int32_t kind, std::string_view payload)>;

    explicit pkt_reader(handler_type handler) : handler(std::move(handler)) {}

    // Appends the bytes and hands every complete packet to the handler, in order; the
    // payload view is valid only during the call. Throws "the server sent a malformed
    // pkt-line" on a length that is not four hexadecimal digits; the handler's exceptions
    // pass through. An incomplete packet waits for the next call.
    void feed(std::string_view bytes);

    // The packet carrying the payload; throws when it is longer than max_payload.
    static std::string line(std::string_view payload);

    handler_type handler;
    // Received but not yet handed out: at most one incomplete packet after each feed.
    std::string buffer;
};

}  // namespace ze::pm::web
