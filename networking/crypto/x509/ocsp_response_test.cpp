/*
 * Tests the request builder, the parser and the judgement in two ways. Responses from the ocsp_pki
 * fixture are compared with what the openssl tool says, then altered one field at a time to reach
 * each refusal. Responses assembled by hand in basic_parts cover encodings that the fixture files
 * don't supply, and they go only through the parser because their signature is a dummy. The
 * expected error sentences are compared in full, so rewording a message in the implementation
 * breaks these tests.
 */
#include "networking/crypto/x509/ocsp_response.hpp"

#include <gtest/gtest.h>

#include "networking/crypto/test_vectors.hpp"
#include "networking/crypto/x509/oid.hpp"
#include "networking/crypto/x509/test_pki.hpp"

namespace {

using namespace ze::networking::crypto::x509;
using ze::networking::crypto::testing::from_hex;
using ze::networking::crypto::testing::ocsp_pki;
using ze::networking::crypto::testing::test_pki;
using ze::networking::crypto::testing::to_hex;
namespace der = ze::networking::crypto::keys::der;
using bytes = std::vector<std::byte>;

// Parses a fixture file. A failure is recorded without stopping the test, and the empty response
// returned then makes the caller's own checks fail too.
ocsp_response response(const std::string& name) {
    auto parsed = parse_ocsp_response(ocsp_pki().bytes(name));
    EXPECT_TRUE(parsed) << name << ": " << parsed.error();
    return parsed ? *parsed : ocsp_response{};
}

// Folds a verdict or an error into one string so that each case is a single comparison. The issuer
// is the fixture's ca and the policy is the default one.
std::string judged(const ocsp_response& r, const std::string& cert, std::int64_t now) {
    auto verdict = ocsp_status(r, ocsp_pki().load(cert), ocsp_pki().load("ca"), now, verify_policy{});
    if (!verdict) return verdict.error();
    return verdict->revoked ? verdict->reason : "good";
}

TEST(build_ocsp_request, equals_openssl_byte_for_byte) {
    const auto ca = ocsp_pki().load("ca");
    // Comparing whole encodings also fixes the choice of SHA-1, the NULL parameters and the
    // absence of a nonce.
    for (const std::string name : {"good", "revoked", "high"}) {
        EXPECT_EQ(to_hex(build_ocsp_request(ocsp_pki().load(name), ca)), to_hex(ocsp_pki().bytes(name + ".req.der")))
            << name;
    }
    // Serial 8f01 goes out as the INTEGER contents 00 8f 01.
    EXPECT_NE(to_hex(ocsp_pki().bytes("high.req.der")).find("0203008f01"), std::string::npos);
}

// Responses of `openssl ocsp -index`, signed by the CA (named by name or by key hash) and by
// a delegated responder, judged as `openssl ocsp -respin` judges them.
TEST(ocsp_status, agrees_with_openssl_ocsp) {
    // The time comes from the fixture and not from the clock, because the responses are valid for
    // a limited time.
    const std::int64_t now = ocsp_pki().made_at();
    for (const std::string cert : {"good", "revoked", "high"}) {
        for (const std::string signer : {"ca", "cakey", "responder"}) {
            const std::string name = cert + "." + signer + ".der";
            // The tool judges the same file first, so a wrong fixture shows up as a failure of its
            // own and isn't mistaken for a fault in ocsp_status.
            const auto peer = ocsp_pki().run("openssl ocsp -respin " + name + " -issuer ca.pem -cert " + cert +
                                        ".pem -CAfile ca.pem 2>&1");
            // Both revoked and high are expected to be revoked. The latter carries the serial with
            // its top bit set, so it also tests the serial comparison in is_about.
            const std::string status = cert == "good" ? "good" : "revoked";
            EXPECT_NE(peer.output.find(cert + ".pem: " + status), std::string::npos) << name << "\n" << peer.output;
            EXPECT_EQ(judged(response(name), cert, now),
                      status == "good" ? "good" : "revoked, says its OCSP responder")
                << name;
        }
    }
    const auto by_key = response("good.cakey.der");
    EXPECT_TRUE(by_key.responder_by_key);
    // The length of a SHA-1 digest.
    EXPECT_EQ(by_key.responder_key_hash.size(), 20u);
    const auto delegated = response("good.responder.der");
    EXPECT_FALSE(delegated.responder_by_key);
    EXPECT_EQ(ze::networking::crypto::x509::detail::common_name_of(delegated.responder_name), "responder");
    // The next lines index certs and responses, so the sizes are asserted and not merely expected.
    ASSERT_EQ(delegated.certs.size(), 1u);
    EXPECT_EQ(delegated.signature_alg, signature_algorithm::ecdsa_sha256);
    ASSERT_EQ(delegated.responses.size(), 1u);
    EXPECT_EQ(delegated.responses[0].next_update, delegated.responses[0].this_update + 86400);
    auto verdict = ocsp_status(delegated, ocsp_pki().load("good"), ocsp_pki().load("ca"), now, verify_policy{});
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->valid_until, delegated.responses[0].this_update + 86400);
    // This response is signed and current, yet its entry has the unknown status, which must end in
    // an error and not in good.
    EXPECT_EQ(judged(response("unknown.ca.der"), "ca", now), "the responder doesn't know the certificate");
}

TEST(ocsp_status, refusals) {
    const std::int64_t now = ocsp_pki().made_at();
    EXPECT_EQ(judged(response("good.responder_server.der"), "good", now),
              "the responder's certificate is not for OCSP signing");
    const auto responder = ocsp_pki().load("responder");
    // One second past notAfter the responder's certificate fails. Its check runs before the
    // freshness check, so its message is the one reported.
    EXPECT_EQ(judged(response("good.responder.der"), "good", responder.not_after.to_unix_seconds() + 1),
              "the responder's certificate is not valid now");
    EXPECT_EQ(judged(response("good.ca.der"), "revoked", now), "the response is about another certificate");
    {
        auto r = response("good.responder.der");
        // Passing the good certificate as its own issuer makes the ResponderID miss the issuer,
        // find the enclosed responder and then fail on the issuer's name.
        auto other_issuer = ocsp_status(r, ocsp_pki().load("good"), ocsp_pki().load("good"), now, verify_policy{});
        EXPECT_EQ(other_issuer.error(), "the responder's certificate is not the issuer's");
        r = response("good.responder.der");
        // Only the signed bytes change. The parsed subject stays intact, so the responder is still
        // found and the failure comes from its signature.
        r.certs[0].tbs_der.back() ^= std::byte{1};
        EXPECT_EQ(judged(r, "good", now), "the responder's certificate: invalid signature in the chain");
        // The bytes are still damaged from the step before, so getting the SHA-1 message shows
        // that the algorithm is refused before the signature is checked.
        r.certs[0].signature_alg = signature_algorithm::rsa_pkcs1_sha1;
        EXPECT_EQ(judged(r, "good", now), "the responder's certificate is signed with SHA-1");
        r.certs.clear();
        EXPECT_EQ(judged(r, "good", now), "the response is signed by neither the issuer nor a responder it named");
    }
    {
        auto r = response("good.ca.der");
        // As above, but for the response's own signature; the parsed entries are untouched.
        r.tbs_der.back() ^= std::byte{1};
        EXPECT_EQ(judged(r, "good", now), "the response's signature: invalid signature in the chain");
        r.signature_alg = signature_algorithm::rsa_pkcs1_sha1;
        EXPECT_EQ(judged(r, "good", now), "the response is signed with SHA-1");
    }
    // Freshness, 300 seconds either way.
    const auto ca_signed = response("good.ca.der");
    const std::int64_t this_update = ca_signed.responses[0].this_update;
    // These four lines test the last accepted and the first refused second at each end.
    EXPECT_EQ(judged(ca_signed, "good", this_update - 300), "good");
    EXPECT_EQ(judged(ca_signed, "good", this_update - 301), "the response is not valid yet");
    EXPECT_EQ(judged(ca_signed, "good", this_update + 86400 + 300), "good");
    EXPECT_EQ(judged(ca_signed, "good", this_update + 86400 + 301), "the response is out of date");
    const auto open = response("good.open.der");
    ASSERT_EQ(open.responses.size(), 1u);
    EXPECT_FALSE(open.responses[0].next_update);
    const std::int64_t open_update = open.responses[0].this_update;
    // At this time the verdict is still given although valid_until lies 300 seconds in the past,
    // since the tolerance is not added to the deadline.
    auto verdict = ocsp_status(open, ocsp_pki().load("good"), ocsp_pki().load("ca"), open_update + 86400 + 300, {});
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(verdict->valid_until, open_update + 86400);
    EXPECT_EQ(judged(open, "good", open_update + 86400 + 301), "the response is out of date");
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Wraps a basic response in the outer layers with status 0. The type can be replaced to test the
// refusal of other response types.
bytes successful(const bytes& basic, std::string_view type = oid::ocsp_basic) {
    return der::sequence(
        {from_hex("0a0100"), der::tlv(0xa0, der::sequence({der::oid(type), der::tlv(0x04, basic)}))});
}

// A BasicOCSPResponse around one SingleResponse, each part replaceable.
struct basic_parts {
    // Names the responder by key. The 20 bytes match no real key, which doesn't matter to the
    // parser.
    bytes responder = der::tlv(0xa2, der::tlv(0x04, bytes(20, std::byte{1})));
    bytes hash = der::sequence({der::oid(oid::hash_sha1), from_hex("0500")});
    // The name hash, the key hash and a serial with two needless leading zeros, which parsing must
    // strip.
    bytes cert_id_rest = cat({der::tlv(0x04, bytes(20)), der::tlv(0x04, bytes(20)), from_hex("020400008f01")});
    bytes status = from_hex("8000");
    // Well formed but not a real signature: 64 zero bytes with no unused bits.
    bytes signature = der::bit_string(bytes(64));
    // Empty by default, so the encoding ends after the signature and the parser's case without
    // certificates is covered.
    bytes certs;

    bytes encode() const {
        const auto time = der::tlv(0x18, std::as_bytes(std::span(std::string_view("20261214000000Z"))));
        // The entry carries nextUpdate under tag 0 and an empty element under tag 1, which the
        // parser must skip.
        const auto single = der::sequence({der::tlv(0x30, cat({hash, cert_id_rest})), status, time,
                                           der::tlv(0xa0, time), der::tlv(0xa1, der::sequence({}))});
        // The version is written out here, so the parser's look-ahead has to step over it.
        const auto tbs = der::sequence({der::tlv(0xa0, from_hex("020100")), responder, time, der::sequence({single})});
        return successful(der::tlv(0x30, cat({tbs, der::sequence({der::oid(oid::ecdsa_sha256)}), signature, certs})));
    }
};

TEST(parse_ocsp_response, built_responses_and_refusals) {
    auto ok = parse_ocsp_response(basic_parts{}.encode());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->responder_by_key);
    ASSERT_EQ(ok->responses.size(), 1u);
    EXPECT_EQ(to_hex(ok->responses[0].cert_id.serial), "8f01");  // 00 00 8f 01 is the same serial
    EXPECT_EQ(ok->responses[0].status, 0u);
    EXPECT_TRUE(ok->responses[0].next_update);

    for (const auto& [status, text] : std::vector<std::pair<std::string, std::string>>{
             {"03", "tryLater"}, {"04", "4"}, {"09", "an unknown status"}}) {
        // A sequence holding nothing but the one-byte status.
        auto r = parse_ocsp_response(from_hex("30030a01" + status));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->tbs_der.empty());
        // Empty certificates are enough here, because ocsp_status returns on the status before it
        // looks at them.
        EXPECT_EQ(ocsp_status(*r, {}, {}, 0, {}).error(), "the responder answered " + text);
    }

    basic_parts unknown_status;
    unknown_status.status = from_hex("8200");
    EXPECT_EQ(parse_ocsp_response(unknown_status.encode())->responses[0].status, 2u);
    // Tag 6 is not defined for CertStatus; every context tag above 1 counts as unknown.
    unknown_status.status = from_hex("a600");
    EXPECT_EQ(parse_ocsp_response(unknown_status.encode())->responses[0].status, 2u);

    basic_parts sha384;
    sha384.hash = der::sequence({der::oid(oid::hash_sha384)});
    basic_parts short_id;
    // The CertID stops after its first hash, so reading the key hash fails.
    short_id.cert_id_rest = der::tlv(0x04, bytes(20));
    basic_parts universal_status;
    // The universal class is refused outright and not taken for unknown.
    universal_status.status = from_hex("0500");
    basic_parts responder_tag3;
    responder_tag3.responder = der::tlv(0xa3, from_hex("0400"));
    basic_parts unused_bits;
    // A bit string that declares one unused bit.
    unused_bits.signature = from_hex("03020100");
    basic_parts garbage_cert;
    garbage_cert.certs = der::tlv(0xa0, der::sequence({from_hex("3003020100")}));
    // The expected text is taken from parse_certificate itself, so the case checks the prefix and
    // the forwarding and not that parser's wording.
    const std::string garbage_error = parse_certificate(from_hex("3003020100")).error();

    const std::pair<bytes, std::string> refusals[] = {
        {from_hex("30040a020000"), "ocsp: malformed responseStatus"},
        {from_hex("30030a0100"), "ocsp: a successful response without responseBytes"},
        {successful(from_hex("3000"), "1.3.6.1.5.5.7.48.1.2"), "ocsp: a response of type 1.3.6.1.5.5.7.48.1.2"},
        {sha384.encode(), "ocsp: a CertID hashed with 2.16.840.1.101.3.4.2.2"},
        {short_id.encode(), "ocsp: malformed CertID"},
        {universal_status.encode(), "ocsp: malformed CertStatus"},
        {responder_tag3.encode(), "ocsp: malformed ResponderID"},
        {unused_bits.encode(), "ocsp: malformed signature"},
        {garbage_cert.encode(), "ocsp: a responder certificate: " + garbage_error},
    };
    for (const auto& [input, text] : refusals) {
        auto r = parse_ocsp_response(input);
        // Asserted because the next line reads the error, which exists only after a failure.
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), text);
    }
    // Zero keeps its one byte, while an empty serial stays empty.
    EXPECT_EQ(to_hex(ze::networking::crypto::x509::detail::minimal_serial(from_hex("0000"))), "00");
    EXPECT_EQ(to_hex(ze::networking::crypto::x509::detail::minimal_serial(from_hex("00008f01"))), "8f01");
    EXPECT_TRUE(ze::networking::crypto::x509::detail::minimal_serial({}).empty());
}

// Uses the response with an enclosed certificate, so the cuts also fall inside the optional part.
// The outer length always promises more than a shortened input holds, so each prefix, from the
// empty one to one byte short, must fail.
TEST(parse_ocsp_response, every_truncation_fails) {
    const auto whole = ocsp_pki().bytes("good.responder.der");
    for (std::size_t n = 0; n < whole.size(); ++n) {
        EXPECT_FALSE(parse_ocsp_response(std::span(whole).first(n))) << n;
    }
}

}  // namespace
