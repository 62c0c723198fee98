// Loading a workspace of 20 package.cpp projects (and the workspace root's own
// package.cpp that lists them) into its project graph, cold and warm, side by side.
//
// Cold: no .pelk directory, so every manifest is compiled into a plug-in and evaluated
// by pelk-descriptor-sandbox, with 1 and with 8 jobs. Warm: every project's descriptor
// is answered by its configuration cache under the manifest's digest, as a session does,
// so no process is started at all.
//
// manifest_evaluation: one manifest compiled and evaluated.
//
// A fresh workspace's configure and a fresh project's first build against CMake are
// workspace_configure_bench's.
//
// Besides the benchmark, two modes serve the check that a warm load starts nothing:
//   manifest_load_bench prime DIR   creates the workspace in DIR and loads it once
//   manifest_load_bench warm DIR    loads it once more, from the caches
// so that `strace -f -e trace=execve manifest_load_bench warm DIR` shows one execve,
// the program's own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/log/journal.hpp"
#include "core/text/format.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/manifest/project_graph.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/workspace/configuration.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::manifest_loader;
using ze::pm::project_descriptor;
using ze::pm::project_graph;

constexpr int project_count = 20;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The root lists p00 to p19; each project has two sources and depends on the one before.
void create_workspace(const fs::path& root) {
    fs::remove_all(root);
    std::string members;
    for (int i = 0; i < project_count; ++i) {
        const std::string name = ze::core::text::format("p{:02}", i);
        members += ze::core::text::format("{}\"{}\"", i == 0 ? "" : ", ", name);
        std::string dependency;
        if (i > 0) dependency = ze::core::text::format("\n    .dependencies_append({{\"p{:02} >= 1.0\"}})", i - 1);
        write(root / name / "package.cpp",
              ze::core::text::format(R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
using namespace ze::pm;
auto package = ze::pm::target()
    .name_set("{}")
    .version_set("1.0.{}")
    .type_set("static-library")
    .sources_append({{"src/*.cpp"}})
    .include_directories_append("include")
    .options_append(compiler_options::position_independent_code){}
    .create();
auto project = ze::pm::project().target_set(package).create();
)",
                                     name, i, dependency));
        write(root / name / "src/a.cpp", "int a() { return 1; }\n");
        write(root / name / "src/b.cpp", "int b() { return 2; }\n");
        write(root / name / "include" / (name + ".hpp"), "#pragma once\n");
    }
    write(root / "package.cpp", "#include <ze/pm/project.hpp>\nauto project = ze::pm::project().members_append({" +
                                    members + "}).create();\n");
    fs::create_directories(root / ".git");  // the walk for the root stops here
}

std::string manifest_digest(const fs::path& directory) {
    const fs::path manifest = manifest_loader::manifest_path(directory);
    ze::pm::sha256 digest;
    digest.update("format 1 schema 6\n");
    digest.update(manifest.string());
    digest.update("\n");
    std::ifstream in(manifest, std::ios::binary);
    digest.update(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    return digest.hex();
}

// The descriptor from the project's configuration cache while the manifest's digest still
// matches; not validated.
std::optional<project_descriptor> cached(const ze::pm::workspace& workspace, const fs::path& directory) {
    ze::pm::configuration cache(workspace.configuration_file(directory));
    if (const auto* value = cache.section("project", manifest_digest(directory))) {
        return ze::pm::project_descriptor_from_json(*value);
    }
    return std::nullopt;
}

void cache_store(const ze::pm::workspace& workspace, const fs::path& directory, const project_descriptor& project) {
    ze::pm::configuration cache(workspace.configuration_file(directory));
    cache.section_set("project", manifest_digest(directory), ze::pm::to_json(project));
    cache.save();
}

// The cached descriptor, else the manifest's, cached for the next time; not validated.
project_descriptor cached_read(const ze::pm::workspace& workspace, const fs::path& directory) {
    if (std::optional<project_descriptor> found = cached(workspace, directory)) return std::move(*found);
    project_descriptor project = manifest_loader::read(directory, workspace.descriptor_directory());
    cache_store(workspace, directory, project);
    return project;
}

// A session's load: the cached read, then validation.
project_descriptor cached_load(const ze::pm::workspace& workspace, const fs::path& directory) {
    project_descriptor project = cached_read(workspace, directory);
    manifest_loader::validate(project, directory);
    return project;
}

std::size_t load_workspace(const fs::path& start, std::size_t jobs = 8) {
    // The walk reads each parent's manifest as the workspace at that parent sees it; for
    // the root that is the root's own cache, so a warm start in a member starts nothing.
    const fs::path root = project_graph::workspace_root(start, [](const fs::path& directory) {
        return cached_read(ze::pm::workspace::at(directory), directory);
    });
    const ze::pm::workspace workspace = ze::pm::workspace::at(root);
    project_graph graph(workspace, [&workspace](const fs::path& d) { return cached_load(workspace, d); }, nullptr);
    graph.jobs = jobs;
    // The members' manifests the caches can't answer are evaluated side by side, as a session does.
    graph.cached_reader = [&workspace](const fs::path& d) {
        std::optional<project_descriptor> project = cached(workspace, d);
        if (project) manifest_loader::validate(*project, d);
        return project;
    };
    graph.index_members(root);
    graph.insert(root);
    return graph.nodes.size();
}

fs::path bench_root() { return fs::temp_directory_path() / ("pelk-manifest-bench-" + std::to_string(getpid())); }

void set_up_environment() {
    // The headers of this tree and the sandbox program of this build, unless set already.
    setenv("PELK_HEADERS_PATH", PELK_SOURCE_DIR, 0);
    setenv("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox", 0);
    // Debug entries (every compile command) would dominate the figures.
    ze::core::log::journal::min_level() = 1;
}

void cold_load(benchmark::State& state) {
    const fs::path root = bench_root() / "cold";
    for (auto _ : state) {
        state.PauseTiming();
        create_workspace(root);
        state.ResumeTiming();
        if (load_workspace(root / "p07", static_cast<std::size_t>(state.range(0))) != project_count) {
            state.SkipWithError("wrong number of projects");
        }
    }
}

// Benchmark calls this several times while it settles the iteration count: the
// workspace is created and loaded cold once, by the first call.
void warm_load(benchmark::State& state) {
    static const fs::path root = [] {
        const fs::path where = bench_root() / "warm";
        create_workspace(where);
        load_workspace(where);
        return where;
    }();
    for (auto _ : state) {
        if (load_workspace(root / "p07") != project_count) state.SkipWithError("wrong number of projects");
    }
}

// One member's manifest compiled and evaluated, as each was in a cold configure before
// members were evaluated together: the cache entry made beforehand, the plug-in removed before each round.
// Its CPU, with the processes it starts (their namespaces hide them from getrusage), is
// perf stat's: see bench/README.md.
void manifest_evaluation(benchmark::State& state) {
    const fs::path root = bench_root() / "one-manifest";
    const fs::path descriptors = root / "descriptors";
    write(root / "package.cpp", ze::bench::library_manifest("m00"));
    write(root / "src/a.cpp", "int a() { return 1; }\n");
    manifest_loader::read(root, descriptors);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(descriptors);
        state.ResumeTiming();
        if (manifest_loader::read(root, descriptors).targets.size() != 1) state.SkipWithError("no target");
    }
}

BENCHMARK(manifest_evaluation)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);
BENCHMARK(cold_load)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);
BENCHMARK(warm_load)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    set_up_environment();
    if (argc == 3 && (std::string(argv[1]) == "prime" || std::string(argv[1]) == "warm")) {
        const fs::path root = argv[2];
        if (std::string(argv[1]) == "prime") create_workspace(root);
        const std::size_t loaded = load_workspace(root / "p07");
        std::printf("%zu projects loaded\n", loaded);
        return loaded == project_count ? 0 : 1;
    }
    // A cache directory of the bench's own, emptied by it where it says so.
    setenv("XDG_CACHE_HOME", (bench_root() / "cache").c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(bench_root());
    return 0;
}
