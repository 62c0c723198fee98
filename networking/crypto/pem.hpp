#pragma once
// Splits a PEM text into its labelled blocks and decodes their bodies. Blocks of every
// label are returned; choosing (for example "CERTIFICATE") is the caller's.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "networking/crypto/expected.hpp"

namespace ze::networking::crypto {

struct pem_block {
    std::string label;  // the text between "-----BEGIN " and the next "-----"
    std::vector<std::byte> der;
};

// Every block in order of appearance, or the first error text ("pem: ...").
expected<std::vector<pem_block>, std::string> pem_decode_all(std::string_view text);

}  // namespace ze::networking::crypto
