// Accepting a 200 MiB .deb into the index store in process, side by side with sha256sum
// plus cp of the same file in the same run. The store's part is what one request of the
// single-threaded index costs every other request waiting behind it: the upload (name
// and content checks, SHA-256, atomic write of the body) and the publish that lists the
// file (re-reading it for its SHA-256, writing the record). The .deb is made once by
// dpkg-deb -Znone and read into the page cache and into memory before timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ze/pm/index/package_index.hpp"
#include "ze/pm/model/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::index::package_index;

constexpr std::size_t payload_size = std::size_t{200} << 20;
const std::string deb_name = "zlib_1.0.0_amd64.deb";

struct workspace {
    fs::path root = fs::temp_directory_path() / ("pelk-index-bench-" + std::to_string(::getpid()));
    fs::path deb = root / deb_name;
    std::string bytes;
    std::string digest;

    workspace() {
        const fs::path tree = root / "tree";
        fs::create_directories(tree / "DEBIAN");
        fs::create_directories(tree / "usr/lib");
        std::ofstream(tree / "DEBIAN/control") << "Package: zlib\nVersion: 1.0.0\nArchitecture: amd64\n"
                                                  "Maintainer: Nobody <nobody@example.org>\nDescription: bench\n";
        std::ofstream payload(tree / "usr/lib/libz.a", std::ios::binary);
        std::string chunk(std::size_t{1} << 20, '\0');
        std::mt19937_64 rng(1);
        for (std::size_t written = 0; written < payload_size; written += chunk.size()) {
            for (auto& c : chunk) c = static_cast<char>(rng());
            payload.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        payload.close();
        const std::string build = "dpkg-deb --root-owner-group -Znone --build '" + tree.string() + "' '" +
                                  deb.string() + "' >/dev/null";
        if (std::system(build.c_str()) != 0) return;
        fs::remove_all(tree);
        bytes = *package_index::bytes_of(deb);
        digest = ze::pm::sha256::of(bytes);
    }
    ~workspace() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

workspace& shared() {
    static workspace w;
    return w;
}

void BM_IndexStore_AcceptDeb(benchmark::State& state) {
    workspace& w = shared();
    if (w.bytes.empty()) {
        state.SkipWithError("dpkg-deb failed");
        return;
    }
    const fs::path database = w.root / "db";
    const std::string body = R"({"files": [{"file": ")" + deb_name + R"(", "sha256": ")" + w.digest + R"("}]})";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(database);
        package_index store(database, "");
        store.account_set("alice", "pelk_alice");
        state.ResumeTiming();
        const auto sent = store.upload("zlib", "1.0.0", deb_name, "pelk_alice", w.bytes);
        const auto published = store.publish("zlib", "1.0.0", "pelk_alice", body);
        if (sent.status != 201 || published.status != 201) {
            state.SkipWithError(("refused: " + sent.body + published.body).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.bytes.size()));
}

void BM_IndexStore_Sha256sumAndCp(benchmark::State& state) {
    workspace& w = shared();
    if (w.bytes.empty()) {
        state.SkipWithError("dpkg-deb failed");
        return;
    }
    const fs::path copy = w.root / "copy.deb";
    const std::string command = "sha256sum '" + w.deb.string() + "' >/dev/null && cp '" + w.deb.string() + "' '" +
                                copy.string() + "'";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(copy);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sha256sum or cp failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.bytes.size()));
}

BENCHMARK(BM_IndexStore_AcceptDeb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexStore_Sha256sumAndCp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
