/*
 * Turns bytes into padded base64 text and reads such text back. Both directions rest on one
 * alphabet: the encoder indexes it directly, and the decoder uses a reverse table computed from it
 * at compile time, so the two can't disagree. The encoder takes three bytes at a time and pads the
 * tail, while the decoder feeds one character at a time into a bit buffer and stops at the first
 * error.
 */
#include "core/serialization/base64.hpp"

#include <array>
#include <cstdint>

namespace ze::core::serialization {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Index of each byte in the alphabet, or -1.
constexpr std::array<std::int8_t, 256> make_indices() {
    std::array<std::int8_t, 256> indices{};
    indices.fill(-1);
    // The bound of 64 leaves out the literal's terminating null, which would otherwise be accepted
    // as a digit.
    for (int i = 0; i < 64; ++i) indices[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return indices;
}
constexpr std::array<std::int8_t, 256> indices = make_indices();

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string base64_encode(std::span<const std::byte> bytes) {
    std::string out;
    // This is the exact length, as each started group of three gives four characters: 4 bytes give
    // (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // For "foo" (66 6F 6F in hexadecimal) the four indices are 25, 38, 61 and 47, which gives
        // "Zm9v".
        unsigned a = at(i), b = at(i + 1), c = at(i + 2);
        out.push_back(alphabet[a >> 2]);
        out.push_back(alphabet[((a & 3) << 4) | (b >> 4)]);
        out.push_back(alphabet[((b & 15) << 2) | (c >> 6)]);
        out.push_back(alphabet[c & 63]);
    }
    std::size_t left = bytes.size() - i;
    if (left == 1) {
        unsigned a = at(i);
        out.push_back(alphabet[a >> 2]);
        out.push_back(alphabet[(a & 3) << 4]);
        out += "==";
    } else if (left == 2) {
        unsigned a = at(i), b = at(i + 1);
        out.push_back(alphabet[a >> 2]);
        out.push_back(alphabet[((a & 3) << 4) | (b >> 4)]);
        out.push_back(alphabet[(b & 15) << 2]);
        out.push_back('=');
    }
    return out;
}

base64_result base64_decode(std::string_view text) {
    std::vector<std::byte> out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int pending = 0;
    bool padding = false;
    for (char c : text) {
        if (is_blank(c)) continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        // This comes before the table look-up, so after a "=" even an illegal character is
        // reported as data after padding.
        if (padding) return base64_result::failure("base64: data after padding");
        int index = indices[static_cast<unsigned char>(c)];
        if (index < 0) return base64_result::failure(std::string("base64: illegal character '") + c + "'");
        // Used bits are never cleared; they move up and fall off the top. At most 12 low bits are
        // still wanted at this point, so 32 are plenty.
        bits = (bits << 6) | static_cast<std::uint32_t>(index);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<std::byte>((bits >> pending) & 0xFF));
        }
    }
    return out;
}

}  // namespace ze::core::serialization
