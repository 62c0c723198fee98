// The symmetric primitives on 16 KiB records (a full TLS record) beside `openssl speed`
// on the same record size, started in the same run. Each benchmark reports its own
// throughput as bytes_per_second and, as counters, openssl's throughput and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "networking/crypto/aead.hpp"
#include "networking/crypto/aes.hpp"
#include "networking/crypto/chacha20_poly1305.hpp"
#include "networking/crypto/cpu_features.hpp"
#include "networking/crypto/hash.hpp"

namespace {

using namespace ze::networking::crypto;

// Each benchmark builds its inputs before the timed loop, so the loop covers the cryptographic
// work and not the allocation of buffers. Most hand one operation as a callable to measure, which
// first gets openssl's rate and then times the callable; the two ChaCha20-Poly1305 halves run
// their own loop and report bytes per second alone. The openssl rates sit in a cache keyed by the
// argument string, which benchmarks with equal arguments share. The engine and portable variants
// switch the implementation before the run and put the former setting back afterwards.
constexpr std::size_t record = 16384;

// openssl's bytes per second for 16 KiB blocks, from its machine-readable "+F:" line.
double openssl_rate(const std::string& arguments) {
    // The library may call a benchmark function several times while it settles on an iteration
    // count. Without this cache each of those calls would start openssl again.
    static std::map<std::string, double> rates;
    if (auto it = rates.find(arguments); it != rates.end()) return it->second;
    const std::string command = "openssl speed -mr -seconds 1 -bytes 16384 " + arguments + " 2>/dev/null";
    double rate = 0;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, pipe)) {
            std::string text(line);
            // The rate is the field after the last colon: "+F:0:name:123.45" gives 123.45. Should
            // several lines match, the last one wins.
            if (text.rfind("+F:", 0) == 0) rate = std::stod(text.substr(text.rfind(':') + 1));
        }
        ::pclose(pipe);
    }
    // A rate of 0, from an openssl that could not run, is stored too, so it is not tried again.
    rates[arguments] = rate;
    return rate;
}

template <class F>
void measure(benchmark::State& state, const std::string& openssl_arguments, F&& once) {
    // openssl has finished before the loop starts, so the two do not compete for the processor.
    const double reference = openssl_rate(openssl_arguments);
    for (auto _ : state) once();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record));
    state.counters["openssl_bytes_per_second"] = reference;
    // This counter kind multiplies the value by the iterations and divides by the time, giving own
    // rate over openssl's. With a reference of 2e9 and 100,000 iterations in one second, that is
    // 1.6384e9 / 2e9, about 0.82. A reference of 0 gives 0 and avoids the division.
    state.counters["vs_openssl"] =
        benchmark::Counter(reference > 0 ? 1 / reference * record : 0, benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<std::byte> data(std::size_t n) {
    std::vector<std::byte> out(n);
    // A fixed pattern keeps inputs equal between runs: 7, 38, 69 and so on, cut to a byte, so i =
    // 9 gives 286 - 256 = 30.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i * 31 + 7);
    return out;
}

void seal(benchmark::State& state, aead_id id, const std::string& openssl_arguments) {
    // The key length must fit the algorithm: 16 bytes for AES-128, 32 otherwise.
    const auto key = data(id == aead_id::aes_128_gcm ? 16 : 32), nonce = data(12), ad = data(13), plaintext = data(record);
    std::vector<std::byte> ciphertext(record), tag(16);
    measure(state, openssl_arguments, [&] {
        auto result = aead::seal(id, key, nonce, ad, plaintext, ciphertext, tag);
        benchmark::DoNotOptimize(result);
        // Makes the compiler assume the output buffers are read, so the writes to them can't be
        // dropped.
        benchmark::ClobberMemory();
    });
}

void BM_Aes128GcmSeal(benchmark::State& state) { seal(state, aead_id::aes_128_gcm, "-evp aes-128-gcm"); }
void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
    seal(state, aead_id::chacha20_poly1305, "-evp chacha20-poly1305");
}

template <hash_id Id>
void digest(benchmark::State& state, const std::string& openssl_arguments) {
    const auto message = data(record);
    measure(state, openssl_arguments, [&] {
        // A new hash object per iteration makes the figure cover a whole digest, set-up and finish
        // included.
        hash<Id> h;
        h.update(message);
        auto out = h.finish();
        benchmark::DoNotOptimize(out);
    });
}

void BM_Sha256(benchmark::State& state) { digest<hash_id::sha256>(state, "-evp sha256"); }
void BM_Sha384(benchmark::State& state) { digest<hash_id::sha384>(state, "-evp sha384"); }
void BM_Sha512(benchmark::State& state) { digest<hash_id::sha512>(state, "-evp sha512"); }
// SHA-384 with a given engine, where the processor has it.
void sha384_with(benchmark::State& state, detail::sha512_engine engine) {
    if (!detail::sha512_engine_supported(engine)) {
        state.SkipWithError("engine not supported on this processor");
        return;
    }
    // The engine is chosen before digest creates its hash objects, and the former one is kept for
    // restoring, so that later benchmarks run with the setting they expect.
    const auto previous = detail::sha512_use_engine(engine);
    digest<hash_id::sha384>(state, "-evp sha384");
    detail::sha512_use_engine(previous);
}
void BM_Sha384Portable(benchmark::State& state) { sha384_with(state, detail::sha512_engine::portable); }
void BM_Sha384Avx2(benchmark::State& state) { sha384_with(state, detail::sha512_engine::avx2); }
void BM_Sha384Avx512(benchmark::State& state) { sha384_with(state, detail::sha512_engine::avx512); }

void BM_Aes128CbcDecrypt(benchmark::State& state) {
    // Built outside the loop, so key set-up is not part of the figure.
    const aes key(data(16));
    const auto iv = data(16), ciphertext = data(record);
    std::vector<std::byte> plaintext(record);
    measure(state, "-decrypt -evp aes-128-cbc", [&] {
        aes_cbc_decrypt(key, std::span<const std::byte, 16>(iv), ciphertext, plaintext);
        benchmark::ClobberMemory();
    });
}

// The two halves of ChaCha20-Poly1305, to see where its time goes.
void BM_ChaCha20(benchmark::State& state) {
    const auto key = data(32), nonce = data(12), plaintext = data(record);
    std::vector<std::byte> ciphertext(record);
    for (auto _ : state) {
        // Block counter 1 is where the combined cipher starts on the data; it spends block 0 on
        // the Poly1305 key.
        chacha20_xor(std::span<const std::byte, 32>(key), 1, std::span<const std::byte, 12>(nonce), plaintext, ciphertext);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record));
}

void BM_Poly1305(benchmark::State& state) {
    const auto key = data(32), message = data(record);
    for (auto _ : state) {
        auto tag = poly1305(std::span<const std::byte, 32>(key), message);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record));
}

// The portable fallbacks, for reference (no instructions used).
void BM_Aes128GcmSealPortable(benchmark::State& state) {
    const bool previous = detail::use_portable_only(true);
    // The same argument string as the accelerated benchmark, so both are compared with one cached
    // openssl rate.
    seal(state, aead_id::aes_128_gcm, "-evp aes-128-gcm");
    detail::use_portable_only(previous);
}

}  // namespace

BENCHMARK(BM_Aes128GcmSeal);
BENCHMARK(BM_ChaCha20Poly1305Seal);
BENCHMARK(BM_Sha256);
BENCHMARK(BM_Sha384);
BENCHMARK(BM_Sha512);
BENCHMARK(BM_Sha384Portable);
BENCHMARK(BM_Sha384Avx2);
BENCHMARK(BM_Sha384Avx512);
BENCHMARK(BM_Aes128CbcDecrypt);
BENCHMARK(BM_ChaCha20);
BENCHMARK(BM_Poly1305);
// A fixed count keeps this run short: 20 records are 320 KiB.
BENCHMARK(BM_Aes128GcmSealPortable)->Iterations(20);
BENCHMARK_MAIN();
