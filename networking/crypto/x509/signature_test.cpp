/*
 * Exercises the DER decoder for ECDSA signatures and the certificate signature check, using
 * Wycheproof vectors, hand-built encodings and real certificates. The vectors feed the decoder's r
 * || s output into ecdsa_verify_impl, so a signature counts as valid when both steps accept it.
 * Certificates come from the system bundle and from a chain that the openssl command makes during
 * the test. The tests therefore need a readable CA bundle at the path in bundle() and a working
 * openssl.
 */
#include "networking/crypto/x509/signature.hpp"

#include <gtest/gtest.h>

#include "networking/crypto/ecdsa.hpp"
#include "networking/crypto/elliptic_curve.hpp"
#include "networking/crypto/openssl_peer.hpp"
#include "networking/crypto/pem.hpp"
#include "networking/crypto/test_vectors.hpp"
#include "tests/support/file_text.hpp"

namespace {

namespace crypto = ze::networking::crypto;
using namespace ze::networking::crypto;
using namespace ze::networking::crypto::x509;
using ze::networking::crypto::testing::from_hex;
using ze::networking::crypto::testing::to_hex;

// A name other than the two tested falls through to SHA-512, so a vector file with another hash
// needs its own branch here.
hash_id hash_named(const std::string& name) {
    if (name == "SHA-256") return hash_id::sha256;
    if (name == "SHA-384") return hash_id::sha384;
    return hash_id::sha512;
}

// N is the curve size in bits, and N / 8 the width of one coordinate: 32 bytes for P-256, 48 for
// P-384.
template <std::size_t N>
void check_der_file(const char* name, const crypto::detail::curve_consts<N>& c) {
    ze::networking::crypto::testing::for_each_wycheproof_test(name, [&](const auto& group, const auto& test) {
        const auto key = from_hex(group["publicKey"]["uncompressed"].as_string());
        const auto digest = any_hash::digest(hash_named(group["sha"].as_string()),
                                             ze::networking::crypto::testing::hex_field(test, "msg"));
        auto rs = x509::detail::decode_ecdsa_der_signature(ze::networking::crypto::testing::hex_field(test, "sig"), N / 8);
        // A signature the decoder refuses counts as invalid without *rs being touched. That is how
        // vectors with odd encodings are expected to fail, before any curve arithmetic.
        const bool valid = rs && crypto::detail::ecdsa_verify_impl<N>(c, key, digest, *rs);
        EXPECT_EQ(valid, test["result"].as_string() == "valid") << name << " tcId " << std::get<std::int64_t>(test["tcId"].value);
    });
}

TEST(decode_ecdsa_der_signature, wycheproof_der_files) {
    // The hash need not be as wide as the curve: SHA-512 gives 64 bytes against P-256's 32, and
    // SHA-256 gives 32 against P-384's 48, so both longer and shorter digests are covered.
    check_der_file("ecdsa_secp256r1_sha256_test.json", crypto::detail::p256_consts());
    check_der_file("ecdsa_secp256r1_sha512_test.json", crypto::detail::p256_consts());
    check_der_file("ecdsa_secp384r1_sha256_test.json", crypto::detail::p384_consts());
    check_der_file("ecdsa_secp384r1_sha384_test.json", crypto::detail::p384_consts());
    check_der_file("ecdsa_secp384r1_sha512_test.json", crypto::detail::p384_consts());
}

TEST(decode_ecdsa_der_signature, only_the_canonical_encoding) {
    // Coordinates are 2 bytes wide here. In the first case 30 06 opens six bytes holding 02 01 01
    // and 02 01 02, so r = 1 and s = 2 become 0001 0002. In the second, r = 00 80 needs its zero,
    // since 80 alone would read as negative. In the "wider" case r is 01 00 00, three bytes that
    // cannot fit in two.
    const std::pair<const char*, const char*> cases[] = {
        {"3006020101020102", "0001" "0002"},
        {"300702020080020102", "0080" "0002"},
        {"3006020180020102", "ecdsa signature is not in canonical DER"},        // r negative
        {"300702020001020102", "ecdsa signature is not in canonical DER"},      // r padded
        {"30080201010201020500", "ecdsa signature is not in canonical DER"},    // inside trailing
        {"300602010102010200", "ecdsa signature is not in canonical DER"},      // outside trailing
        {"3f1006020101020102", "ecdsa signature is not in canonical DER"},   // high-tag form
        {"1f", "asn1: malformed high-tag-number"},
        {"3081060201010201 02", "asn1: non-canonical (long-form) length encoding"},
        {"300802030100000201 02", "ecdsa signature component wider than the curve's coordinate"},
        {"3003020101", "asn1: unexpected end of input reading tag"},
    };
    for (const auto& [hex, want] : cases) {
        std::string compact;
        for (char c : std::string(hex)) if (c != ' ') compact += c;
        auto rs = x509::detail::decode_ecdsa_der_signature(from_hex(compact), 2);
        // One comparison covers both outcomes, hex on success and message on failure, so rewording
        // a decoder or asn1 message breaks this test.
        EXPECT_EQ(rs ? to_hex(*rs) : rs.error(), want) << hex;
    }
}

std::vector<certificate> bundle() {
    auto blocks = pem_decode_all(ze::test::read_file("/etc/ssl/certs/ca-certificates.crt"));
    EXPECT_TRUE(blocks);
    std::vector<certificate> out;
    for (const auto& b : *blocks) out.push_back(*parse_certificate(b.der));
    return out;
}

// The bundle's self-signed roots check against their own keys, and a changed byte of
// the signed part is caught.
TEST(verify_signature, self_signed_roots_of_the_system_bundle) {
    std::size_t verified = 0;
    for (const auto& cert : bundle()) {
        // Equal names mark a certificate as its own issuer, which lets it be passed as both
        // subject and issuer below. A key of kind none gives nothing to check with.
        if (cert.issuer_der != cert.subject_der || cert.key_kind == public_key_kind::none) continue;
        auto ok = x509::detail::verify_signature(cert.signature_alg, cert.tbs_der, cert.signature, cert);
        EXPECT_TRUE(ok) << x509::detail::common_name_of(cert.subject) << ": " << (ok ? "" : to_string(ok.error()));
        if (!ok) continue;
        ++verified;
        // Runs the tampering check when verified is 1, 17, 33 and so on, rather than for each
        // root.
        if (verified % 16 != 1) continue;
        auto changed = cert.tbs_der;
        // Flipping one bit of the signed part leaves the signature itself well formed, so the
        // error must be bad_signature and not malformed_signature.
        changed[changed.size() / 2] ^= std::byte{1};
        auto bad = x509::detail::verify_signature(cert.signature_alg, changed, cert.signature, cert);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), verify_error::bad_signature);
    }
    // Without this floor the test would pass when the loop skipped every certificate.
    EXPECT_GT(verified, 100u);
}

// Chains made by openssl: an Ed25519 root signs an RSA-PSS CA, which signs a P-384 leaf.
TEST(verify_signature, openssl_made_chain_and_mismatched_keys) {
    ze::networking::crypto::testing::openssl_peer openssl;
    // The steps are joined by && because each needs the files of the ones before: root.key signs
    // ca.pem, and ca.key signs leaf.pem.
    openssl.run(
        "openssl req -x509 -newkey ed25519 -nodes -keyout root.key -subj /CN=root -days 30 -out root.pem 2>&1 && "
        "openssl req -new -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=ca -out ca.csr 2>&1 && "
        "openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -days 30 -out ca.pem 2>&1 && "
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout leaf.key -subj /CN=leaf "
        "-out leaf.csr 2>&1 && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -sha384 -sigopt rsa_padding_mode:pss "
        "-sigopt rsa_pss_saltlen:digest -days 30 -out leaf.pem 2>&1");
    auto load = [&](const char* name) {
        const auto bytes = openssl.read(name);
        auto blocks = pem_decode_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        EXPECT_TRUE(blocks && blocks->size() == 1);
        return *parse_certificate(blocks->front().der);
    };
    const auto root = load("root.pem");
    const auto ca = load("ca.pem");
    const auto leaf = load("leaf.pem");
    EXPECT_EQ(ca.signature_alg, signature_algorithm::ed25519);
    EXPECT_EQ(leaf.signature_alg, signature_algorithm::rsa_pss_sha384);
    EXPECT_TRUE(x509::detail::verify_signature(ca.signature_alg, ca.tbs_der, ca.signature, root));
    EXPECT_TRUE(x509::detail::verify_signature(leaf.signature_alg, leaf.tbs_der, leaf.signature, ca));
    // The root holds an Ed25519 key and the leaf's algorithm is RSA-PSS, so the wrong issuer shows
    // up as a mismatch of kinds, not as a bad signature.
    EXPECT_EQ(x509::detail::verify_signature(leaf.signature_alg, leaf.tbs_der, leaf.signature, root).error(),
              verify_error::unsupported_algorithm);
    // The leaf stands in as issuer because its P-384 key goes with an ECDSA algorithm. The check
    // thus gets past the key kind and fails on 30 00, an empty sequence with no r or s.
    EXPECT_EQ(x509::detail::verify_signature(signature_algorithm::ecdsa_sha256, leaf.tbs_der, from_hex("3000"), leaf)
                  .error(),
              verify_error::malformed_signature);
    // An Ed25519 signature is 64 bytes long, so a single byte is malformed whatever its value.
    EXPECT_EQ(x509::detail::verify_signature(ca.signature_alg, ca.tbs_der, from_hex("00"), root).error(),
              verify_error::malformed_signature);
    EXPECT_EQ(x509::detail::verify_signature(signature_algorithm::unknown, ca.tbs_der, ca.signature, root).error(),
              verify_error::unsupported_algorithm);
    EXPECT_EQ(to_string(verify_error::bad_signature), "invalid signature in the chain");
}

}  // namespace
