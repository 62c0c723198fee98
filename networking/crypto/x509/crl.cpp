/*
 * Decodes a DER certificate revocation list into a crl record, or returns an error text at the
 * first required part that cannot be read. parse_crl works with two readers: one walks the fields
 * inside the signed part, the other goes on past that part to the outer algorithm and the
 * signature. Extensions of the list and of its entries both go through read_crl_extensions, which
 * hands an issuing distribution point to read_idp. These helpers write straight into the record
 * being built, and the serials are sorted only once everything has been read.
 */
#include "networking/crypto/x509/crl.hpp"

#include <algorithm>

#include "networking/crypto/x509/ocsp_response.hpp"
#include "networking/crypto/x509/oid.hpp"

namespace ze::networking::crypto::x509 {

using asn1::der_reader;
using asn1::context_specific;
using asn1::universal;
using asn1::universal_tag;

namespace {

// Expands to two statements and declares the name in the enclosing scope, so it needs a braced
// block, and a name can be used once per scope.
#define CRL_TRY(name, expression)    \
    auto name = (expression);        \
    if (!name) return fail(std::string(name.error()))

bool next_is(const der_reader& reader, std::uint8_t cls, std::uint32_t tag) {
    // Reads from a copy, so the caller's position does not move. A failed read, as at the end of
    // the data, counts as no match.
    der_reader ahead = reader;
    auto element = ahead.read_tlv();
    return element && element->cls == cls && element->tag == tag;
}

bool next_is(const der_reader& reader, universal_tag tag) {
    return next_is(reader, universal, static_cast<std::uint32_t>(tag));
}

}  // namespace

expected<crl, std::string> parse_crl(std::span<const std::byte> der) {
    crl list;
    der_reader input(der);
    CRL_TRY(outer, input.read_sequence());
    CRL_TRY(tbs, outer->read_tlv());
    // Copies the element with its tag and length, not just its contents, because the signature is
    // computed over the whole encoding.
    list.tbs_der.assign(tbs->raw.begin(), tbs->raw.end());
    der_reader fields(tbs->value);

    if (next_is(fields, universal_tag::integer)) {
        CRL_TRY(version, fields.read_small_integer());
    }
    CRL_TRY(inner_algorithm, detail::read_algorithm_identifier(fields));
    CRL_TRY(issuer, detail::read_name(fields));
    list.issuer = std::move(*issuer);
    CRL_TRY(this_update, fields.read_time());
    list.this_update = this_update->to_unix_seconds();

    // Optional fields in order; the first that is absent or unrecognised ends the list.
    bool going = true;
    if (next_is(fields, universal_tag::utc_time) || next_is(fields, universal_tag::generalized_time)) {
        auto next_update = fields.read_time();
        if (next_update) {
            list.next_update = next_update->to_unix_seconds();
        } else {
            going = false;
        }
    }
    if (going && next_is(fields, universal_tag::sequence)) {
        CRL_TRY(entries, fields.read_sequence());
        while (!entries->exhausted()) {
            CRL_TRY(entry, entries->read_sequence());
            CRL_TRY(serial, entry->read_integer_bytes());
            CRL_TRY(revocation_date, entry->read_time());
            if (!entry->exhausted()) {
                CRL_TRY(extensions, entry->read_sequence());
                // Entry extensions report into the same record as the list's own, so one unknown
                // critical extension repeated in three entries is recorded three times.
                CRL_TRY(read, detail::read_crl_extensions(*extensions, list, true));
            }
            // Leading padding has to go before storing: a serial encoded as 00 8f 01 is kept as 8f
            // 01, and a lookup must reduce its serial the same way.
            list.revoked.push_back(detail::minimal_serial(*serial));
        }
    }
    if (going && next_is(fields, context_specific, 0)) {
        CRL_TRY(wrapper, fields.read_tlv());
        der_reader contents(wrapper->value);
        CRL_TRY(extensions, contents.read_sequence());
        CRL_TRY(read, detail::read_crl_extensions(*extensions, list, false));
    }

    CRL_TRY(outer_algorithm, detail::read_algorithm_identifier(*outer));
    // The outer algorithm lies outside the signed bytes, so it is held to the inner one.
    // Parameters count too: an explicit NULL on one side and nothing on the other is a mismatch.
    if (outer_algorithm->oid != inner_algorithm->oid || outer_algorithm->parameters != inner_algorithm->parameters) {
        return fail("crl: signatureAlgorithm differs from the tbsCertList's");
    }
    CRL_TRY(kind, detail::classify_signature_algorithm(*outer_algorithm));
    list.signature_alg = *kind;
    unsigned unused = 0;
    auto signature = outer->read_bit_string(unused);
    if (!signature || unused != 0) return fail("crl: malformed signature");
    list.signature.assign(signature->begin(), signature->end());

    // This is byte order, not numeric order: 01, 01 02, 05 is sorted although 01 02 is the larger
    // number. A binary search must use the same comparison.
    std::sort(list.revoked.begin(), list.revoked.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](std::byte x, std::byte y) {
            return static_cast<std::uint8_t>(x) < static_cast<std::uint8_t>(y);
        });
    });
    return list;
}

namespace detail {

expected<void, std::string> read_crl_extensions(der_reader extensions, crl& list, bool entry) {
    while (!extensions.exhausted()) {
        CRL_TRY(extension, extensions.expect(universal_tag::sequence));
        der_reader fields(*extension);
        CRL_TRY(id, fields.read_object_identifier());
        // DER leaves out a field that equals its default, so a missing flag means not critical.
        bool critical = false;
        if (next_is(fields, universal_tag::boolean)) {
            CRL_TRY(flag, fields.read_boolean());
            critical = *flag;
        }
        CRL_TRY(value, fields.expect(universal_tag::octet_string));
        if (entry) {
            // These two only describe a revocation, so they are passed over even when marked
            // critical.
            if (*id == oid::ext_reason_code || *id == oid::ext_invalidity_date) continue;
            if (critical) list.unhandled_critical.push_back(*id);
            continue;
        }
        if (*id == oid::ext_issuing_distribution_point) {
            CRL_TRY(read, read_idp(der_reader(*value), list));
        } else if (*id == oid::ext_delta_crl_indicator) {
            list.is_delta = true;
        } else if (*id == oid::ext_crl_number || *id == oid::ext_authority_key_identifier) {
            continue;
        } else if (critical) {
            list.unhandled_critical.push_back(*id);
        }
    }
    return {};
}

expected<void, std::string> read_idp(der_reader value, crl& list) {
    CRL_TRY(fields, value.read_sequence());
    // Set before any field is read, so an empty sequence still counts as a distribution point.
    list.has_idp = true;
    while (!fields->exhausted()) {
        CRL_TRY(field, fields->read_tlv());
        if (field->cls != context_specific) return fail("crl: malformed issuingDistributionPoint");
        const bool flag = !field->value.empty() && field->value[0] != std::byte{0};
        switch (field->tag) {
            case 0: {
                der_reader point(field->value);
                CRL_TRY(name, point.read_tlv());
                // Only a full name, tag 0, yields URLs; another form of name leaves idp_urls
                // empty.
                if (name->cls == context_specific && name->tag == 0) {
                    CRL_TRY(uris, read_general_name_uris(der_reader(name->value)));
                    list.idp_urls = std::move(*uris);
                }
                break;
            }
            case 1: list.only_user_certs = flag; break;
            case 2: list.only_ca_certs = flag; break;
            case 3: list.only_some_reasons = true; break;
            case 4: list.indirect_crl = flag; break;
            case 5: list.only_attribute_certs = flag; break;
            // An unknown field might narrow what the list covers, so it is refused rather than
            // ignored.
            default: return fail("crl: unknown issuingDistributionPoint field");
        }
    }
    return {};
}

}  // namespace detail

#undef CRL_TRY

}  // namespace ze::networking::crypto::x509
