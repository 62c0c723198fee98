// Any bytes parse or fail with an "asn1: " or "x509: " text. An odd first byte overwrites
// part of a real certificate with the input, so the field and extension readers are reached.
#include <cstdlib>
#include <string_view>

#include "networking/crypto/x509/certificate.hpp"
#include "networking/crypto/x509/fuzz_seed.hpp"

using namespace ze::networking::crypto;

namespace {

// A self-signed Ed25519 certificate with a SAN, keyUsage and basicConstraints.
constexpr std::string_view seed_hex =
    "308201693082011ba00302010202145f0cda9ed319da510a455cba3ac4a118805f1011300506032b65703014311230100603"
    "5504030c0970656c6b2e74657374301e170d3236313231343133353831335a170d3336313231313133353831335a30143112"
    "301006035504030c0970656c6b2e74657374302a300506032b657003210062f13f69435870743332d45df6cd5ee222488d2f"
    "96ca59594aac94b52ef05337a37f307d301d0603551d0e0416041408ee9104f056a7d11fac98c5f6c074e8e9dabda8301f06"
    "03551d2304183016801408ee9104f056a7d11fac98c5f6c074e8e9dabda8300f0603551d130101ff040530030101ff301a06"
    "03551d1104133011820970656c6b2e7465737487047f000001300e0603551d0f0101ff040403020780300506032b65700341"
    "0052ebaee12401584e976d56b949c3aa7402962c4ecfc3996ee5d761255ae182cfd2559aa24c669f9720ef2d2c91c9b931b6"
    "417096811bb0d96cd0e1dddb3f7f02"    ;

void check(std::span<const std::byte> der) {
    auto cert = x509::parse_certificate(der);
    if (cert) {
        (void)keys::id_of(*cert);
        return;
    }
    const std::string_view e = cert.error();
    if (!e.starts_with("asn1: ") && !e.starts_with("x509: ")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto seed = x509::fuzzing::seed_bytes(seed_hex);
    x509::fuzzing::check_input_or_mutated_seed(data, size, seed, check);
    return 0;
}
