// Path validation of 1,000 server certificates (a P-256 leaf under an RSA-2048
// intermediate and root, made by openssl) against one `openssl verify` over the same
// files, and loading the system CA bundle against `openssl storeutl -noout -certs`.
// The openssl commands run once after the benchmarks, timed by wall clock, and both
// rates are printed side by side.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "networking/crypto/pem.hpp"
#include "networking/crypto/x509/trust_store.hpp"

namespace {

namespace x509 = ze::networking::crypto::x509;
// Sets how many leaf files the script makes, how many are loaded and what the rates are based on.
// A finished directory is reused as it is, so after changing this number, delete the directory to
// have the files made again.
constexpr int leaf_count = 1000;

// Returns the raw status of std::system; callers only compare it with zero, which means success.
int shell(const std::string& command) { return std::system(command.c_str()); }

// A file that cannot be opened gives an empty string rather than an error; load then reports it as
// having no PEM.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Made once per build tree: key generation and 1,000 RSA signatures take a while.
const std::filesystem::path& pki_dir() {
    // The static initialiser runs on the first call only. If it throws, the static stays
    // uninitialised and the next call tries again.
    static const std::filesystem::path dir = [] {
        const std::filesystem::path d = std::filesystem::path(PELK_BINARY_DIR) / "x509-verify-bench";
        // The script touches this marker as its last step, so an interrupted run leaves none and
        // the next run starts over in the same directory.
        if (std::filesystem::exists(d / "done")) return d;
        std::filesystem::create_directories(d);
        // The root signs itself, the root key signs the intermediate and the intermediate key
        // signs the leaves. All leaves share one key and one request, and differ by their serial
        // number, 1 to 1,000.
        const std::string script =
            "cd '" + d.string() + "' && set -e && "
            "printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[ca]\\nbasicConstraints=critical,CA:true\\n"
            "keyUsage=critical,keyCertSign,cRLSign\\n[leaf]\\nbasicConstraints=CA:false\\n"
            "keyUsage=critical,digitalSignature\\nextendedKeyUsage=serverAuth\\nsubjectAltName=DNS:bench.test\\n' "
            "> ext.cnf && "
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.key 2>/dev/null && "
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out inter.key 2>/dev/null && "
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key 2>/dev/null && "
            "openssl req -new -x509 -config ext.cnf -extensions ca -key root.key -subj /CN=root -days 3650 "
            "-out root.pem && "
            "openssl req -new -x509 -config ext.cnf -extensions ca -key inter.key -CA root.pem -CAkey root.key "
            "-subj /CN=inter -days 3650 -out inter.pem && "
            "openssl req -new -config ext.cnf -key leaf.key -subj /CN=bench.test -out leaf.csr && "
            "i=1; while [ $i -le " +
            std::to_string(leaf_count) +
            " ]; do openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -set_serial $i "
            "-extfile ext.cnf -extensions leaf -days 365 -out leaf$i.pem 2>/dev/null; i=$((i + 1)); done && "
            "touch done";
        if (shell(script) != 0) throw std::runtime_error("openssl could not make the bench certificates");
        return d;
    }();
    return dir;
}

// Takes the first PEM block of a file in the PKI directory and throws if decoding or parsing
// fails. It is used for set-up only, outside the timed loop.
x509::certificate load(const std::string& name) {
    auto blocks = ze::networking::crypto::pem_decode_all(read(pki_dir() / name));
    if (!blocks || blocks->empty()) throw std::runtime_error("no PEM in " + name);
    auto cert = x509::parse_certificate(blocks->front().der);
    if (!cert) throw std::runtime_error(cert.error());
    return *cert;
}

double wall_seconds(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    // The redirection is appended to the text, so in "cd ... && openssl ..." it binds to the
    // openssl command. A failed command is reported here and its time is still returned.
    if (shell(command + " > /dev/null 2>&1") != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration reads, parses and verifies the 1,000 leaf files, as openssl verify does.
void BM_VerifyLeaves(benchmark::State& state) {
    x509::trust_store store;
    // The root is the anchor and the intermediate is passed separately, matching -CAfile and
    // -untrusted in the openssl command.
    store.anchors.push_back(load("root.pem"));
    const std::vector<x509::certificate> intermediates{load("inter.pem")};
    std::vector<std::string> texts;
    // The texts are read before the timed loop, so an iteration covers decoding, parsing and path
    // verification but no file access.
    for (int i = 1; i <= leaf_count; ++i) texts.push_back(read(pki_dir() / ("leaf" + std::to_string(i) + ".pem")));
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (auto _ : state) {
        int ok = 0;
        for (const auto& text : texts) {
            auto blocks = ze::networking::crypto::pem_decode_all(text);
            auto leaf = x509::parse_certificate(blocks->front().der);
            // Each verified leaf adds 1, so ok equals leaf_count only when all of them pass.
            ok += store.verify_path(*leaf, intermediates, "bench.test", now).has_value();
        }
        if (ok != leaf_count) state.SkipWithError("a leaf failed to verify");
    }
    // The counter holds the leaves of all iterations and kIsRate divides it by the measured time:
    // 50 iterations make 50,000 leaves, which over 2 s is 25,000 leaves/s.
    state.counters["leaves/s"] = benchmark::Counter(double(leaf_count) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyLeaves)->Unit(benchmark::kMillisecond);

void BM_SystemStore(benchmark::State& state) {
    for (auto _ : state) {
        auto store = x509::trust_store::system();
        if (!store) state.SkipWithError(store.error().c_str());
        // Nothing else uses the loaded store, so this keeps the compiler from dropping the work.
        benchmark::DoNotOptimize(store);
    }
}
BENCHMARK(BM_SystemStore)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::string leaves;
    // The names are relative, so the command below has to change into the directory first.
    for (int i = 1; i <= leaf_count; ++i) leaves += " leaf" + std::to_string(i) + ".pem";
    // pki_dir() is evaluated before wall_seconds starts its clock. If a filter left out
    // BM_VerifyLeaves, the certificates are made here, untimed.
    const double verify = wall_seconds("cd '" + pki_dir().string() +
                                       "' && openssl verify -CAfile root.pem -untrusted inter.pem" + leaves);
    const double storeutl = wall_seconds("openssl storeutl -noout -certs /etc/ssl/certs/ca-certificates.crt");
    // For example, 0.25 s for 1,000 leaves prints 4000 leaves/s and 250.0 ms.
    std::printf("openssl verify: %.0f leaves/s (%.1f ms for %d, process start included)\n", leaf_count / verify,
                verify * 1e3, leaf_count);
    std::printf("openssl storeutl -noout -certs: %.1f ms\n", storeutl * 1e3);
    return 0;
}
