#pragma once
// One DER X.509 certificate (versions 1 to 3) as a plain value record. The parser is
// strict about structure and records content for the verifier to judge: it never checks
// a signature or consults the clock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "networking/crypto/der.hpp"
#include "networking/crypto/expected.hpp"
#include "networking/crypto/rsa.hpp"

namespace ze::networking::crypto::x509 {

template <class T>
using result = expected<T, std::string>;

// One AttributeTypeAndValue; the value's contents exactly as encoded.
struct name_component {
    std::string oid;
    std::string value;
};

enum class public_key_kind : std::uint32_t { none = 0, rsa = 1, p256 = 2, p384 = 3, ed25519 = 4 };

// Fixed numbering: stored in records and compared elsewhere.
enum class signature_algorithm : std::uint32_t {
    unknown = 0,
    rsa_pkcs1_sha1 = 1,
    rsa_pkcs1_sha256 = 2,
    rsa_pkcs1_sha384 = 3,
    rsa_pkcs1_sha512 = 4,
    rsa_pss_sha256 = 5,
    rsa_pss_sha384 = 6,
    ecdsa_sha256 = 7,
    ecdsa_sha384 = 8,
    ed25519 = 9,
    ecdsa_sha512 = 10,
    rsa_pss_sha512 = 11,
};

struct certificate {
    struct name_constraints {
        std::vector<std::string> permitted_dns;
        std::vector<std::string> excluded_dns;
        std::vector<std::vector<std::byte>> permitted_ip;  // address then mask: 8 or 32 bytes
        std::vector<std::vector<std::byte>> excluded_ip;
        std::vector<std::vector<name_component>> permitted_dn;
        std::vector<std::vector<name_component>> excluded_dn;
    };

    std::uint32_t version = 1;
    std::vector<std::byte> serial;
    std::vector<name_component> issuer;
    std::vector<name_component> subject;
    asn1::utc_time not_before;
    asn1::utc_time not_after;
    public_key_kind key_kind = public_key_kind::none;
    rsa_public rsa_public_key{bigint<4096>{}, 65537};
    std::vector<std::byte> ec_public_point;  // SEC 1 uncompressed
    std::array<std::byte, 32> ed25519_public_key{};
    bool has_basic_constraints = false;
    bool is_ca = false;
    std::optional<std::int32_t> path_length;
    bool has_key_usage = false;
    std::uint16_t key_usage = 0;  // bit n is KeyUsage bit n
    bool has_ext_key_usage = false;
    std::vector<std::string> ext_key_usage;
    std::vector<std::string> dns_names;
    std::vector<std::vector<std::byte>> ip_addresses;  // 4 or 16 bytes each
    std::vector<std::string> crl_urls;
    std::vector<std::string> ocsp_urls;
    bool must_staple = false;
    std::vector<std::byte> issuer_der;
    std::vector<std::byte> subject_der;
    std::optional<name_constraints> constraints;
    std::vector<std::string> unhandled_critical;
    signature_algorithm signature_alg = signature_algorithm::unknown;
    std::string signature_oid;
    std::vector<std::byte> spki_der;
    std::vector<std::byte> tbs_der;  // the bytes the signature covers
    std::vector<std::byte> signature;
};

result<certificate> parse_certificate(std::span<const std::byte> der);

namespace detail {

struct algorithm_identifier {
    std::string oid;
    std::optional<std::string> parameter_oid;  // when the parameters are an OBJECT IDENTIFIER
    std::vector<std::byte> parameters;         // the whole element otherwise
    bool has_parameters = false;
};

result<std::vector<name_component>> read_name(asn1::der_reader& reader);
result<algorithm_identifier> read_algorithm_identifier(asn1::der_reader& reader);
result<signature_algorithm> classify_signature_algorithm(const algorithm_identifier& id);
result<void> classify_public_key(asn1::der_reader spki, certificate& cert);
result<void> read_extensions(asn1::der_reader extensions, certificate& cert);
result<certificate::name_constraints> read_name_constraints(asn1::der_reader& reader);
result<std::vector<std::string>> read_crl_distribution_points(asn1::der_reader& reader);
result<std::vector<std::string>> read_general_name_uris(asn1::der_reader general_names);

// Component by component, OIDs and values byte for byte.
bool dn_equal(const std::vector<name_component>& a, const std::vector<name_component>& b);
// The first commonName's value, or empty.
std::string common_name_of(const std::vector<name_component>& name);

// The same bytes as keys::der::tlv.
std::vector<std::byte> der(std::uint8_t tag, std::span<const std::byte> contents);

}  // namespace detail
}  // namespace ze::networking::crypto::x509

namespace ze::networking::crypto::keys {

// A SubjectPublicKeyInfo rebuilt from the key: for P-256, P-384 and Ed25519 only.
std::optional<std::vector<std::byte>> spki_of(const x509::certificate& cert);
// The key pin identity: SHA-256 of spki_der, or of spki_of when that is empty.
std::optional<std::array<std::byte, 32>> id_of(const x509::certificate& cert);

}  // namespace ze::networking::crypto::keys
