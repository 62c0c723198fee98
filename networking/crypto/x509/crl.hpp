#pragma once
// A certificate revocation list as a plain record. Parsing checks structure only; the
// caller judges issuer, signature, freshness and scope, and looks serials up in `revoked`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "networking/crypto/der.hpp"
#include "networking/crypto/expected.hpp"
#include "networking/crypto/x509/certificate.hpp"

namespace ze::networking::crypto::x509 {

struct crl {
    std::vector<name_component> issuer;
    std::int64_t this_update = 0;
    std::optional<std::int64_t> next_update;
    // Serials in minimal form, sorted by unsigned bytes (a proper prefix first), for binary search.
    std::vector<std::vector<std::byte>> revoked;
    bool has_idp = false;  // an issuingDistributionPoint was read
    std::vector<std::string> idp_urls;
    bool only_user_certs = false;
    bool only_ca_certs = false;
    bool only_some_reasons = false;
    bool indirect_crl = false;
    bool only_attribute_certs = false;
    bool is_delta = false;
    std::vector<std::string> unhandled_critical;  // critical CRL and entry extensions not understood
    signature_algorithm signature_alg = signature_algorithm::unknown;
    std::vector<std::byte> tbs_der;
    std::vector<std::byte> signature;
};

expected<crl, std::string> parse_crl(std::span<const std::byte> der);

namespace detail {

// Extensions of the list (entry false) or of one revoked entry (entry true).
expected<void, std::string> read_crl_extensions(asn1::der_reader extensions, crl& list, bool entry);
expected<void, std::string> read_idp(asn1::der_reader value, crl& list);

}  // namespace detail
}  // namespace ze::networking::crypto::x509
