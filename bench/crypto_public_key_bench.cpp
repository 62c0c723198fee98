// The public-key operations of a TLS handshake (RSA-2048, ECDSA on P-256 and P-384,
// X25519, Ed25519) and the rarer ones beside them, then `openssl speed` on the same
// machine in the same run, with the ratio of pelk's rate to openssl's for each pair.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "networking/crypto/dh.hpp"
#include "networking/crypto/ecdh.hpp"
#include "networking/crypto/ecdsa.hpp"
#include "networking/crypto/ed25519.hpp"
#include "networking/crypto/random.hpp"
#include "networking/crypto/rsa.hpp"
#include "networking/crypto/x25519.hpp"

namespace {

using namespace ze::networking::crypto;

// Returns what the command writes to standard output. The exit status is dropped, so a command
// that fails shows up only as empty or short text. Standard error isn't captured, hence the
// redirections in the callers' commands.
std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

// Two digits make a byte: "0a1f" gives 0x0a and 0x1f. A lone last digit is dropped, so "abc" gives
// just 0xab.
std::vector<std::byte> hex_bytes(const std::string& hex) {
    std::vector<std::byte> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::byte(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// An RSA-2048 key from openssl, read from its text dump.
const rsa_private& rsa_key() {
    // The static makes the key on the first call and keeps it, so signing and verifying work with
    // the same key and openssl runs once for it.
    static const rsa_private key = [] {
        std::string text = shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | "
                                 "openssl pkey -text -noout");
        // The newline before the label ties the match to the start of a line. The value stands on
        // the indented lines below it, as hex pairs with colons between them.
        auto field = [&](const std::string& label) {
            std::size_t at = text.find("\n" + label);
            // From the newline before the label to the one that ends the label's line.
            at = text.find('\n', at + 1);
            std::string hex;
            // Goes on while the next line is indented; the next label starts in the first column
            // and ends the value. Lines "00:c3:" and "1f" give "00c31f".
            while (at + 1 < text.size() && text[at + 1] == ' ') {
                std::size_t end = text.find('\n', at + 1);
                for (char c : text.substr(at + 1, end - at - 1))
                    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
                at = end;
            }
            // The modulus and the shorter values all fit in 4096 bits; a leading 00 byte in the
            // dump doesn't change the number.
            return bigint<4096>::from_be_bytes(hex_bytes(hex));
        };
        // The braces fill the members by position, so this order matters. The private exponent
        // isn't read: the primes, their two exponents and the coefficient are enough for signing
        // by the Chinese remainder theorem.
        return rsa_private{field("modulus:"), field("prime1:"), field("prime2:"), field("exponent1:"),
                           field("exponent2:"), field("coefficient:")};
    }();
    return key;
}

// The digest's length follows the hash: 32 bytes for SHA-256, 48 for SHA-384. The fixed message
// gives every run the same input.
std::vector<std::byte> digest_of(hash_id id) {
    const std::string message = "benchmark";
    return any_hash::digest(id, std::as_bytes(std::span(message)));
}

void BM_rsa2048_verify(benchmark::State& state) {
    // The exponent isn't read from the dump; 65537 is what openssl uses when the key command names
    // no other.
    const rsa_public pub{rsa_key().n, 65537};
    const auto digest = digest_of(hash_id::sha256);
    // Signed before the loop, so that only verification is timed.
    const auto sig = rsa_pkcs1_sign(rsa_key(), hash_id::sha256, digest);
    for (auto _ : state) benchmark::DoNotOptimize(rsa_pkcs1_verify(pub, hash_id::sha256, digest, sig));
}
BENCHMARK(BM_rsa2048_verify);

void BM_rsa2048_sign(benchmark::State& state) {
    const auto digest = digest_of(hash_id::sha256);
    for (auto _ : state) benchmark::DoNotOptimize(rsa_pkcs1_sign(rsa_key(), hash_id::sha256, digest));
}
BENCHMARK(BM_rsa2048_sign);

template <std::size_t N>
const detail::curve_consts<N>& curve() {
    return detail::curve_consts_of<N>();
}

template <std::size_t N>
void BM_ecdsa_sign(benchmark::State& state) {
    // The private key takes N / 8 bytes: 32 for P-256, 48 for P-384. keygen fills it in.
    std::vector<std::byte> key(N / 8);
    ecdh::keygen(N == 256 ? ec_curve::p256 : ec_curve::p384, key);
    const auto digest = digest_of(N == 256 ? hash_id::sha256 : hash_id::sha384);
    for (auto _ : state) benchmark::DoNotOptimize(detail::ecdsa_sign_impl<N>(curve<N>(), key, digest));
}
// The name is the key under which main looks up openssl's rate. Without Name the template argument
// would be part of it and the lookup would miss.
BENCHMARK(BM_ecdsa_sign<256>)->Name("BM_ecdsa_p256_sign");
BENCHMARK(BM_ecdsa_sign<384>)->Name("BM_ecdsa_p384_sign");

template <std::size_t N>
void BM_ecdsa_verify(benchmark::State& state) {
    std::vector<std::byte> key(N / 8);
    // keygen returns the public key and writes the private one into its argument; the signature
    // needs the private half, the timed loop the public one.
    const auto pub = ecdh::keygen(N == 256 ? ec_curve::p256 : ec_curve::p384, key);
    const auto digest = digest_of(N == 256 ? hash_id::sha256 : hash_id::sha384);
    const auto sig = detail::ecdsa_sign_impl<N>(curve<N>(), key, digest);
    for (auto _ : state) benchmark::DoNotOptimize(detail::ecdsa_verify_impl<N>(curve<N>(), pub, digest, sig));
}
BENCHMARK(BM_ecdsa_verify<256>)->Name("BM_ecdsa_p256_verify");
BENCHMARK(BM_ecdsa_verify<384>)->Name("BM_ecdsa_p384_verify");

void BM_ecdh_p256(benchmark::State& state) {
    std::vector<std::byte> a(32), b(32);
    ecdh::keygen(ec_curve::p256, a);
    // The second private key serves only to get a valid peer point.
    const auto peer = ecdh::keygen(ec_curve::p256, b);
    for (auto _ : state) benchmark::DoNotOptimize(ecdh::shared_x(ec_curve::p256, a, peer));
}
BENCHMARK(BM_ecdh_p256);

void BM_x25519(benchmark::State& state) {
    std::array<std::byte, 32> scalar, peer;
    random_bytes(scalar);
    // Random bytes will do as the peer's key, since X25519 takes any 32 bytes as a coordinate.
    random_bytes(peer);
    for (auto _ : state) benchmark::DoNotOptimize(x25519(scalar, peer));
}
BENCHMARK(BM_x25519);

// The public key of a key share: u = 9, the base point.
void BM_x25519_public_key(benchmark::State& state) {
    // The other 31 bytes are zero, and as X25519 reads its input little-endian, this is the number
    // 9.
    std::array<std::byte, 32> scalar, nine{std::byte{9}};
    random_bytes(scalar);
    for (auto _ : state) benchmark::DoNotOptimize(x25519(scalar, nine));
}
BENCHMARK(BM_x25519_public_key);

void BM_ed25519_sign(benchmark::State& state) {
    std::array<std::byte, 32> seed;
    random_bytes(seed);
    const auto digest = digest_of(hash_id::sha256);
    for (auto _ : state) benchmark::DoNotOptimize(ed25519::sign(seed, digest));
}
BENCHMARK(BM_ed25519_sign);

void BM_ed25519_verify(benchmark::State& state) {
    // The first key of RFC 8032 section 7.1.
    std::array<std::byte, 32> seed, pub;
    // Seed and public key are a pair: if one changes, the other must too, or the signature below
    // won't verify. Each must be 64 digits, since the copies into the 32-byte arrays check no
    // bounds.
    auto s = hex_bytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto p = hex_bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    std::copy(s.begin(), s.end(), seed.begin());
    std::copy(p.begin(), p.end(), pub.begin());
    const auto message = digest_of(hash_id::sha256);
    const auto sig = ed25519::sign(seed, message);
    for (auto _ : state) benchmark::DoNotOptimize(ed25519::verify(pub, message, sig));
}
BENCHMARK(BM_ed25519_verify);

void BM_dh_ffdhe2048_shared_secret(benchmark::State& state) {
    std::string text = shell("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 2>/dev/null | openssl asn1parse");
    // The first INTEGER in the parse is the prime; its hex digits run from the next colon to the
    // end of the line.
    std::size_t from = text.find(':', text.find("INTEGER")) + 1;
    const auto p = hex_bytes(text.substr(from, text.find('\n', from) - from));
    const std::vector<std::byte> g{std::byte{2}};
    const auto ours = dh::generate(p, g), theirs = dh::generate(p, g);
    for (auto _ : state) benchmark::DoNotOptimize(dh::shared_secret(p, ours.private_key, theirs.public_key));
}
BENCHMARK(BM_dh_ffdhe2048_shared_secret);

// Operations per second of pelk's benchmarks, by name, from the reporter's runs.
class rate_reporter : public benchmark::ConsoleReporter {
public:
    // The rate is the number of time units in a second divided by the CPU time of one iteration:
    // 25000 ns gives 40000 per second. Runs with an error or no iterations are left out, and a
    // later run of the same name replaces the earlier one.
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        // The base class still prints the usual console lines.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                rates[run.benchmark_name()] = benchmark::GetTimeUnitMultiplier(run.time_unit) / run.GetAdjustedCPUTime();
    }
};

}  // namespace

// openssl starts only after pelk's benchmarks have ended, so the two don't compete for the
// processor.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // openssl's machine-readable lines: "+F2:n:bits:sign/s:verify/s" for RSA,
    // "+F4:n:bits:sign/s:verify/s" for ECDSA, "+F5:n:bits:ops/s:seconds" for ECDH,
    // "+F6:n:bits:name:sign/s:verify/s" for EdDSA.
    const std::string out = shell("openssl speed -mr -seconds 1 rsa2048 ecdsap256 ecdsap384 ecdhx25519 ed25519 2>/dev/null");
    // Keyed by pelk's benchmark names, so the table can match the two sides by name. If openssl
    // gives no output, the map stays empty and every row shows dashes.
    std::map<std::string, double> theirs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string x; std::getline(fields, x, ':');) f.push_back(x);
        if (f.size() < 4) continue;
        // A field that isn't there counts as 0 instead of being read past the end.
        auto rate = [&](std::size_t i) { return i < f.size() ? std::stod(f[i]) : 0.0; };
        if (f[0] == "+F2" && f[2] == "2048") {
            theirs["BM_rsa2048_sign"] = rate(3);
            theirs["BM_rsa2048_verify"] = rate(4);
        } else if (f[0] == "+F4" && f[2] == "256") {
            theirs["BM_ecdsa_p256_sign"] = rate(3);
            theirs["BM_ecdsa_p256_verify"] = rate(4);
        } else if (f[0] == "+F4" && f[2] == "384") {
            theirs["BM_ecdsa_p384_sign"] = rate(3);
            theirs["BM_ecdsa_p384_verify"] = rate(4);
        } else if (f[0] == "+F5" && f[2] == "253") {
            theirs["BM_x25519"] = rate(3);
        } else if (f[0] == "+F6" && f[2] == "253") {
            // EdDSA lines carry a name in field 3, so their rates stand one place further on than
            // in the RSA and ECDSA lines.
            theirs["BM_ed25519_sign"] = rate(4);
            theirs["BM_ed25519_verify"] = rate(5);
        }
    }
    std::printf("\n%-28s %12s %12s %8s\n", "operation", "pelk/s", "openssl/s", "ratio");
    for (const auto& [name, ours] : reporter.rates) {
        // Benchmarks without an openssl figure, such as the finite-field DH one, keep their row
        // with dashes. Otherwise a ratio above 1 means pelk is faster: 30000 against 40000 prints
        // 0.75.
        auto it = theirs.find(name);
        if (it == theirs.end())
            std::printf("%-28s %12.0f %12s %8s\n", name.c_str(), ours, "-", "-");
        else
            std::printf("%-28s %12.0f %12.0f %8.2f\n", name.c_str(), ours, it->second, ours / it->second);
    }
    benchmark::Shutdown();
    return 0;
}
