/*
 * Turns the DER bytes of one certificate into a filled record, and derives a key identity from
 * such a record. parse_certificate walks the tbsCertificate fields in encoded order with one
 * cursor and hands names, algorithms, the public key and the extensions to helpers that return a
 * value or write into the record. Extension values are dispatched by OID, after a check against a
 * set of OIDs that lasts for the whole parse. A failure travels up as text and the partly filled
 * record is dropped. The outer algorithm is matched with the inner one last, before the signature
 * is stored.
 */
#include "networking/crypto/x509/certificate.hpp"

#include <algorithm>
#include <set>

#include "networking/crypto/hash.hpp"
#include "networking/crypto/x509/oid.hpp"

namespace ze::networking::crypto::x509 {

using asn1::der_reader;
using asn1::context_specific;
using asn1::universal;
using asn1::universal_tag;

namespace {

// Passes a failed read's text up unchanged.
#define X509_TRY(name, expression)                              \
    auto name = (expression);                                   \
    if (!name) return unexpected(std::string(name.error()))

// Gives the record its own bytes, so a parsed certificate stays usable after the caller's input
// buffer is gone.
std::vector<std::byte> copy(std::span<const std::byte> bytes) { return {bytes.begin(), bytes.end()}; }

// The length comes from the span, so a zero byte inside the value is kept and does not end the
// text. No character set is checked or converted.
std::string text_of(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The next element's class and tag without consuming it; nothing when it cannot be read.
std::optional<asn1::tlv> peek(const der_reader& reader) {
    // Reading moves only this copy's position; the caller's reader still stands before the element
    // and can read it again with the fitting typed call.
    der_reader copy = reader;
    auto element = copy.read_tlv();
    if (!element) return std::nullopt;
    return *element;
}

// An empty optional, from a peek at the end of the input or at a malformed element, matches
// nothing, so callers need no separate check.
bool is(const std::optional<asn1::tlv>& element, std::uint8_t cls, std::uint32_t tag) {
    return element && element->cls == cls && element->tag == tag;
}

// KeyUsage bits are numbered from the first byte's most significant bit.
std::uint16_t reversed_bits(std::byte b) {
    std::uint16_t out = 0;
    for (int i = 0; i < 8; ++i) {
        // Bit 7 - i of the byte becomes bit i of the result: 0xa0 (1010 0000) has its first and
        // third bits set and gives 0x0005.
        if ((static_cast<unsigned>(b) >> (7 - i)) & 1u) out |= static_cast<std::uint16_t>(1u << i);
    }
    return out;
}

// Both fields are optional. An empty SEQUENCE leaves is_ca false and path_length unset, which
// differs from a path length of 0.
result<void> read_basic_constraints(der_reader value, certificate& cert) {
    cert.has_basic_constraints = true;
    X509_TRY(fields, value.read_sequence());
    // DER omits a BOOLEAN that equals its default of FALSE, so the next element may already be the
    // path length. Peeking decides without consuming it.
    if (!fields->exhausted() && is(peek(*fields), universal, static_cast<std::uint32_t>(universal_tag::boolean))) {
        X509_TRY(ca, fields->read_boolean());
        cert.is_ca = *ca;
    }
    if (!fields->exhausted()) {
        X509_TRY(length, fields->read_small_integer());
        cert.path_length = static_cast<std::int32_t>(static_cast<std::uint32_t>(*length));
    }
    return {};
}

// Folds the first two content bytes into one 16-bit mask, the second byte landing in bits 8 to 15.
// Contents 00 80 give 0x0100, an empty bit string gives 0, and bytes after the second do not
// contribute.
result<void> read_key_usage(der_reader value, certificate& cert) {
    cert.has_key_usage = true;
    unsigned unused = 0;
    X509_TRY(bits, value.read_bit_string(unused));
    std::uint16_t usage = 0;
    if (bits->size() > 0) usage |= reversed_bits((*bits)[0]);
    if (bits->size() > 1) usage |= static_cast<std::uint16_t>(reversed_bits((*bits)[1]) << 8);
    cert.key_usage = usage;
    return {};
}

// Collects the purposes as dotted OID text in encoded order. The flag is set apart from the list,
// so an extension that is present but lists nothing can be told from an absent one.
result<void> read_ext_key_usage(der_reader value, certificate& cert) {
    cert.has_ext_key_usage = true;
    X509_TRY(purposes, value.read_sequence());
    while (!purposes->exhausted()) {
        X509_TRY(purpose, purposes->read_object_identifier());
        cert.ext_key_usage.push_back(std::move(*purpose));
    }
    return {};
}

result<void> read_subject_alt_name(der_reader value, certificate& cert) {
    X509_TRY(names, value.read_sequence());
    while (!names->exhausted()) {
        X509_TRY(name, names->read_tlv());
        // GeneralName is a CHOICE told apart by context-specific tag: 2 is a dNSName and 7 an
        // iPAddress. Other forms, such as an rfc822Name with tag 1, are stepped over and do not
        // fail the parse.
        if (name->cls != context_specific) continue;
        if (name->tag == 2) {
            cert.dns_names.push_back(text_of(name->value));
        } else if (name->tag == 7) {
            // The octet count is the only thing that tells IPv4 from IPv6 here, so another size
            // has no meaning and fails the certificate.
            if (name->value.size() != 4 && name->value.size() != 16) return fail("x509: an iPAddress SAN is 4 or 16 octets");
            cert.ip_addresses.push_back(copy(name->value));
        }
    }
    return {};
}

// Each description pairs an access method with a location. Only the OCSP method with a URI
// location (tag 6) is kept; a caIssuers entry must still be well formed but adds nothing.
result<void> read_authority_info_access(der_reader value, certificate& cert) {
    X509_TRY(descriptions, value.read_sequence());
    while (!descriptions->exhausted()) {
        X509_TRY(description, descriptions->read_sequence());
        X509_TRY(method, description->read_object_identifier());
        X509_TRY(location, description->read_tlv());
        if (*method == "1.3.6.1.5.5.7.48.1" && location->cls == context_specific && location->tag == 6) {
            cert.ocsp_urls.push_back(text_of(location->value));
        }
    }
    return {};
}

result<void> read_tls_feature(der_reader value, certificate& cert) {
    X509_TRY(features, value.read_sequence());
    while (!features->exhausted()) {
        X509_TRY(feature, features->read_small_integer());
        // Other feature numbers are passed over, so the list 5, 17 sets the flag just as 5 alone
        // does.
        if (*feature == 5) cert.must_staple = true;  // status_request
    }
    return {};
}

// Extensions of every Extensions field met so far are in `seen`: RFC 5280 allows each
// extension once, and merging two (a later nameConstraints replacing the first, a second
// basicConstraints setting cA) would let a certificate say two things at once.
result<void> read_extensions_once(der_reader extensions, certificate& cert, std::set<std::string>& seen) {
    while (!extensions.exhausted()) {
        X509_TRY(extension, extensions.read_sequence());
        X509_TRY(id, extension->read_object_identifier());
        bool critical = false;
        // The critical flag defaults to FALSE and is then left out of the encoding, so the octet
        // string may follow the OID directly.
        if (is(peek(*extension), universal, static_cast<std::uint32_t>(universal_tag::boolean))) {
            X509_TRY(flag, extension->read_boolean());
            critical = *flag;
        }
        X509_TRY(contents, extension->expect(universal_tag::octet_string));
        // This runs before the dispatch, so a repeated extension is refused before its value can
        // touch the record. It covers OIDs that have no branch below as well.
        if (!seen.insert(*id).second) return fail("x509: duplicate extension " + *id);
        const der_reader value(*contents);
        // The default state is success. An extension without a branch leaves it so, as do the two
        // branches that store their result themselves.
        result<void> handled;
        if (*id == oid::ext_basic_constraints) {
            handled = read_basic_constraints(value, cert);
        } else if (*id == oid::ext_key_usage) {
            handled = read_key_usage(value, cert);
        } else if (*id == oid::ext_ext_key_usage) {
            handled = read_ext_key_usage(value, cert);
        } else if (*id == oid::ext_subject_alt_name) {
            handled = read_subject_alt_name(value, cert);
        } else if (*id == oid::ext_crl_distribution_points) {
            // The detail reader takes its cursor by reference and advances it, while value is
            // const; hence the local copy.
            der_reader r = value;
            X509_TRY(urls, detail::read_crl_distribution_points(r));
            cert.crl_urls = std::move(*urls);
        } else if (*id == oid::ext_authority_info_access) {
            handled = read_authority_info_access(value, cert);
        } else if (*id == oid::ext_name_constraints) {
            der_reader r = value;
            X509_TRY(constraints, detail::read_name_constraints(r));
            cert.constraints = std::move(*constraints);
        } else if (*id == oid::ext_tls_feature) {
            handled = read_tls_feature(value, cert);
        } else if (critical) {
            // Reached only by OIDs that match no branch above. The parse goes on, and the list
            // lets whoever judges the certificate refuse it for an extension nobody interpreted.
            // Unknown extensions that are not critical leave no trace.
            cert.unhandled_critical.push_back(*id);
        }
        if (!handled) return handled;
    }
    return {};
}

// Parameters count too: an explicit NULL is stored as the bytes 05 00, so it does not equal an
// identifier with the parameters left out.
bool same_identifier(const detail::algorithm_identifier& a, const detail::algorithm_identifier& b) {
    return a.oid == b.oid && a.parameter_oid == b.parameter_oid && a.parameters == b.parameters;
}

}  // namespace

// Reads in the order the standard fixes, since every step starts where the one before stopped. The
// outer reader supplies tbsCertificate, then signatureAlgorithm, then the signature; a second
// reader covers the fields inside tbsCertificate. Bytes after the outer SEQUENCE are not looked
// at.
result<certificate> parse_certificate(std::span<const std::byte> der) {
    der_reader input(der);
    X509_TRY(outer, input.read_sequence());
    // Taken as a raw element and not with read_sequence, because the signature covers the tag and
    // length octets too and tbs_der must hold them. The SEQUENCE tag is therefore checked by hand.
    X509_TRY(tbs, outer->read_tlv());
    if (tbs->cls != universal || tbs->tag != static_cast<std::uint32_t>(universal_tag::sequence)) {
        return fail("x509: expected tbsCertificate SEQUENCE");
    }
    certificate cert;
    cert.tbs_der = copy(tbs->raw);
    der_reader fields(tbs->value);

    // The version sits in an explicit [0] wrapper and counts from zero, so an encoded 2 means
    // version 3. Without the wrapper the record keeps its default of 1.
    if (is(peek(fields), context_specific, 0)) {
        X509_TRY(wrapper, fields.read_tlv());
        der_reader inner(wrapper->value);
        X509_TRY(version, inner.read_small_integer());
        cert.version = static_cast<std::uint32_t>(*version + 1);
    }
    X509_TRY(serial, fields.read_integer_bytes());
    cert.serial = copy(*serial);
    X509_TRY(inner_algorithm, detail::read_algorithm_identifier(fields));

    // Keeps a name twice: parsed, and as the exact bytes it was read from. The cursor position
    // before and after read_name bounds those bytes, so a name read from position 40 to 62 yields
    // a 22-byte slice. It moves the shared cursor, so the issuer has to be read before the
    // validity and the subject after it.
    auto read_name_with_der = [&](std::vector<std::byte>& raw, std::vector<name_component>& name) -> result<void> {
        const std::size_t start = fields.pos;
        X509_TRY(parsed, detail::read_name(fields));
        raw = copy(fields.data.subspan(start, fields.pos - start));
        name = std::move(*parsed);
        return {};
    };
    X509_TRY(issuer, read_name_with_der(cert.issuer_der, cert.issuer));

    X509_TRY(validity, fields.read_sequence());
    X509_TRY(not_before, validity->read_time());
    X509_TRY(not_after, validity->read_time());
    cert.not_before = *not_before;
    cert.not_after = *not_after;

    X509_TRY(subject, read_name_with_der(cert.subject_der, cert.subject));

    X509_TRY(spki, fields.read_tlv());
    // The whole element, header included, is what id_of hashes later. The second reader then opens
    // the same bytes for classification, which also enforces the SEQUENCE tag.
    cert.spki_der = copy(spki->raw);
    der_reader spki_reader(spki->raw);
    X509_TRY(spki_contents, spki_reader.read_sequence());
    X509_TRY(key, detail::classify_public_key(*spki_contents, cert));

    // Declared outside the loop so that the duplicate check spans several [3] fields, should a
    // certificate carry more than one.
    std::set<std::string> seen_extensions;
    while (!fields.exhausted()) {
        X509_TRY(element, fields.read_tlv());
        // Tags 1 and 2 are the issuer and subject unique identifiers. They are accepted and not
        // recorded.
        if (element->cls == context_specific && (element->tag == 1 || element->tag == 2)) continue;
        if (element->cls != context_specific || element->tag != 3) {
            return fail("x509: unexpected trailing field in tbsCertificate");
        }
        der_reader wrapper(element->value);
        X509_TRY(extensions, wrapper.read_sequence());
        X509_TRY(read, read_extensions_once(*extensions, cert, seen_extensions));
    }

    X509_TRY(outer_algorithm, detail::read_algorithm_identifier(*outer));
    // Only the inner identifier lies within tbs_der, the bytes the signature covers. Requiring
    // equality ties the outer one, from which the signature kind is taken, to signed data.
    if (!same_identifier(*inner_algorithm, *outer_algorithm)) {
        return fail("x509: signatureAlgorithm differs from the tbsCertificate's signature algorithm");
    }
    // An unlisted algorithm gives unknown and not a failure; signature_oid still records which one
    // it was.
    X509_TRY(kind, detail::classify_signature_algorithm(*outer_algorithm));
    cert.signature_alg = *kind;
    cert.signature_oid = outer_algorithm->oid;

    unsigned unused = 0;
    X509_TRY(signature, outer->read_bit_string(unused));
    if (unused != 0) return fail("x509: signature BIT STRING has non-zero unused bits");
    cert.signature = copy(*signature);
    return cert;
}

namespace detail {

// Flattens the name into one list in encoded order. The grouping into SETs is not kept: one SET
// with two attributes and two SETs with one each produce the same components.
result<std::vector<name_component>> read_name(der_reader& reader) {
    X509_TRY(rdns, reader.read_sequence());
    std::vector<name_component> name;
    while (!rdns->exhausted()) {
        X509_TRY(set, rdns->expect(universal_tag::set));
        der_reader attributes(*set);
        while (!attributes.exhausted()) {
            X509_TRY(attribute, attributes.read_sequence());
            X509_TRY(type, attribute->read_object_identifier());
            X509_TRY(value, attribute->read_any_string());
            name.push_back({std::move(*type), std::move(*value)});
        }
    }
    return name;
}

// Sorts the optional parameters by type: an OBJECT IDENTIFIER, as used for EC curves, goes to
// parameter_oid, and another well-formed element is copied whole, header included. An absent
// element leaves has_parameters false.
result<algorithm_identifier> read_algorithm_identifier(der_reader& reader) {
    X509_TRY(fields, reader.read_sequence());
    X509_TRY(id, fields->read_object_identifier());
    algorithm_identifier out;
    out.oid = std::move(*id);
    if (!fields->exhausted()) {
        out.has_parameters = true;
        // A malformed parameters element is left for the algorithm's user to refuse.
        der_reader look = *fields;
        // The look-ahead runs on a copy, so fields still stands at the element when the typed OID
        // read below needs it.
        auto element = look.read_tlv();
        if (element && element->cls == universal &&
            element->tag == static_cast<std::uint32_t>(universal_tag::object_identifier)) {
            auto parameter = fields->read_object_identifier();
            if (parameter) out.parameter_oid = std::move(*parameter);
        } else if (element) {
            out.parameters = copy(element->raw);
        }
    }
    return out;
}

// Most identifiers name their hash, so a table lookup settles them. RSASSA-PSS has one OID for all
// hashes, so its kind comes from the hashAlgorithm in the parameters.
result<signature_algorithm> classify_signature_algorithm(const algorithm_identifier& id) {
    using sa = signature_algorithm;
    const std::pair<std::string_view, sa> direct[] = {
        {oid::rsa_pkcs1_sha1, sa::rsa_pkcs1_sha1},     {oid::rsa_pkcs1_sha256, sa::rsa_pkcs1_sha256},
        {oid::rsa_pkcs1_sha384, sa::rsa_pkcs1_sha384}, {oid::rsa_pkcs1_sha512, sa::rsa_pkcs1_sha512},
        {oid::ecdsa_sha256, sa::ecdsa_sha256},         {oid::ecdsa_sha384, sa::ecdsa_sha384},
        {oid::ecdsa_sha512, sa::ecdsa_sha512},         {oid::ed25519, sa::ed25519},
    };
    for (const auto& [text, kind] : direct) {
        if (id.oid == text) return kind;
    }
    if (id.oid != oid::rsa_pss) return sa::unknown;
    // Parameters that were an OBJECT IDENTIFIER or malformed also end up here, because
    // read_algorithm_identifier leaves the parameters bytes empty for them.
    if (!id.has_parameters || id.parameters.empty()) {
        return fail("x509: RSASSA-PSS without explicit SHA-256 params is not supported");
    }
    der_reader reader(id.parameters);
    X509_TRY(params, reader.read_sequence());
    // Read without the macro so that an empty parameter SEQUENCE and a wrong first tag give the
    // same message. In PSS an absent [0] stands for the default hash, SHA-1, which is not assumed
    // here.
    auto hash_field = params->read_tlv();
    if (!hash_field || hash_field->cls != context_specific || hash_field->tag != 0) {
        return fail("x509: RSASSA-PSS missing explicit hashAlgorithm");
    }
    der_reader hash_reader(hash_field->value);
    X509_TRY(hash, read_algorithm_identifier(hash_reader));
    if (hash->oid == oid::hash_sha256) return sa::rsa_pss_sha256;
    if (hash->oid == oid::hash_sha384) return sa::rsa_pss_sha384;
    if (hash->oid == oid::hash_sha512) return sa::rsa_pss_sha512;
    return sa::unknown;
}

// Expects a reader already inside the SubjectPublicKeyInfo SEQUENCE. It sets key_kind and the
// matching key field; an algorithm it does not know succeeds with key_kind still none, so such a
// certificate can be parsed and pinned by its spki_der.
result<void> classify_public_key(der_reader spki, certificate& cert) {
    X509_TRY(algorithm, read_algorithm_identifier(spki));
    unsigned unused = 0;
    X509_TRY(key, spki.read_bit_string(unused));
    if (unused != 0) return fail("x509: subjectPublicKey has non-zero unused bits");

    if (algorithm->oid == oid::rsa_encryption) {
        der_reader key_reader(*key);
        X509_TRY(numbers, key_reader.read_sequence());
        X509_TRY(modulus, numbers->read_integer_bytes());
        X509_TRY(exponent, numbers->read_integer_bytes());
        // A 4096-bit modulus fills 512 octets, and DER puts a zero octet in front when the top bit
        // is set, making 513. So 513 octets fit only if the first is zero.
        auto n = *modulus;
        // Wider than 4096 bits: not representable, so no supported key.
        if (n.size() > 513 || (n.size() == 513 && n[0] != std::byte{0})) return {};
        // The exponent is folded into 64 bits below, so more than 8 octets would shift the high
        // ones out.
        if (exponent->size() > 8) return fail("x509: RSA exponent too large");
        if (n.size() == 513) n = n.subspan(1);
        cert.key_kind = public_key_kind::rsa;
        cert.rsa_public_key.n = bigint<4096>::from_be_bytes(n);
        std::uint64_t e = 0;
        // Big-endian accumulation: 01 00 01 becomes 0x010001, which is 65537.
        for (auto b : *exponent) e = (e << 8) | static_cast<std::uint8_t>(b);
        cert.rsa_public_key.e = e;
        return {};
    }
    if (algorithm->oid == oid::ec_public_key) {
        if (!algorithm->parameter_oid) return fail("x509: EC key missing namedCurve parameter");
        if (*algorithm->parameter_oid == oid::secp256r1) {
            cert.key_kind = public_key_kind::p256;
        } else if (*algorithm->parameter_oid == oid::secp384r1) {
            cert.key_kind = public_key_kind::p384;
        } else {
            return fail("x509: unsupported EC curve " + *algorithm->parameter_oid);
        }
        // The first octet of an encoded point gives its form: 04 is uncompressed, 02 and 03 are
        // compressed. The stored point keeps this octet, as spki_of needs it.
        if (key->empty() || (*key)[0] != std::byte{0x04}) return fail("x509: EC public key is not an uncompressed point");
        cert.ec_public_point = copy(*key);
        return {};
    }
    if (algorithm->oid == oid::ed25519) {
        // The copy below goes into a fixed 32-byte array, so the size must be settled first.
        if (key->size() != 32) return fail("x509: Ed25519 public key must be 32 bytes");
        cert.key_kind = public_key_kind::ed25519;
        std::copy(key->begin(), key->end(), cert.ed25519_public_key.begin());
        return {};
    }
    return {};
}

// Starts with an empty set, so duplicates are detected within this one field.
result<void> read_extensions(der_reader extensions, certificate& cert) {
    std::set<std::string> seen;
    return read_extensions_once(extensions, cert, seen);
}

result<certificate::name_constraints> read_name_constraints(der_reader& reader) {
    X509_TRY(subtrees, reader.read_sequence());
    certificate::name_constraints out;
    while (!subtrees->exhausted()) {
        X509_TRY(list, subtrees->read_tlv());
        if (list->cls != context_specific || list->tag > 1) return fail("x509: malformed nameConstraints");
        const bool permitted = list->tag == 0;
        // Tag 0 holds the permitted subtrees and tag 1 the excluded ones; the three references
        // send the entries below to the matching side.
        auto& dns = permitted ? out.permitted_dns : out.excluded_dns;
        auto& ips = permitted ? out.permitted_ip : out.excluded_ip;
        auto& dns_names = permitted ? out.permitted_dn : out.excluded_dn;
        der_reader entries(list->value);
        while (!entries.exhausted()) {
            X509_TRY(subtree, entries.expect(universal_tag::sequence));
            der_reader subtree_reader(*subtree);
            X509_TRY(base, subtree_reader.read_tlv());
            if (base->cls != context_specific) continue;
            if (base->tag == 2) {
                dns.push_back(text_of(base->value));
            } else if (base->tag == 7) {
                if (base->value.size() != 8 && base->value.size() != 32) {
                    return fail("x509: an iPAddress name constraint is 8 or 32 octets (address and mask)");
                }
                ips.push_back(copy(base->value));
            } else if (base->tag == 4) {
                // Name is itself a CHOICE, so its [4] tag is explicit and the value holds a
                // complete Name SEQUENCE for read_name.
                der_reader name_reader(base->value);
                X509_TRY(name, read_name(name_reader));
                dns_names.push_back(std::move(*name));
            }
        }
    }
    return out;
}

result<std::vector<std::string>> read_crl_distribution_points(der_reader& reader) {
    X509_TRY(points, reader.read_sequence());
    std::vector<std::string> urls;
    while (!points->exhausted()) {
        X509_TRY(point, points->read_sequence());
        // URLs wait here until the whole point is read, because the cRLIssuer field (tag 2) that
        // rules them out comes after the names. Such a point's list is issued by another
        // authority, and its URLs are dropped.
        std::vector<std::string> found;
        bool separate_issuer = false;
        while (!point->exhausted()) {
            X509_TRY(field, point->read_tlv());
            if (field->cls != context_specific) continue;
            if (field->tag == 0) {
                der_reader name(field->value);
                if (name.exhausted()) continue;
                X509_TRY(full_name, name.read_tlv());
                // Tag 0 is fullName, a list of general names. The other choice, a name relative to
                // the issuer, carries no URL.
                if (full_name->cls == context_specific && full_name->tag == 0) {
                    X509_TRY(uris, read_general_name_uris(der_reader(full_name->value)));
                    found.insert(found.end(), uris->begin(), uris->end());
                }
            } else if (field->tag == 2) {
                separate_issuer = true;
            }
        }
        if (!separate_issuer) urls.insert(urls.end(), found.begin(), found.end());
    }
    return urls;
}

result<std::vector<std::string>> read_general_name_uris(der_reader general_names) {
    std::vector<std::string> uris;
    while (!general_names.exhausted()) {
        X509_TRY(name, general_names.read_tlv());
        if (name->cls == context_specific && name->tag == 6) uris.push_back(text_of(name->value));
    }
    return uris;
}

// The size comparison must come first: std::equal is given no end for b and would read past a
// shorter one.
bool dn_equal(const std::vector<name_component>& a, const std::vector<name_component>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.oid == y.oid && x.value == y.value;
           });
}

// A commonName that is present but empty looks the same to the caller as none at all.
std::string common_name_of(const std::vector<name_component>& name) {
    for (const auto& component : name) {
        if (component.oid == "2.5.4.3") return component.value;
    }
    return {};
}

std::vector<std::byte> der(std::uint8_t tag, std::span<const std::byte> contents) {
    return keys::der::tlv(tag, contents);
}

}  // namespace detail

#undef X509_TRY

}  // namespace ze::networking::crypto::x509

namespace ze::networking::crypto::keys {

std::optional<std::vector<std::byte>> spki_of(const x509::certificate& cert) {
    using x509::public_key_kind;
    switch (cert.key_kind) {
        case public_key_kind::p256:
        case public_key_kind::p384: {
            // The curve is part of the EC algorithm identifier, as its parameter. Ed25519 below
            // has a single OID and no parameters, so its inner SEQUENCE holds just that.
            const auto curve = cert.key_kind == public_key_kind::p256 ? x509::oid::secp256r1 : x509::oid::secp384r1;
            return der::sequence({der::sequence({der::oid(x509::oid::ec_public_key), der::oid(curve)}),
                                  der::bit_string(cert.ec_public_point)});
        }
        case public_key_kind::ed25519:
            return der::sequence({der::sequence({der::oid(x509::oid::ed25519)}), der::bit_string(cert.ed25519_public_key)});
        default:
            return std::nullopt;
    }
}

std::optional<std::array<std::byte, 32>> id_of(const x509::certificate& cert) {
    // Lives outside the branch because spki may point into it until the digest is taken.
    std::optional<std::vector<std::byte>> rebuilt;
    std::span<const std::byte> spki = cert.spki_der;
    // parse_certificate fills spki_der, so the rebuild serves records made another way. An RSA key
    // without spki_der has no identity, as spki_of does not cover RSA.
    if (spki.empty()) {
        rebuilt = spki_of(cert);
        if (!rebuilt) return std::nullopt;
        spki = *rebuilt;
    }
    const auto digest = any_hash::digest(hash_id::sha256, spki);
    std::array<std::byte, 32> id{};
    std::copy(digest.begin(), digest.end(), id.begin());
    return id;
}

}  // namespace ze::networking::crypto::keys
