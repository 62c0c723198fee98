// Any bytes parse or fail with an "asn1: ", "x509: " or "crl: " text. The seed is a CRL made
// by openssl ca with a revoked entry and an issuingDistributionPoint.
#include <cstdlib>
#include <string_view>

#include "networking/crypto/x509/crl.hpp"
#include "networking/crypto/x509/fuzz_seed.hpp"

using namespace ze::networking::crypto;

namespace {

constexpr std::string_view seed_hex =
    "308201063081ad020101300a06082a8648ce3d04030230123110300e06035504030c076f637370206361170d323631323134"
    "3135323230325a170d3236313232313135323230325a302b301302021001170d3236313231343135323230315a3014020300"
    "8f01170d3236313231343135323230315aa03d303b302d0603551d1c0101ff04233021a01ba0198617687474703a2f2f3132"
    "372e302e302e312f63612e63726c83020640300a0603551d140403020101300a06082a8648ce3d0403020348003045022071"
    "baefd31c59a915c47ac9bcecee6764cd0a4de055405348d9bf42049b62033e022100c128481870e7a29352184d1be8e3f77b"
    "c125d1b9f0c7ed70fc17b8e43fbf3dd1";

void check(std::span<const std::byte> der) {
    auto list = x509::parse_crl(der);
    if (list) return;
    const std::string_view e = list.error();
    if (!e.starts_with("asn1: ") && !e.starts_with("x509: ") && !e.starts_with("crl: ")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto seed = x509::fuzzing::seed_bytes(seed_hex);
    x509::fuzzing::check_input_or_mutated_seed(data, size, seed, check);
    return 0;
}
