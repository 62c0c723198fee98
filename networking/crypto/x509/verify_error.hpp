#pragma once
// Why a certificate could not be trusted; the values are stored and compared elsewhere.
#include <cstdint>
#include <string_view>

namespace ze::networking::crypto::x509 {

enum class verify_error : std::uint32_t {
    expired = 0,
    not_yet_valid = 1,
    no_trusted_issuer = 2,
    chain_too_long = 3,
    bad_signature = 4,
    issuer_not_ca = 5,
    path_length_exceeded = 6,
    issuer_key_usage = 7,
    not_server_auth = 8,
    hostname_mismatch = 9,
    unsupported_algorithm = 10,
    malformed_signature = 11,
    weak_signature = 12,
    weak_key = 13,
    unhandled_critical_extension = 14,
    name_constraint_violation = 15,
    revoked = 16,
    revocation_unknown = 17,
    no_pinned_key = 18,
};

std::string_view to_string(verify_error e) noexcept;

}  // namespace ze::networking::crypto::x509
