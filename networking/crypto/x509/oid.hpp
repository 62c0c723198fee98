/*
 * Gives names to identifiers as dotted text, to be compared as strings with what the DER reader
 * decodes, so each must be written exactly in that form. Being inline constexpr, they can be
 * included in many sources without duplicate definitions.
 */
#pragma once
// The dotted object identifiers that certificates, CRLs, OCSP and path validation compare.
#include <string_view>

namespace ze::networking::crypto::x509::oid {

inline constexpr std::string_view rsa_encryption = "1.2.840.113549.1.1.1";
inline constexpr std::string_view rsa_pkcs1_sha1 = "1.2.840.113549.1.1.5";
inline constexpr std::string_view rsa_pkcs1_sha256 = "1.2.840.113549.1.1.11";
inline constexpr std::string_view rsa_pkcs1_sha384 = "1.2.840.113549.1.1.12";
inline constexpr std::string_view rsa_pkcs1_sha512 = "1.2.840.113549.1.1.13";
// Unlike the PKCS #1 identifiers above, this one doesn't name the hash, which is given in the
// algorithm's parameters.
inline constexpr std::string_view rsa_pss = "1.2.840.113549.1.1.10";
// Says only that the key is on a curve; the curve's own identifier comes in the parameters.
inline constexpr std::string_view ec_public_key = "1.2.840.10045.2.1";
inline constexpr std::string_view ecdsa_sha256 = "1.2.840.10045.4.3.2";
inline constexpr std::string_view ecdsa_sha384 = "1.2.840.10045.4.3.3";
inline constexpr std::string_view ecdsa_sha512 = "1.2.840.10045.4.3.4";
inline constexpr std::string_view secp256r1 = "1.2.840.10045.3.1.7";
inline constexpr std::string_view secp384r1 = "1.3.132.0.34";
// The same identifier stands for both the key and the signature algorithm.
inline constexpr std::string_view ed25519 = "1.3.101.112";
inline constexpr std::string_view hash_sha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr std::string_view hash_sha384 = "2.16.840.1.101.3.4.2.2";
inline constexpr std::string_view hash_sha512 = "2.16.840.1.101.3.4.2.3";
inline constexpr std::string_view hash_sha1 = "1.3.14.3.2.26";
inline constexpr std::string_view ext_subject_alt_name = "2.5.29.17";
inline constexpr std::string_view ext_basic_constraints = "2.5.29.19";
inline constexpr std::string_view ext_key_usage = "2.5.29.15";
inline constexpr std::string_view ext_ext_key_usage = "2.5.29.37";
inline constexpr std::string_view ext_name_constraints = "2.5.29.30";
inline constexpr std::string_view ext_crl_distribution_points = "2.5.29.31";
inline constexpr std::string_view ext_authority_info_access = "1.3.6.1.5.5.7.1.1";
inline constexpr std::string_view ext_tls_feature = "1.3.6.1.5.5.7.1.24";
inline constexpr std::string_view eku_server_auth = "1.3.6.1.5.5.7.3.1";
// Doesn't stand in for eku_ocsp_signing when check_responder examines a responder.
inline constexpr std::string_view eku_any = "2.5.29.37.0";
inline constexpr std::string_view ext_authority_key_identifier = "2.5.29.35";
inline constexpr std::string_view ext_reason_code = "2.5.29.21";
inline constexpr std::string_view ext_invalidity_date = "2.5.29.24";
// The one response type that parse_ocsp_response accepts.
inline constexpr std::string_view ocsp_basic = "1.3.6.1.5.5.7.48.1.1";
inline constexpr std::string_view eku_ocsp_signing = "1.3.6.1.5.5.7.3.9";
inline constexpr std::string_view ext_crl_number = "2.5.29.20";
inline constexpr std::string_view ext_delta_crl_indicator = "2.5.29.27";
inline constexpr std::string_view ext_issuing_distribution_point = "2.5.29.28";

}  // namespace ze::networking::crypto::x509::oid
