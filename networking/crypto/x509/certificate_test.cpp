/*
 * Checks the certificate parser against certificates assembled in memory and against the system's
 * CA bundle. The helpers at the top emit DER elements, and cert_parts joins them into a complete
 * certificate whose fields a case can replace before encoding. The refusal cases compare whole
 * error texts, so a certificate that fails for another reason does not pass. The bundle tests need
 * the CA file to be present, and one of them also needs the openssl command and common shell
 * tools, whose answers serve as the reference.
 */
#include "networking/crypto/x509/certificate.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "networking/crypto/openssl_peer.hpp"
#include "networking/crypto/pem.hpp"
#include "networking/crypto/test_vectors.hpp"
#include "networking/crypto/x509/oid.hpp"
#include "tests/support/file_text.hpp"

namespace {

using namespace ze::networking::crypto;
using namespace ze::networking::crypto::x509;
using ze::networking::crypto::testing::from_hex;
using ze::networking::crypto::testing::to_hex;
namespace der = ze::networking::crypto::keys::der;

using bytes = std::vector<std::byte>;

// The caller picks the tag, so one helper serves UTF8String (0x0c), the two time types (0x17 and
// 0x18) and context-specific names such as 0x82 for a dNSName or 0x86 for a URI.
bytes text_element(std::uint8_t tag, std::string_view text) { return der::tlv(tag, std::as_bytes(std::span(text))); }

// Builds one Extension: the OID, the flag, then the value wrapped in an OCTET STRING. The flag is
// written only when true (01 01 ff), since DER leaves out a BOOLEAN equal to its default.
bytes extension(std::string_view id, bool critical, const bytes& value) {
    bytes contents = der::oid(id);
    if (critical) {
        const auto flag = from_hex("0101ff");
        contents.insert(contents.end(), flag.begin(), flag.end());
    }
    const auto octets = der::tlv(0x04, value);
    contents.insert(contents.end(), octets.begin(), octets.end());
    return der::tlv(0x30, contents);
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A small Ed25519 certificate built field by field, so each case changes one thing.
struct cert_parts {
    // An explicit [0] around INTEGER 2, which the parser reports as version 3.
    bytes version = der::tlv(0xa0, from_hex("020102"));
    // The contents are 00 80. The zero octet keeps the INTEGER positive, and the first test
    // expects it to be gone from the stored serial.
    bytes serial = from_hex("02020080");
    bytes inner_algorithm = der::sequence({der::oid(oid::ed25519)});
    // Must equal inner_algorithm or the parser refuses the certificate, so cases about signature
    // algorithms change both.
    bytes outer_algorithm = der::sequence({der::oid(oid::ed25519)});
    bytes name = der::sequence({der::tlv(0x31, der::sequence({der::oid("2.5.4.3"), text_element(0x0c, "pelk test")}))});
    // One date of each type: UTCTime has a two-digit year, 26 for 2026, and GeneralizedTime has
    // four digits.
    bytes validity = der::sequence({text_element(0x17, "260101000000Z"), text_element(0x18, "20361231235959Z")});
    bytes spki = der::sequence({der::sequence({der::oid(oid::ed25519)}), der::bit_string(bytes(32, std::byte{7}))});
    std::vector<bytes> extensions;
    bytes trailing;
    // Arbitrary bytes are enough, because parsing does not verify the signature.
    bytes signature = der::bit_string(bytes(64, std::byte{1}));

    // Joins the parts in tbsCertificate order. The same name is used as issuer and as subject,
    // which makes the two equal in every built certificate.
    bytes encode() const {
        bytes tbs = concat({version, serial, inner_algorithm, name, validity, name, spki});
        // With no extensions the whole field is left out, and no empty list is written. Otherwise
        // the extensions are joined in a SEQUENCE inside the explicit [3] wrapper.
        if (!extensions.empty()) {
            bytes all;
            for (const auto& e : extensions) all.insert(all.end(), e.begin(), e.end());
            const auto field = der::tlv(0xa3, der::tlv(0x30, all));
            tbs.insert(tbs.end(), field.begin(), field.end());
        }
        // Goes after the extensions but inside tbsCertificate, so the parser meets it in its loop
        // over the optional fields.
        tbs.insert(tbs.end(), trailing.begin(), trailing.end());
        return der::sequence({der::tlv(0x30, tbs), outer_algorithm, signature});
    }
};

// One certificate carries each extension the parser interprets, together with entries it should
// pass over: an e-mail SAN, a caIssuers location, a CRL point with its own issuer and two unknown
// extensions.
TEST(parse_certificate, built_certificate_fields) {
    cert_parts parts;
    parts.extensions = {
        extension(oid::ext_basic_constraints, true, from_hex("30060101ff020100")),
        extension(oid::ext_key_usage, true, from_hex("030205a0")),
        extension(oid::ext_ext_key_usage, false, der::sequence({der::oid(oid::eku_server_auth)})),
        extension(oid::ext_subject_alt_name, false,
                  der::sequence({text_element(0x82, "pelk.test"), der::tlv(0x87, from_hex("7f000001")),
                                 text_element(0x81, "root@pelk.test")})),
        extension(oid::ext_tls_feature, false, from_hex("3006020105020111")),
        extension(oid::ext_authority_info_access, false,
                  der::sequence({der::sequence({der::oid("1.3.6.1.5.5.7.48.1"), text_element(0x86, "http://ocsp.test")}),
                                 der::sequence({der::oid("1.3.6.1.5.5.7.48.2"), text_element(0x86, "http://ca.test")})})),
        extension(oid::ext_crl_distribution_points, false,
                  der::sequence({der::sequence({der::tlv(0xa0, der::tlv(0xa0, text_element(0x86, "http://crl.test")))}),
                                 der::sequence({der::tlv(0xa0, der::tlv(0xa0, text_element(0x86, "http://other.test"))),
                                                der::tlv(0xa2, text_element(0x82, "x"))})})),
        extension(oid::ext_name_constraints, true,
                  der::sequence({der::tlv(0xa0, der::sequence({text_element(0x82, ".pelk.test")})),
                                 der::tlv(0xa1, der::sequence({der::tlv(0x87, from_hex("0a000000ff000000"))}))})),
        extension("1.2.3.4", true, from_hex("0500")),
        extension("1.2.3.5", false, from_hex("0500")),
    };
    auto cert = parse_certificate(parts.encode());
    ASSERT_TRUE(cert) << cert.error();
    EXPECT_EQ(cert->version, 3u);
    EXPECT_EQ(to_hex(cert->serial), "80");
    EXPECT_EQ(x509::detail::common_name_of(cert->subject), "pelk test");
    EXPECT_TRUE(x509::detail::dn_equal(cert->issuer, cert->subject));
    // The raw issuer must be the encoded bytes with their header, not a re-encoding of the parsed
    // components.
    EXPECT_EQ(cert->issuer_der, parts.name);
    EXPECT_EQ(cert->not_before.year, 2026);
    EXPECT_EQ(cert->not_after.year, 2036);
    EXPECT_EQ(cert->key_kind, public_key_kind::ed25519);
    EXPECT_EQ(cert->spki_der, parts.spki);
    EXPECT_TRUE(cert->has_basic_constraints);
    EXPECT_TRUE(cert->is_ca);
    // Contents 02 01 00 are an explicit limit of zero, which has to stay distinct from a missing
    // limit.
    EXPECT_EQ(cert->path_length, 0);
    // The byte a0 has its first and third bits set, so KeyUsage bits 0 and 2 appear as 0x0005.
    EXPECT_EQ(cert->key_usage, 0x0005);
    EXPECT_EQ(cert->ext_key_usage, std::vector<std::string>{std::string(oid::eku_server_auth)});
    EXPECT_EQ(cert->dns_names, std::vector<std::string>{"pelk.test"});
    ASSERT_EQ(cert->ip_addresses.size(), 1u);
    EXPECT_EQ(to_hex(cert->ip_addresses[0]), "7f000001");
    // The extension lists features 5 and 17; the 5 alone sets this flag.
    EXPECT_TRUE(cert->must_staple);
    EXPECT_EQ(cert->ocsp_urls, std::vector<std::string>{"http://ocsp.test"});
    EXPECT_EQ(cert->crl_urls, std::vector<std::string>{"http://crl.test"});
    ASSERT_TRUE(cert->constraints);
    EXPECT_EQ(cert->constraints->permitted_dns, std::vector<std::string>{".pelk.test"});
    EXPECT_EQ(cert->constraints->excluded_ip.size(), 1u);
    // Both unknown extensions hold the same value and differ in the critical flag, and only the
    // critical one is reported.
    EXPECT_EQ(cert->unhandled_critical, std::vector<std::string>{"1.2.3.4"});
    EXPECT_EQ(cert->signature_alg, signature_algorithm::ed25519);
    EXPECT_EQ(cert->signature.size(), 64u);
    auto id = keys::id_of(*cert);
    ASSERT_TRUE(id);
    // The identity hashes the complete SubjectPublicKeyInfo element, header included. Rebuilding
    // that element from the bare key, on the next line, must give the same bytes.
    EXPECT_EQ(to_hex(*id), to_hex(any_hash::digest(hash_id::sha256, parts.spki)));
    EXPECT_EQ(*keys::spki_of(*cert), parts.spki);
}

TEST(parse_certificate, key_usage_bits) {
    // The first content octet counts unused bits and the flags follow. In 0303000080 the flags are
    // 00 80, so the top bit of the second byte becomes bit 8, or 0x0100. Three flag bytes of ff
    // still give 0xffff, as the third is not used, and 030100 has no flag bytes and gives 0.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"030205a0", 0x0005}, {"03020780", 0x0001}, {"0303000080", 0x0100}, {"030400ffffff", 0xffff}, {"0301 00", 0}};
    for (const auto& [hex, want] : cases) {
        std::string compact;
        // Spaces in the table are for reading only and are removed before the hex is decoded.
        for (char c : std::string(hex)) if (c != ' ') compact += c;
        cert_parts parts;
        parts.extensions = {extension(oid::ext_key_usage, true, from_hex(compact))};
        auto cert = parse_certificate(parts.encode());
        ASSERT_TRUE(cert) << hex << ": " << cert.error();
        EXPECT_EQ(cert->key_usage, want) << hex;
    }
}

TEST(parse_certificate, versions_and_trailing_bytes) {
    // An absent field and an encoded 0 both mean version 1. An encoded 7 gives 8: the parser
    // records the number and leaves the judgement to its caller.
    const std::pair<const char*, std::uint32_t> versions[] = {{"", 1}, {"a003020100", 1}, {"a003020107", 8}};
    for (const auto& [hex, want] : versions) {
        cert_parts parts;
        parts.version = from_hex(hex);
        auto cert = parse_certificate(parts.encode());
        ASSERT_TRUE(cert) << hex;
        EXPECT_EQ(cert->version, want);
    }
    auto with_tail = cert_parts{}.encode();
    // A byte after the outer SEQUENCE does not make the parse fail, whereas an unexpected field
    // inside tbsCertificate does, as the refusals below show.
    with_tail.push_back(std::byte{0});
    EXPECT_TRUE(parse_certificate(with_tail));
    cert_parts unique_ids;
    // Two one-byte elements tagged [1] and [2], the places of the issuer and subject unique
    // identifiers, which the parser skips.
    unique_ids.trailing = from_hex("810100820100");
    EXPECT_TRUE(parse_certificate(unique_ids.encode()));
}

// Every case starts from a valid certificate and applies its change before encoding, so the
// expected text belongs to that change alone.
TEST(parse_certificate, refusals) {
    struct refusal {
        const char* what;
        std::function<void(cert_parts&)> change;
        std::string error;
    };
    const refusal cases[] = {
        {"two basicConstraints",
         [](cert_parts& p) {
             // The first value is an empty SEQUENCE and the second sets cA. Merging them would
             // turn the certificate into a CA, so the repetition itself must fail.
             p.extensions = {extension(oid::ext_basic_constraints, true, from_hex("3000")),
                             extension(oid::ext_basic_constraints, true, from_hex("30030101ff"))};
         },
         "x509: duplicate extension 2.5.29.19"},
        {"an extension OID with a leading 0x80 byte",
         [](cert_parts& p) {
             p.extensions = {der::sequence({from_hex("0604551d8013"), der::tlv(0x04, from_hex("30030101ff"))})};
         },
         "asn1: malformed OBJECT IDENTIFIER"},
        {"a universal field after the extensions", [](cert_parts& p) { p.trailing = from_hex("0500"); },
         "x509: unexpected trailing field in tbsCertificate"},
        {"a context-specific 4 after the subject key", [](cert_parts& p) { p.trailing = from_hex("8400"); },
         "x509: unexpected trailing field in tbsCertificate"},
        {"NULL parameters inside only",
         [](cert_parts& p) {
             // NULL and absent parameters are different encodings, and the comparison of the two
             // identifiers is strict about it.
             p.inner_algorithm = der::sequence({der::oid(oid::rsa_pkcs1_sha256), from_hex("0500")});
             p.outer_algorithm = der::sequence({der::oid(oid::rsa_pkcs1_sha256)});
         },
         "x509: signatureAlgorithm differs from the tbsCertificate's signature algorithm"},
        {"a BMPString name",
         [](cert_parts& p) {
             // Tag 1e is a BMPString, here a two-byte letter A, which is outside the string types
             // the reader accepts.
             p.name = der::sequence({der::tlv(0x31, der::sequence({der::oid("2.5.4.3"), from_hex("1e020041")}))});
         },
         "asn1: expected a string type"},
        {"a five-byte iPAddress SAN",
         [](cert_parts& p) {
             p.extensions = {extension(oid::ext_subject_alt_name, false, der::sequence({der::tlv(0x87, bytes(5))}))};
         },
         "x509: an iPAddress SAN is 4 or 16 octets"},
        {"a P-521 key",
         [](cert_parts& p) {
             // The point begins with 04, so its form is acceptable and the curve OID alone causes
             // the refusal.
             p.spki = der::sequence({der::sequence({der::oid(oid::ec_public_key), der::oid("1.3.132.0.35")}),
                                     der::bit_string(from_hex("0400"))});
         },
         "x509: unsupported EC curve 1.3.132.0.35"},
        {"a compressed P-256 point",
         [](cert_parts& p) {
             // The size of 33 and the leading 02 are those of a compressed P-256 point: a form
             // octet and one 32-byte coordinate.
             p.spki = der::sequence({der::sequence({der::oid(oid::ec_public_key), der::oid(oid::secp256r1)}),
                                     der::bit_string(bytes(33, std::byte{2}))});
         },
         "x509: EC public key is not an uncompressed point"},
        {"a 31-byte Ed25519 key",
         [](cert_parts& p) {
             p.spki = der::sequence({der::sequence({der::oid(oid::ed25519)}), der::bit_string(bytes(31))});
         },
         "x509: Ed25519 public key must be 32 bytes"},
        {"PSS without parameters",
         [](cert_parts& p) { p.inner_algorithm = p.outer_algorithm = der::sequence({der::oid(oid::rsa_pss)}); },
         "x509: RSASSA-PSS without explicit SHA-256 params is not supported"},
        {"an unused bit in the signature", [](cert_parts& p) { p.signature = from_hex("030201ff"); },
         "x509: signature BIT STRING has non-zero unused bits"},
        {"a wrong nameConstraints tag",
         [](cert_parts& p) { p.extensions = {extension(oid::ext_name_constraints, true, from_hex("3002a200"))}; },
         "x509: malformed nameConstraints"},
    };
    for (const auto& c : cases) {
        cert_parts parts;
        c.change(parts);
        // The parts are created anew for each case, so no change carries over to the next.
        auto cert = parse_certificate(parts.encode());
        ASSERT_FALSE(cert) << c.what;
        EXPECT_EQ(cert.error(), c.error) << c.what;
    }
}

TEST(parse_certificate, key_and_signature_classes) {
    cert_parts pss;
    const auto pss_params = [](std::string_view hash) {
        // The [0] field of the parameters wraps the hash's own AlgorithmIdentifier, from which the
        // parser takes the signature kind.
        return der::sequence({der::oid(oid::rsa_pss), der::sequence({der::tlv(0xa0, der::sequence({der::oid(hash)}))})});
    };
    pss.inner_algorithm = pss.outer_algorithm = pss_params(oid::hash_sha384);
    EXPECT_EQ(parse_certificate(pss.encode())->signature_alg, signature_algorithm::rsa_pss_sha384);
    // SHA-1 named explicitly is a readable identifier without a matching kind, so parsing succeeds
    // with unknown. Parameters that are missing altogether are an error instead.
    pss.inner_algorithm = pss.outer_algorithm = pss_params(oid::hash_sha1);
    EXPECT_EQ(parse_certificate(pss.encode())->signature_alg, signature_algorithm::unknown);

    cert_parts dsa;
    // A DSA key OID. An unsupported key type is not a parse failure; the certificate comes back
    // with no key kind.
    dsa.spki = der::sequence({der::sequence({der::oid("1.2.840.10040.4.1")}), der::bit_string(from_hex("020101"))});
    EXPECT_EQ(parse_certificate(dsa.encode())->key_kind, public_key_kind::none);

    // Builds an RSA key of the wanted sizes. The filler c1 has its top bit set, so a zero octet
    // goes in front to keep the modulus positive: 512 bytes are encoded as 513.
    const auto rsa_spki = [](std::size_t modulus_bytes, std::size_t exponent_bytes) {
        bytes modulus(modulus_bytes, std::byte{0xc1});
        modulus.insert(modulus.begin(), std::byte{0});
        return der::sequence({der::sequence({der::oid(oid::rsa_encryption), from_hex("0500")}),
                              der::bit_string(der::sequence({der::tlv(0x02, modulus),
                                                             der::tlv(0x02, bytes(exponent_bytes, std::byte{1}))}))});
    };
    cert_parts rsa;
    // The largest modulus that fits, with an exponent of four 01 octets that reads back as
    // 0x01010101.
    rsa.spki = rsa_spki(512, 4);
    auto r4096 = parse_certificate(rsa.encode());
    ASSERT_TRUE(r4096) << r4096.error();
    EXPECT_EQ(r4096->key_kind, public_key_kind::rsa);
    EXPECT_EQ(r4096->rsa_public_key.e, 0x01010101u);
    EXPECT_FALSE(keys::spki_of(*r4096));
    // A modulus of 1024 bytes is 8192 bits, too wide for the record, so the certificate parses
    // without a key kind.
    rsa.spki = rsa_spki(1024, 3);
    EXPECT_EQ(parse_certificate(rsa.encode())->key_kind, public_key_kind::none);
    // The modulus is of ordinary size here, because an oversized one would return before the
    // exponent is examined. Nine octets exceed the 64 bits the exponent is stored in.
    rsa.spki = rsa_spki(256, 9);
    EXPECT_EQ(parse_certificate(rsa.encode()).error(), "x509: RSA exponent too large");
}

// Comparison is byte for byte, so a and A differ. A name without a commonName gives the empty
// string.
TEST(dn_equal, compares_oids_and_contents_only) {
    const std::vector<name_component> a{{"2.5.4.3", "a"}};
    EXPECT_TRUE(x509::detail::dn_equal(a, {{"2.5.4.3", "a"}}));
    EXPECT_FALSE(x509::detail::dn_equal(a, {{"2.5.4.3", "A"}}));
    EXPECT_FALSE(x509::detail::dn_equal(a, {}));
    EXPECT_EQ(x509::detail::common_name_of({{"2.5.4.6", "NL"}}), "");
}

// A bundle that cannot be decoded is recorded as a failure and an empty list is returned, so
// callers go on running and must cope with no blocks.
std::vector<pem_block> system_bundle() {
    const std::string text = ze::test::read_file("/etc/ssl/certs/ca-certificates.crt");
    auto blocks = pem_decode_all(text);
    EXPECT_TRUE(blocks) << blocks.error();
    return blocks ? *blocks : std::vector<pem_block>{};
}

// Every certificate of the system bundle parses, as many as openssl counts, and a few
// agree with openssl on serial, expiry and key identity.
TEST(parse_certificate, system_bundle_agrees_with_openssl) {
    const auto blocks = system_bundle();
    std::vector<certificate> certs;
    for (const auto& block : blocks) {
        ASSERT_EQ(block.label, "CERTIFICATE");
        auto cert = parse_certificate(block.der);
        ASSERT_TRUE(cert) << cert.error();
        certs.push_back(std::move(*cert));
    }
    ze::networking::crypto::testing::openssl_peer openssl;
    // The last line of openssl's listing states the total, which shows that the PEM decoding
    // dropped or invented no certificate.
    const std::string count = openssl.run("openssl storeutl -noout -certs /etc/ssl/certs/ca-certificates.crt | tail -1");
    EXPECT_EQ(count, "Total found: " + std::to_string(certs.size()) + "\n");

    bool checked_ec = false;
    for (std::size_t i = 0; i < certs.size(); ++i) {
        const auto& cert = certs[i];
        const bool ec = cert.key_kind == public_key_kind::p256 || cert.key_kind == public_key_kind::p384;
        const bool first_ec = ec && !checked_ec;
        // Running openssl on every certificate would start many processes, so a sample stands for
        // the rest: the first, the middle and the last, plus the first EC certificate. With 140
        // certificates that is 0, 70 and 139 and the EC one.
        if (!(i == 0 || i == certs.size() / 2 || i + 1 == certs.size() || first_ec)) continue;
        checked_ec = checked_ec || ec;
        openssl.write("c.der", blocks[i].der);
        const std::string serial = openssl.run("openssl x509 -inform DER -in c.der -noout -serial");
        std::string ours = to_hex(cert.serial);
        // openssl prints the serial in upper case, so ours is raised to match before comparing.
        for (auto& c : ours) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(serial, "serial=" + ours + "\n");
        // The printed expiry date goes through date to become Unix seconds, which avoids comparing
        // date formats.
        const std::string end = openssl.run(
            "date -u -d \"$(openssl x509 -inform DER -in c.der -noout -enddate | cut -d= -f2)\" +%s");
        EXPECT_EQ(end, std::to_string(cert.not_after.to_unix_seconds()) + "\n");
        // openssl extracts the key and encodes it as DER again, so the hash is an independent
        // computation of the key identity. The cut removes the file name column that sha256sum
        // adds.
        const std::string id = openssl.run(
            "openssl x509 -inform DER -in c.der -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum | cut -c1-64");
        EXPECT_EQ(id, to_hex(*keys::id_of(cert)) + "\n");
        if (ec) {
            // For EC keys, the encoding rebuilt from curve and point must equal the one found in a
            // real certificate.
            EXPECT_EQ(keys::spki_of(cert), cert.spki_der);
        }
    }
    // Without an EC certificate in the bundle the rebuild comparison would be skipped silently, so
    // its absence counts as a failure. An empty bundle fails here as well.
    EXPECT_TRUE(checked_ec);
}

TEST(parse_certificate, every_truncation_of_a_real_certificate_fails) {
    const auto blocks = system_bundle();
    // front() on an empty vector is undefined, so the test stops here when the bundle gave
    // nothing.
    ASSERT_FALSE(blocks.empty());
    const auto& der_bytes = blocks.front().der;
    // Tries each proper prefix, from no bytes up to one byte short. The full length is left out
    // because it is valid.
    for (std::size_t n = 0; n < der_bytes.size(); ++n) {
        EXPECT_FALSE(parse_certificate(std::span(der_bytes).first(n))) << n;
    }
}

}  // namespace
