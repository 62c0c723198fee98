// SHA-256 of a 1 GiB file with pelk's sha256 (the CPU's SHA instructions when it has
// them, and the portable code) side by side with sha256sum, in one run. The file is
// written once and read once before timing, so every run reads it from the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ze/pm/model/sha256.hpp"

namespace {

using ze::pm::sha256;
using ze::pm::detail::sha256_engine;

// 1,073,741,824 bytes, a whole multiple of the 1 MiB chunk below, so the write loop runs exactly
// 1,024 times and the byte rates can use this constant as the file's length.
constexpr std::size_t file_size = std::size_t{1} << 30;

// The first call writes the file; later calls return the same path, since the library may enter a
// benchmark function several times while it settles on an iteration count. The process id in the
// name keeps two runs at once apart.
const std::filesystem::path& data_file() {
    static const std::filesystem::path path = [] {
        auto file = std::filesystem::temp_directory_path() / ("pelk-sha256-bench-" + std::to_string(::getpid()));
        std::ofstream out(file, std::ios::binary);
        std::string chunk(std::size_t{1} << 20, '\0');
        // A fixed seed gives the same bytes, and so the same digest, in every run.
        std::mt19937_64 rng(1);
        for (std::size_t written = 0; written < file_size; written += chunk.size()) {
            for (auto& c : chunk) c = static_cast<char>(rng());
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        // Flushes what the stream still buffers; without it the read below could miss the end of
        // the file.
        out.close();
        (void)sha256::of_file(file);  // into the page cache
        return file;
    }();
    return path;
}

struct remove_data_file {
    ~remove_data_file() {
        // The error_code overload reports a failed removal here instead of throwing out of a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove(data_file(), ignored);
    }
};

// The engine is a setting outside this function, so it is switched before the loop and put back
// after it; otherwise later benchmarks would run with the wrong one.
void digest_file(benchmark::State& state, sha256_engine engine) {
    if (!ze::pm::detail::sha256_engine_supported(engine)) {
        state.SkipWithError("this CPU has no SHA instructions");
        return;
    }
    auto previous = ze::pm::detail::sha256_use_engine(engine);
    // Fetched ahead of the loop so that writing the file is never timed.
    const auto& file = data_file();
    for (auto _ : state) benchmark::DoNotOptimize(sha256::of_file(file));
    ze::pm::detail::sha256_use_engine(previous);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_Sha256File_X86Sha(benchmark::State& state) { digest_file(state, sha256_engine::x86_sha); }
void BM_Sha256File_Portable(benchmark::State& state) { digest_file(state, sha256_engine::portable); }

// Each iteration pays for a shell, the start of sha256sum and the pipe as well as the hashing.
void BM_Sha256File_Sha256sum(benchmark::State& state) {
    std::string command = "sha256sum '" + data_file().string() + "'";
    std::string digest;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        char line[256] = {};
        if (!pipe || !std::fgets(line, sizeof line, pipe)) {
            state.SkipWithError("sha256sum failed");
            if (pipe) ::pclose(pipe);
            return;
        }
        ::pclose(pipe);
        // The line starts with the digest: 256 bits at 4 bits per hex digit make 64 characters,
        // and the file name after them is dropped.
        digest.assign(line, 64);
    }
    // Compared once, after the timed loop, so pelk's own hashing adds nothing to sha256sum's
    // figure.
    if (digest != sha256::of_file(data_file())) state.SkipWithError("sha256sum gave another digest");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// In memory, without the reads: 64 MiB per iteration.
void digest_memory(benchmark::State& state, sha256_engine engine) {
    if (!ze::pm::detail::sha256_engine_supported(engine)) {
        state.SkipWithError("this CPU has no SHA instructions");
        return;
    }
    auto previous = ze::pm::detail::sha256_use_engine(engine);
    // Filled before the loop, so neither the allocation nor the fill is timed.
    std::string data(std::size_t{64} << 20, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(sha256::of(data));
    ze::pm::detail::sha256_use_engine(previous);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Sha256Memory_X86Sha(benchmark::State& state) { digest_memory(state, sha256_engine::x86_sha); }
void BM_Sha256Memory_Portable(benchmark::State& state) { digest_memory(state, sha256_engine::portable); }

BENCHMARK(BM_Sha256File_X86Sha)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256File_Portable)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time matters here: the hashing happens in a child process, whose CPU time is not counted as
// this process's own.
BENCHMARK(BM_Sha256File_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Memory_X86Sha)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Memory_Portable)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Built only after the arguments are accepted. As a local of main it is destroyed before the
    // static path that its destructor reads.
    remove_data_file cleanup;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
