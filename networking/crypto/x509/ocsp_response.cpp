/*
 * Builds an OCSP request for one certificate, decodes a DER response into plain structs, and
 * judges such a response for a certificate, its issuer and a given time. Parsing proves nothing:
 * ocsp_status first settles who should have signed, then verifies the signature over the kept tbs
 * bytes, and only then looks up the certificate's entry and its dates. Callers must not act on a
 * parsed response until ocsp_status has returned a verdict. A responder's own refusal, such as
 * tryLater, parses successfully and becomes an error in ocsp_status.
 */
#include "networking/crypto/x509/ocsp_response.hpp"

#include <algorithm>
#include <string_view>

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/x509/oid.hpp"
#include "networking/crypto/x509/signature.hpp"

namespace ze::networking::crypto::x509 {

using asn1::der_reader;
using asn1::context_specific;
using asn1::universal;
using asn1::universal_tag;

namespace {

// Declares the variable in the enclosing scope and returns from the enclosing function on failure,
// so the lines after it can dereference the result. It expands to two statements and must not be
// the unbraced body of an if or a loop.
#define OCSP_TRY(name, expression)   \
    auto name = (expression);        \
    if (!name) return fail(std::string(name.error()))

// Seconds an entry without nextUpdate stays usable, counted from its thisUpdate.
constexpr std::int64_t default_lifetime = 86400;
// Seconds of clock difference allowed at both ends of an entry's dates. The responder
// certificate's own validity gets no such allowance.
constexpr std::int64_t clock_tolerance = 300;

std::vector<std::byte> concat(std::initializer_list<std::span<const std::byte>> parts) {
    std::vector<std::byte> out;
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::string_view status_name(std::uint32_t status) {
    // The index is the responseStatus value. The protocol assigns no meaning to 4, and its entry
    // keeps sigRequired at index 5.
    static constexpr std::string_view names[] = {"successful", "malformedRequest", "internalError", "tryLater",
                                                 "4",          "sigRequired",      "unauthorized"};
    return status < std::size(names) ? names[status] : "an unknown status";
}

// Tells whether the response's ResponderID points at this certificate. That is only a claim made
// by the response, so the signature still has to be verified with the certificate's key.
bool names_certificate(const ocsp_response& response, const certificate& c) {
    if (response.responder_by_key) {
        // The key form of ResponderID is defined with SHA-1 whatever hash the CertIDs use, so
        // allow_sha1 plays no part here.
        const auto key_hash = any_hash::digest(hash_id::sha1, detail::public_key_bits(c));
        return constant_time_equal(key_hash, response.responder_key_hash);
    }
    return detail::dn_equal(c.subject, response.responder_name);
}

// The delegated responder's certificate must come from the issuer, be for OCSP signing and be valid now.
expected<void, std::string> check_responder(const certificate& responder, const certificate& issuer, std::int64_t now,
                                            const verify_policy& policy) {
    if (!detail::dn_equal(responder.issuer, issuer.subject)) {
        return fail("the responder's certificate is not the issuer's");
    }
    // The OCSP signing purpose has to be listed itself. A certificate without the extension, or
    // one that lists only anyExtendedKeyUsage, is refused, so an ordinary certificate from the
    // same issuer cannot answer for it.
    const auto& ekus = responder.ext_key_usage;
    if (!responder.has_ext_key_usage || std::find(ekus.begin(), ekus.end(), oid::eku_ocsp_signing) == ekus.end()) {
        return fail("the responder's certificate is not for OCSP signing");
    }
    if (!policy.allow_sha1 && responder.signature_alg == signature_algorithm::rsa_pkcs1_sha1) {
        return fail("the responder's certificate is signed with SHA-1");
    }
    // Matching names alone prove nothing. This check with the issuer's key is what shows that the
    // issuer delegated to the responder.
    auto signed_ok =
        detail::verify_signature(responder.signature_alg, responder.tbs_der, responder.signature, issuer);
    if (!signed_ok) return fail("the responder's certificate: " + std::string(to_string(signed_ok.error())));
    // Both ends are inclusive: a time equal to notAfter still passes, one second later fails.
    if (now < responder.not_before.to_unix_seconds() || now > responder.not_after.to_unix_seconds()) {
        return fail("the responder's certificate is not valid now");
    }
    return {};
}

// Serials are unique only within one issuer, so the issuer's name and key must match as well. The
// digests are recomputed with the hash the response chose, which lets a SHA-256 CertID match
// although our requests use SHA-1.
bool is_about(const ocsp_cert_id& id, const certificate& cert, const certificate& issuer) {
    return id.serial == detail::minimal_serial(cert.serial) &&
           id.issuer_name_hash == any_hash::digest(id.hash, cert.issuer_der) &&
           id.issuer_key_hash == any_hash::digest(id.hash, detail::public_key_bits(issuer));
}

}  // namespace

std::vector<std::byte> build_ocsp_request(const certificate& cert, const certificate& issuer) {
    static const std::vector<std::byte> sha1_alg = {std::byte{0x30}, std::byte{0x09}, std::byte{0x06},
                                                    std::byte{0x05}, std::byte{0x2b}, std::byte{0x0e},
                                                    std::byte{0x03}, std::byte{0x02}, std::byte{0x1a},
                                                    std::byte{0x05}, std::byte{0x00}};
    // The name is hashed from the issuer bytes as encoded in the certificate, the same input
    // is_about uses, so both sides agree on the encoding.
    const auto name_hash = any_hash::digest(hash_id::sha1, cert.issuer_der);
    const auto key_hash = any_hash::digest(hash_id::sha1, detail::public_key_bits(issuer));
    std::vector<std::byte> serial;
    // A DER INTEGER with its top bit set would read as negative, so a zero byte goes first: 8f 01
    // becomes 00 8f 01, while 7f 01 is left alone.
    if (!cert.serial.empty() && (static_cast<std::uint8_t>(cert.serial.front()) & 0x80) != 0) {
        serial.push_back(std::byte{0});
    }
    serial.insert(serial.end(), cert.serial.begin(), cert.serial.end());
    const auto cert_id = detail::der(0x30, concat({sha1_alg, detail::der(0x04, name_hash),
                                                   detail::der(0x04, key_hash), detail::der(0x02, serial)}));
    // Each wrap adds one level of the standard's nesting: Request, requestList, TBSRequest and
    // OCSPRequest. The optional fields at each level are left out.
    const auto request = detail::der(0x30, cert_id);
    const auto request_list = detail::der(0x30, request);
    const auto tbs_request = detail::der(0x30, request_list);
    return detail::der(0x30, tbs_request);
}

// Walks the structure from the outside in and stops at the first malformed part. It checks no
// signature and no dates.
expected<ocsp_response, std::string> parse_ocsp_response(std::span<const std::byte> der) {
    ocsp_response response;
    der_reader input(der);
    OCSP_TRY(outer, input.read_sequence());
    auto status = outer->read_tlv();
    if (!status || status->value.size() != 1) return fail("ocsp: malformed responseStatus");
    response.status = static_cast<std::uint8_t>(status->value[0]);
    // An unsuccessful response carries no body, so this is a complete parse with the other fields
    // left at their defaults.
    if (response.status != 0) return response;

    auto bytes = outer->read_tlv();
    if (!bytes || bytes->cls != context_specific || bytes->tag != 0) {
        return fail("ocsp: a successful response without responseBytes");
    }
    der_reader bytes_contents(bytes->value);
    OCSP_TRY(response_bytes, bytes_contents.read_sequence());
    OCSP_TRY(type, response_bytes->read_object_identifier());
    if (*type != oid::ocsp_basic) return fail("ocsp: a response of type " + *type);
    OCSP_TRY(octets, response_bytes->expect(universal_tag::octet_string));
    // The octet string holds a DER encoding of its own, so a new reader starts on its contents.
    der_reader octets_reader(*octets);
    OCSP_TRY(basic, octets_reader.read_sequence());

    OCSP_TRY(tbs, basic->read_tlv());
    // The signature covers the element with its tag and length, so raw is kept here, while the
    // fields below are read from value.
    response.tbs_der.assign(tbs->raw.begin(), tbs->raw.end());
    der_reader data(tbs->value);
    {
        // The version is optional. A copy of the reader looks ahead, and data moves on only if the
        // element is tagged 0; otherwise it still stands at the ResponderID, whose tags are 1 and
        // 2.
        der_reader ahead = data;
        auto first = ahead.read_tlv();
        if (first && first->cls == context_specific && first->tag == 0) data = ahead;
    }
    auto responder = data.read_tlv();
    if (!responder || responder->cls != context_specific) return fail("ocsp: malformed ResponderID");
    if (responder->tag == 1) {
        der_reader name(responder->value);
        OCSP_TRY(components, detail::read_name(name));
        response.responder_name = std::move(*components);
    } else if (responder->tag == 2) {
        der_reader key(responder->value);
        OCSP_TRY(hash, key.expect(universal_tag::octet_string));
        response.responder_key_hash.assign(hash->begin(), hash->end());
        response.responder_by_key = true;
    } else {
        return fail("ocsp: malformed ResponderID");
    }
    OCSP_TRY(produced, data.read_time());
    response.produced_at = produced->to_unix_seconds();
    OCSP_TRY(singles, data.read_sequence());
    // One malformed entry refuses the whole response. An empty list parses, and ocsp_status then
    // finds no entry for the certificate.
    while (!singles->exhausted()) {
        OCSP_TRY(single, detail::read_single_response(*singles));
        response.responses.push_back(std::move(*single));
    }

    OCSP_TRY(algorithm, detail::read_algorithm_identifier(*basic));
    OCSP_TRY(kind, detail::classify_signature_algorithm(*algorithm));
    response.signature_alg = *kind;
    unsigned unused = 0;
    auto signature = basic->read_bit_string(unused);
    // A signature is whole bytes, so a bit string with unused bits is refused.
    if (!signature || unused != 0) return fail("ocsp: malformed signature");
    response.signature.assign(signature->begin(), signature->end());

    // The certificates are optional, so a failed read here counts as none given and is not an
    // error.
    der_reader ahead = *basic;
    auto certs = ahead.read_tlv();
    if (certs && certs->cls == context_specific && certs->tag == 0) {
        der_reader wrapper(certs->value);
        OCSP_TRY(list, wrapper.read_sequence());
        while (!list->exhausted()) {
            OCSP_TRY(element, list->read_tlv());
            // These certificates come from the response itself and are only candidates until
            // check_responder has accepted one.
            auto cert = parse_certificate(element->raw);
            if (!cert) return fail("ocsp: a responder certificate: " + cert.error());
            response.certs.push_back(std::move(*cert));
        }
    }
    return response;
}

expected<ocsp_verdict, std::string> ocsp_status(const ocsp_response& response, const certificate& cert,
                                                const certificate& issuer, std::int64_t now,
                                                const verify_policy& policy) {
    if (response.status != 0) return fail("the responder answered " + std::string(status_name(response.status)));

    // Points at the issuer or into response.certs, both of which outlive the call.
    const certificate* signer = &issuer;
    if (!names_certificate(response, issuer)) {
        // Only the first certificate that fits the ResponderID is tried. If check_responder
        // refuses it, the response fails even when a later one would also fit.
        auto named = std::find_if(response.certs.begin(), response.certs.end(),
                                  [&](const certificate& c) { return names_certificate(response, c); });
        if (named == response.certs.end()) {
            return fail("the response is signed by neither the issuer nor a responder it named");
        }
        auto usable = check_responder(*named, issuer, now, policy);
        if (!usable) return fail(usable.error());
        signer = &*named;
    }
    if (!policy.allow_sha1 && response.signature_alg == signature_algorithm::rsa_pkcs1_sha1) {
        return fail("the response is signed with SHA-1");
    }
    // From here on the parsed entries may be used, because they were read from the bytes verified
    // here.
    auto signed_ok = detail::verify_signature(response.signature_alg, response.tbs_der, response.signature, *signer);
    if (!signed_ok) return fail("the response's signature: " + std::string(to_string(signed_ok.error())));

    auto single = std::find_if(response.responses.begin(), response.responses.end(),
                               [&](const ocsp_single_response& r) { return is_about(r.cert_id, cert, issuer); });
    if (single == response.responses.end()) return fail("the response is about another certificate");
    if (now + clock_tolerance < single->this_update) return fail("the response is not valid yet");
    // The deadline is reported without the tolerance. With thisUpdate 1000 and no nextUpdate it is
    // 87400, and the response is accepted up to and including 87700.
    const std::int64_t deadline = single->next_update.value_or(single->this_update + default_lifetime);
    if (deadline + clock_tolerance < now) return fail("the response is out of date");
    // An unknown status gives an error and not a verdict, so a caller cannot mistake it for good.
    switch (single->status) {
        case 0: return ocsp_verdict{false, {}, deadline};
        case 1: return ocsp_verdict{true, "revoked, says its OCSP responder", deadline};
        default: return fail("the responder doesn't know the certificate");
    }
}

namespace detail {

// Gives equal serials equal bytes whatever padding they arrived with: 00 00 8f 01 becomes 8f 01,
// 00 00 becomes 00, and empty stays empty.
std::vector<std::byte> minimal_serial(std::span<const std::byte> serial) {
    while (serial.size() > 1 && serial.front() == std::byte{0}) serial = serial.subspan(1);
    return {serial.begin(), serial.end()};
}

expected<ocsp_cert_id, std::string> read_cert_id(der_reader& reader) {
    OCSP_TRY(fields, reader.read_sequence());
    // Only the identifier is read from the algorithm, so its parameters may be NULL or absent.
    OCSP_TRY(algorithm, fields->read_sequence());
    OCSP_TRY(hash_oid, algorithm->read_object_identifier());
    ocsp_cert_id id;
    if (*hash_oid == oid::hash_sha1) {
        id.hash = hash_id::sha1;
    } else if (*hash_oid == oid::hash_sha256) {
        id.hash = hash_id::sha256;
    } else {
        return fail("ocsp: a CertID hashed with " + *hash_oid);
    }
    auto name_hash = fields->expect(universal_tag::octet_string);
    if (!name_hash) return fail("ocsp: malformed CertID");
    auto key_hash = fields->expect(universal_tag::octet_string);
    if (!key_hash) return fail("ocsp: malformed CertID");
    auto serial = fields->read_integer_bytes();
    if (!serial) return fail("ocsp: malformed CertID");
    id.issuer_name_hash.assign(name_hash->begin(), name_hash->end());
    id.issuer_key_hash.assign(key_hash->begin(), key_hash->end());
    id.serial = minimal_serial(*serial);
    return id;
}

expected<ocsp_single_response, std::string> read_single_response(der_reader& reader) {
    OCSP_TRY(fields, reader.read_sequence());
    ocsp_single_response single;
    OCSP_TRY(id, read_cert_id(*fields));
    single.cert_id = std::move(*id);
    auto status = fields->read_tlv();
    if (!status || status->cls != context_specific) return fail("ocsp: malformed CertStatus");
    // The tag alone decides: 0 is good, 1 is revoked and any other becomes 2. The revocation time
    // and reason inside a revoked status are not read.
    single.status = status->tag == 0 ? 0 : status->tag == 1 ? 1 : 2;
    OCSP_TRY(this_update, fields->read_time());
    single.this_update = this_update->to_unix_seconds();
    // What follows thisUpdate is optional. Tag 0 holds nextUpdate, and other elements, such as
    // extensions, are skipped.
    while (!fields->exhausted()) {
        OCSP_TRY(element, fields->read_tlv());
        if (element->cls == context_specific && element->tag == 0) {
            der_reader inner(element->value);
            OCSP_TRY(next_update, inner.read_time());
            single.next_update = next_update->to_unix_seconds();
        }
    }
    return single;
}

}  // namespace detail

#undef OCSP_TRY

}  // namespace ze::networking::crypto::x509
