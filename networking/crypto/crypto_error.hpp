#pragma once
// The failures that primitives report as values: no exception leaves the cryptography.
#include <cstdint>

namespace ze::networking::crypto {

enum class crypto_error : std::uint8_t {
    bad_key = 0,
    bad_nonce = 1,
    bad_length = 2,
    auth_failed = 3,
    message_too_long = 5,
};

}  // namespace ze::networking::crypto
