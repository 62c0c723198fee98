// Child processes and source patterns, each beside a reference that does the same
// work without pelk in the path: bytes piped between two programs by the kernel
// alone, a start through std::system, and find(1) over the same tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/compiler/inlining_warnings.hpp"
#include "core/process/child_process.hpp"
#include "ze/pm/workspace/source_patterns.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace fs = std::filesystem;
namespace process = ze::core::process;

namespace {

// N bytes fed to cat and read back through run_io's one poll loop.
void BM_RunIoThroughCat(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::size_t fed = 0;
        std::size_t back = 0;
        const int status = process::run_io(
            "/bin/cat", {"cat"},
            [&](std::span<std::byte> buffer) {
                const std::size_t n = std::min(buffer.size(), total - fed);
                fed += n;
                return n;
            },
            [&](std::span<const std::byte> bytes) { back += bytes.size(); }, {});
        if (status != 0 || back != total) state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RunIoThroughCat)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same bytes through a pipe between two programs, no parent in between.
void BM_ShellPipeReference(benchmark::State& state) {
    const std::string script = "head -c " + std::to_string(state.range(0)) + " /dev/zero | cat > /dev/null";
    for (auto _ : state) {
        if (process::run_captured("/bin/sh", {"sh", "-c", script}).status != 0) state.SkipWithError("sh failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ShellPipeReference)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunCapturedTrue(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(process::run_captured("/bin/true", {"true"}).status);
}
BENCHMARK(BM_RunCapturedTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reference: posix_spawn with both outputs on pipes read to their end, as run_io started
// children before each child was tied to the program (its own group, the signals the
// program started with, its parent-death signal).
void BM_PosixSpawnTrueReference(benchmark::State& state) {
    char name[] = "true";
    char* const argv[] = {name, nullptr};
    for (auto _ : state) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) state.SkipWithError("pipe failed");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        pid_t child = -1;
        if (::posix_spawn(&child, "/bin/true", &actions, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        char buffer[256];
        for (const int fd : {out[0], err[0]}) {
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_PosixSpawnTrueReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SystemTrueReference(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::system("/bin/true"));
}
BENCHMARK(BM_SystemTrueReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A tree of 100 directories of 200 files (half .cpp, half .h) two levels deep.
const fs::path& source_tree() {
    static const fs::path root = [] {
        const fs::path dir = fs::temp_directory_path() / ("pelk-bench-tree-" + std::to_string(::getpid()));
        for (int d = 0; d < 100; ++d) {
            const fs::path sub = dir / "src" / ("m" + std::to_string(d / 10)) / ("d" + std::to_string(d));
            fs::create_directories(sub);
            for (int f = 0; f < 200; ++f) std::ofstream(sub / ("f" + std::to_string(f) + (f % 2 ? ".cpp" : ".h")));
        }
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fs::temp_directory_path() / ("pelk-bench-tree-" + std::to_string(::getpid())), ignored);
        });
        return dir;
    }();
    return root;
}

void BM_ExpandRecursivePattern(benchmark::State& state) {
    const fs::path& root = source_tree();
    for (auto _ : state) {
        const auto files = ze::pm::source_patterns::expand_pattern(root, "src/**/*.cpp");
        if (files.size() != 10000) state.SkipWithError("wrong count");
    }
}
BENCHMARK(BM_ExpandRecursivePattern)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindReference(benchmark::State& state) {
    const std::string root = source_tree().string();
    for (auto _ : state) {
        const auto result = process::run_captured(
            "/usr/bin/find", {"find", root + "/src", "-name", "*.cpp", "-type", "f"});
        if (result.status != 0) state.SkipWithError("find failed");
    }
}
BENCHMARK(BM_FindReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
