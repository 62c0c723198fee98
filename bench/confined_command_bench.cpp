// What confinement costs each command: `true` run through the process runner the way a
// build runs its compiles (a working directory, four writable directories, eight at a
// time), unconfined, in a bubblewrap sandbox of its own, and in the sandbox that the
// commands with the same binds share (its start and end included). Wall time per
// command; the modes take turns, medians over the rounds. (CPU time can't be had from
// here: bubblewrap's first process doesn't wait for what runs inside, so the kernel
// never adds it to ours.)
//
//   confined_command_bench [--commands N] [--threads T] [--rounds R]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/workspace/command_sandboxes.hpp"

namespace {

namespace fs = std::filesystem;
using ze::bench::median;
using ze::pm::command_sandboxes;
using ze::pm::confinement;
using ze::pm::process_options;
using ze::pm::process_runner;

enum class mode { unconfined, own_sandbox, shared_sandbox };
const char* const names[] = {"unconfined", "a sandbox each", "one shared sandbox"};

// Seconds per command.
double run(mode how, int commands, int threads, const fs::path& root) {
    process_options options;
    options.working_directory = root / "project";
    options.confinement = confinement{{root / "project", root / "objects", root / "build", root}, {}};
    const auto start = std::chrono::steady_clock::now();
    {
        std::optional<command_sandboxes> shared;
        if (how == mode::shared_sandbox) {
            shared.emplace();
            options.sandboxes = &*shared;
        }
        ::setenv("PELK_CONFINEMENT", how == mode::unconfined ? "off" : "required", 1);
        std::atomic<int> next{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                while (next.fetch_add(1) < commands) {
                    if (process_runner::run({"true"}, options).status != 0) ++failed;
                }
            });
        }
        for (auto& worker : workers) worker.join();
        if (failed != 0) {
            std::fprintf(stderr, "%d commands failed (%s)\n", failed.load(), names[static_cast<int>(how)]);
            std::exit(1);
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return wall / commands;
}

}  // namespace

int main(int argc, char** argv) {
    int commands = 400;
    int threads = 8;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string word = argv[i];
        if (word == "--commands") commands = std::stoi(argv[i + 1]);
        if (word == "--threads") threads = std::stoi(argv[i + 1]);
        if (word == "--rounds") rounds = std::stoi(argv[i + 1]);
    }
    command_sandboxes::starter_program() = PELK_BINARY_DIR "/pelk";
    if (!process_runner::confinement_unavailable_reason().empty()) {
        std::fprintf(stderr, "no confinement here: %s\n", process_runner::confinement_unavailable_reason().c_str());
        return 1;
    }
    const fs::path root = fs::temp_directory_path() / ("pelk-confined-bench-" + std::to_string(::getpid()));
    for (const char* part : {"project", "objects", "build"}) fs::create_directories(root / part);

    std::vector<double> results[3];
    for (int r = 0; r < rounds; ++r) {
        for (int m = 0; m < 3; ++m) {
            const auto how = static_cast<mode>((r + m) % 3);
            results[static_cast<int>(how)].push_back(run(how, commands, threads, root) * 1e3);
        }
    }
    fs::remove_all(root);

    std::printf("%d commands, %d at a time, medians of %d rounds\n", commands, threads, rounds);
    std::printf("| `true` | wall per command |\n|---|---|\n");
    for (int m = 0; m < 3; ++m) std::printf("| %s | %.2f ms |\n", names[m], median(results[m]));
    return 0;
}
