/*
 * Cuts a stream of pkt-lines into packets and writes single ones. Incoming bytes collect in the
 * reader's buffer, and feed walks it with a position that moves past a packet before the handler
 * sees it. What is left at the end is the start of an unfinished packet, completed by a later
 * feed.
 */
#include "ze/pm/git/pkt_reader.hpp"

#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::web {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void pkt_reader::feed(std::string_view bytes) {
    buffer.append(bytes);
    std::size_t position = 0;
    while (buffer.size() - position >= 4) {
        std::size_t length = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int digit = hex_digit(buffer[position + i]);
            if (digit < 0) throw runtime_exception("the server sent a malformed pkt-line");
            length = length * 16 + static_cast<std::size_t>(digit);
        }
        // 0004 is a data packet with an empty payload and goes on below.
        if (length < 4) {
            position += 4;
            handler(static_cast<std::int32_t>(length), {});
            continue;
        }
        // With "0009hel" buffered, 7 bytes are fewer than 9: the loop ends, and the next feed
        // reads the four digits again.
        if (buffer.size() - position < length) break;
        const std::string_view payload(buffer.data() + position + 4, length - 4);
        position += length;
        handler(data, payload);
    }
    // Dropped once per call, so a large pack arriving in big pieces isn't moved once per
    // packet. (When the handler throws, the reader is discarded with what it holds.)
    buffer.erase(0, position);
}

std::string pkt_reader::line(std::string_view payload) {
    if (payload.size() > max_payload) {
        throw runtime_exception("a pkt-line can't carry {} bytes", payload.size());
    }
    static constexpr char digits[] = "0123456789abcdef";
    const std::size_t length = payload.size() + 4;
    std::string packet;
    packet.reserve(length);
    // Highest digit first: 16 bytes of payload make length 20, written 0014.
    for (int shift = 12; shift >= 0; shift -= 4) packet += digits[(length >> shift) & 0xf];
    packet.append(payload);
    return packet;
}

}  // namespace ze::pm::web
