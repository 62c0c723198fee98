// Packing a staged tree of 5,000 files and 200 MB into a .pelk.tar with pelk's archive
// package manager, side by side with GNU tar writing the same tree with fixed times and
// owners and sorted names. The tree is written once and read once before timing, so
// every run reads it from the page cache; each run writes its archive afresh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/compiler/inlining_warnings.hpp"
#include "ze/pm/packages/archive_package_manager.hpp"
#include "ze/pm/packages/tar_archive.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace {

namespace fs = std::filesystem;

constexpr int file_count = 5000;
constexpr std::size_t tree_size = 200u << 20;

const fs::path& work_directory() {
    static const fs::path path = fs::temp_directory_path() / ("pelk-tar-bench-" + std::to_string(::getpid()));
    return path;
}

// 50 directories of 100 files, sizes spread around 40 KiB, random contents.
const fs::path& tree() {
    static const fs::path root = [] {
        const fs::path stage = work_directory() / "stage";
        std::mt19937_64 rng(7);
        std::string chunk(tree_size / file_count * 2, '\0');
        for (auto& c : chunk) c = static_cast<char>(rng());
        for (int i = 0; i < file_count; ++i) {
            const fs::path directory = stage / "usr" / "share" / ("d" + std::to_string(i / 100));
            fs::create_directories(directory);
            const std::size_t size = tree_size / file_count / 2 + rng() % (tree_size / file_count);
            std::ofstream out(directory / ("file" + std::to_string(i) + ".dat"), std::ios::binary);
            out.write(chunk.data() + rng() % (chunk.size() - size), static_cast<std::streamsize>(size));
        }
        (void)ze::pm::tar_archive::collect(stage);  // into the page cache
        return stage;
    }();
    return root;
}

struct remove_work_directory {
    ~remove_work_directory() {
        std::error_code ignored;
        fs::remove_all(work_directory(), ignored);
    }
} cleanup;

void BM_PackPelk(benchmark::State& state) {
    const fs::path& stage = tree();
    ze::pm::package_metadata metadata;
    metadata.name = "bench";
    metadata.version = "1.0.0";
    metadata.prefix = "/usr";
    const ze::pm::archive_package_manager manager;
    for (auto _ : state) benchmark::DoNotOptimize(manager.pack(metadata, stage, work_directory() / "out"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree_size));
}

void BM_PackGnuTar(benchmark::State& state) {
    const fs::path& stage = tree();
    const std::string command = "tar --sort=name --mtime=@0 --owner=0 --group=0 -cf " +
                                (work_directory() / "gnu.tar").string() + " -C " + stage.string() + " .";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("tar failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree_size));
}

BENCHMARK(BM_PackPelk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PackGnuTar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
