#pragma once
// OCSP for one certificate: the request, the parser of responses and the judgement of a
// response for a certificate and its issuer at a given time. Nothing here keeps state,
// reads a clock or touches the network.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "networking/crypto/der.hpp"
#include "networking/crypto/expected.hpp"
#include "networking/crypto/hash.hpp"
#include "networking/crypto/x509/certificate.hpp"
#include "networking/crypto/x509/trust_store.hpp"

namespace ze::networking::crypto::x509 {

struct ocsp_cert_id {
    hash_id hash = hash_id::sha1;  // sha1 or sha256
    std::vector<std::byte> issuer_name_hash;
    std::vector<std::byte> issuer_key_hash;
    std::vector<std::byte> serial;  // minimal form
};

struct ocsp_single_response {
    ocsp_cert_id cert_id;
    std::uint32_t status = 0;  // 0 good, 1 revoked, 2 unknown
    std::int64_t this_update = 0;
    std::optional<std::int64_t> next_update;
};

struct ocsp_response {
    std::uint32_t status = 0;  // responseStatus; every other field is empty unless it is 0
    bool responder_by_key = false;
    std::vector<std::byte> responder_key_hash;
    std::vector<name_component> responder_name;
    std::int64_t produced_at = 0;
    std::vector<ocsp_single_response> responses;
    signature_algorithm signature_alg = signature_algorithm::unknown;
    std::vector<std::byte> tbs_der;
    std::vector<std::byte> signature;
    std::vector<certificate> certs;
};

struct ocsp_verdict {
    bool revoked = false;
    std::string reason;            // "revoked, says its OCSP responder" when revoked
    std::int64_t valid_until = 0;  // nextUpdate, or thisUpdate + one day
};

// An unsigned request without a nonce for the certificate, its CertID hashed with SHA-1.
std::vector<std::byte> build_ocsp_request(const certificate& cert, const certificate& issuer);
expected<ocsp_response, std::string> parse_ocsp_response(std::span<const std::byte> der);
// What a response says about the certificate, or why it cannot be relied on (a sentence).
expected<ocsp_verdict, std::string> ocsp_status(const ocsp_response& response, const certificate& cert,
                                                const certificate& issuer, std::int64_t now,
                                                const verify_policy& policy);

namespace detail {

// Leading zero bytes dropped while more than one byte remains.
std::vector<std::byte> minimal_serial(std::span<const std::byte> serial);
expected<ocsp_cert_id, std::string> read_cert_id(asn1::der_reader& reader);
expected<ocsp_single_response, std::string> read_single_response(asn1::der_reader& reader);

}  // namespace detail
}  // namespace ze::networking::crypto::x509
