/*
 * Checks parse_crl from two sides. The first test parses a list made by openssl and compares the
 * record with what the openssl and date commands print for the same file, so both must be
 * available. The second encodes lists by hand through crl_parts, whose defaults form a list that
 * parses; each case changes a few parts and then expects certain record fields or an exact error
 * text.
 */
#include "networking/crypto/x509/crl.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "networking/crypto/test_vectors.hpp"
#include "networking/crypto/x509/oid.hpp"
#include "networking/crypto/x509/signature.hpp"
#include "networking/crypto/x509/test_pki.hpp"

namespace {

using namespace ze::networking::crypto::x509;
using ze::networking::crypto::testing::from_hex;
using ze::networking::crypto::testing::ocsp_pki;
using ze::networking::crypto::testing::test_pki;
using ze::networking::crypto::testing::to_hex;
namespace der = ze::networking::crypto::keys::der;
using bytes = std::vector<std::byte>;

// The CRL of `openssl ca -gencrl` reads as `openssl crl -text` shows it.
TEST(parse_crl, agrees_with_openssl_crl) {
    auto list = parse_crl(ocsp_pki().bytes("crl.der"));
    ASSERT_TRUE(list) << list.error();
    const auto text = ocsp_pki().run("openssl crl -inform DER -in crl.der -noout -text").output;
    std::vector<std::string> serials;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The label "Serial Number: " is 15 characters long, so the rest of the line from there is
        // the serial in hex.
        const auto at = line.find("Serial Number: ");
        if (at != std::string::npos) serials.push_back(line.substr(at + 15));
    }
    std::vector<std::string> ours;
    for (const auto& serial : list->revoked) {
        std::string hex = to_hex(serial);
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ours.push_back(hex);
    }
    // The comparison includes order. It holds because the file already lists its two serials in
    // ascending byte order, the order parse_crl sorts into.
    EXPECT_EQ(ours, serials);
    EXPECT_EQ(ours, (std::vector<std::string>{"1001", "8F01"}));

    const auto ca = ocsp_pki().load("ca");
    EXPECT_TRUE(ze::networking::crypto::x509::detail::dn_equal(list->issuer, ca.subject));
    // The shell turns openssl's printed date into Unix seconds; the command's output ends in a
    // newline, hence the one added to the expected text below.
    const auto last =
        ocsp_pki().run("date -u -d \"$(openssl crl -inform DER -in crl.der -noout -lastupdate | cut -d= -f2)\" +%s");
    EXPECT_EQ(last.output, std::to_string(list->this_update) + "\n");
    ASSERT_TRUE(list->next_update);
    // The list is valid for seven days, 7 * 86400 = 604800 seconds.
    EXPECT_EQ(*list->next_update, list->this_update + 7 * 86400);
    EXPECT_TRUE(list->has_idp);
    EXPECT_EQ(list->idp_urls, std::vector<std::string>{"http://127.0.0.1/ca.crl"});
    EXPECT_TRUE(list->only_some_reasons);
    EXPECT_FALSE(list->only_user_certs || list->only_ca_certs || list->indirect_crl || list->is_delta);
    EXPECT_TRUE(list->unhandled_critical.empty());
    EXPECT_EQ(list->signature_alg, signature_algorithm::ecdsa_sha256);
    // Verifying with the CA's certificate shows that tbs_der and signature hold exactly the bytes
    // that were signed.
    EXPECT_TRUE(ze::networking::crypto::x509::detail::verify_signature(list->signature_alg, list->tbs_der,
                                                                       list->signature, ca));

    const auto whole = ocsp_pki().bytes("crl.der");
    // Every proper prefix, the empty one included, must fail, since the outer length then promises
    // more bytes than are there.
    for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(parse_crl(std::span(whole).first(n))) << n;
}

// A non-critical extension omits the flag instead of writing false, as DER requires for a default;
// 0101ff is the BOOLEAN true.
bytes crl_extension(std::string_view id, bool critical, const bytes& value) {
    return der::sequence({der::oid(id), critical ? from_hex("0101ff") : bytes{}, der::tlv(0x04, value)});
}

// A CertificateList built part by part.
struct crl_parts {
    bytes inner_algorithm = der::sequence({der::oid(oid::ecdsa_sha256)});
    bytes outer_algorithm = der::sequence({der::oid(oid::ecdsa_sha256)});
    bytes next_update = der::tlv(0x17, std::as_bytes(std::span(std::string_view("270101000000Z"))));
    // Out of order, so that the sorting done by parse_crl shows in the result.
    std::vector<bytes> serials = {from_hex("05"), from_hex("0102"), from_hex("01")};
    bytes entry_extensions;
    std::vector<bytes> extensions;
    // Eight zero bytes are enough, because parsing needs only a bit string without unused bits and
    // does not verify it.
    bytes signature = der::bit_string(bytes(8));

    // A part left empty adds no bytes, which is how a test drops an optional field. The entry
    // extensions are repeated in each entry.
    bytes encode() const {
        const auto time = der::tlv(0x17, std::as_bytes(std::span(std::string_view("261201000000Z"))));
        bytes entries;
        for (const auto& s : serials) {
            const auto entry = der::sequence({der::tlv(0x02, s), time, entry_extensions});
            entries.insert(entries.end(), entry.begin(), entry.end());
        }
        bytes all;
        for (const auto& e : extensions) all.insert(all.end(), e.begin(), e.end());
        const auto name =
            der::sequence({der::tlv(0x31, der::sequence({der::oid("2.5.4.3"), der::tlv(0x0c, from_hex("6361"))}))});
        // The leading 020101 is the version, an INTEGER of 1. The extensions are wrapped in the
        // context tag 0 (0xa0) that parse_crl looks for, and left out altogether when there are
        // none.
        const auto tbs = der::sequence({from_hex("020101"), inner_algorithm, name, time, next_update,
                                        der::tlv(0x30, entries),
                                        extensions.empty() ? bytes{} : der::tlv(0xa0, der::tlv(0x30, all))});
        return der::sequence({tbs, outer_algorithm, signature});
    }
};

TEST(parse_crl, built_lists_and_refusals) {
    crl_parts parts;
    parts.next_update.clear();
    parts.entry_extensions = der::sequence({crl_extension(oid::ext_reason_code, false, from_hex("0a0101")),
                                            crl_extension("2.5.29.29", true, der::sequence({}))});
    // In the distribution point, 0x81 to 0x85 are context tags 1 to 5. The contents ff and 01 both
    // read as true and 00 as false, so tag 2 is present yet leaves only_ca_certs unset.
    parts.extensions = {crl_extension("2.5.29.20", false, from_hex("020101")),
                        crl_extension("1.2.3.4", true, from_hex("0500")),
                        crl_extension(oid::ext_delta_crl_indicator, true, from_hex("020101")),
                        crl_extension(oid::ext_issuing_distribution_point, true,
                                      der::sequence({der::tlv(0x81, from_hex("ff")), der::tlv(0x82, from_hex("00")),
                                                     der::tlv(0x84, from_hex("ff")), der::tlv(0x85, from_hex("01"))}))};
    auto list = parse_crl(parts.encode());
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> serials;
    for (const auto& s : list->revoked) serials.push_back(to_hex(s));
    EXPECT_EQ(serials, (std::vector<std::string>{"01", "0102", "05"}));
    EXPECT_FALSE(list->next_update);
    // Entries come before the list's extensions in the encoding, so their three records precede
    // 1.2.3.4.
    EXPECT_EQ(list->unhandled_critical, (std::vector<std::string>{"2.5.29.29", "2.5.29.29", "2.5.29.29", "1.2.3.4"}));
    EXPECT_TRUE(list->is_delta);
    EXPECT_TRUE(list->has_idp && list->only_user_certs && list->indirect_crl && list->only_attribute_certs);
    EXPECT_FALSE(list->only_ca_certs || list->only_some_reasons);
    EXPECT_TRUE(list->idp_urls.empty());

    crl_parts empty_idp;
    // The sequence of entries is still written, only with nothing in it.
    empty_idp.serials.clear();
    empty_idp.extensions = {crl_extension(oid::ext_issuing_distribution_point, true, der::sequence({}))};
    auto empty = parse_crl(empty_idp.encode());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->has_idp);
    EXPECT_TRUE(empty->revoked.empty());

    // 0x86 is context tag 6, one past the last field read_idp knows.
    crl_parts idp_tag6;
    idp_tag6.extensions = {
        crl_extension(oid::ext_issuing_distribution_point, true, der::sequence({der::tlv(0x86, from_hex("00"))}))};
    // A plain BOOLEAN has a universal tag, so it is refused for its class before its number is
    // looked at.
    crl_parts idp_universal;
    idp_universal.extensions = {
        crl_extension(oid::ext_issuing_distribution_point, true, der::sequence({from_hex("0101ff")}))};
    crl_parts null_parameters;
    // Here 0500 is an explicit NULL, while the inner algorithm keeps no parameters; the equal
    // identifiers alone do not make them match.
    null_parameters.outer_algorithm = der::sequence({der::oid(oid::ecdsa_sha256), from_hex("0500")});
    crl_parts unused_bits;
    // A bit string of two content bytes: the first declares one unused bit, the second is the
    // data.
    unused_bits.signature = from_hex("03020100");
    const std::pair<crl_parts, std::string> refusals[] = {
        {idp_tag6, "crl: unknown issuingDistributionPoint field"},
        {idp_universal, "crl: malformed issuingDistributionPoint"},
        {null_parameters, "crl: signatureAlgorithm differs from the tbsCertList's"},
        {unused_bits, "crl: malformed signature"},
    };
    for (const auto& [input, text] : refusals) {
        auto r = parse_crl(input.encode());
        ASSERT_FALSE(r) << text;
        // Comparing the whole text shows that the intended check refused the input, not an earlier
        // one.
        EXPECT_EQ(r.error(), text);
    }
}

}  // namespace
