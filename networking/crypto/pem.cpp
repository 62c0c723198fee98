/*
 * Walks the text once from front to back, pairing each BEGIN line with the END line of the same
 * label and decoding what lies between. The first failure ends the walk, and the blocks decoded so
 * far are dropped.
 */
#include "networking/crypto/pem.hpp"

#include "core/serialization/base64.hpp"

namespace ze::networking::crypto {

expected<std::vector<pem_block>, std::string> pem_decode_all(std::string_view text) {
    constexpr std::string_view begin_marker = "-----BEGIN ";
    constexpr std::string_view dashes = "-----";
    std::vector<pem_block> blocks;
    std::size_t q = 0;
    while (true) {
        const auto begin = text.find(begin_marker, q);
        // Text outside the blocks is skipped, so input with no BEGIN at all gives an empty list
        // rather than an error.
        if (begin == std::string_view::npos) return blocks;
        const std::size_t label_start = begin + begin_marker.size();
        const auto label_end = label_start < text.size() ? text.find(dashes, label_start) : std::string_view::npos;
        if (label_end == std::string_view::npos) return unexpected(std::string("pem: unterminated BEGIN line"));
        std::string label(text.substr(label_start, label_end - label_start));
        const std::size_t body_start = label_end + dashes.size();
        // Built from the label just read, so an END with another label is passed over and counts
        // as body.
        const std::string end_marker = "-----END " + label + "-----";
        const auto body_end = text.find(end_marker, body_start);
        if (body_end == std::string_view::npos) {
            return unexpected("pem: BEGIN '" + label + "' has no matching END");
        }
        auto decoded = core::serialization::base64_decode(text.substr(body_start, body_end - body_start));
        if (!decoded) return unexpected("pem: " + decoded.error());
        blocks.push_back({std::move(label), std::move(*decoded)});
        // Resuming after the END marker keeps blocks from overlapping.
        q = body_end + end_marker.size();
    }
}

}  // namespace ze::networking::crypto
