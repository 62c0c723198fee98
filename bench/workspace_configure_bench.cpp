// A freshly cloned workspace configured, and a fresh project built, by pelk and by CMake,
// side by side in one run:
//
// - configure: a workspace of 16 libraries, each a package.cpp project of 3 sources (each
//   including <map>, <string> and <vector>), with a root package.cpp that lists them and
//   CMakeLists.txt files that build the same sources. `pelk configure` from no .pelk (all
//   17 manifests compiled and evaluated, confined by bubblewrap where it works) against
//   `cmake -G Ninja` from no build directory.
// - first build: one static library of 20 sources with its package.cpp and a
//   CMakeLists.txt: `pelk build` from no .pelk against `cmake -G Ninja` and `ninja`.
//
// Every pelk has its own cache of the precompiled manifest API, made by one untimed
// configure first, as every user has it after their first project; the configure that
// makes it is timed once on its own. Each round writes every manifest anew with a text no
// pelk has seen (a cold configure is a user's first of those texts). The rounds alternate
// which tool goes first; every command runs under `taskset -c CPUS` with as many jobs as
// CPUs; the load average is read before and after each round. Several pelk programs can be compared in one run, each
// as LABEL=BUILD_DIRECTORY:SOURCE_DIRECTORY (its pelk, its sandbox program, its headers).
//
// - warm configure: the same workspace configured again with nothing changed, its members'
//   manifests as the rounds leave them (read without a compiler) and then with a helper
//   function each (compiled): `pelk configure` against `cmake -G Ninja` in its build
//   directory, each primed by one untimed run, then --warm-runs timed runs each, in turn.
//   --warm-only skips the cold rounds.
//
// - --chain 1 (instead of all the above): the 16 members depend on one another in a chain
//   (m15 on m14 ... on m00, each source of a member including its predecessor's header),
//   each package.cpp with a helper function (compiled). Each round, from no .pelk and with
//   manifests no pelk has seen: `pelk configure` (which builds and installs m00 to m14)
//   against `cmake -G Ninja`, then, from no .pelk again, `pelk build` against `cmake -G
//   Ninja` and `ninja`.
//
//   workspace_configure_bench [--rounds R] [--warm-runs N] [--warm-only 1] [--chain 1] [--cpus 0-7]
//                             [--dir D] [--pelk LABEL=BUILD:SOURCE]...
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/compiler/inlining_warnings.hpp"
#include "core/text/format.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace {

using ze::bench::median;
using ze::bench::timed;

namespace fs = std::filesystem;
using ze::core::text::format;

constexpr int members = 16;
constexpr int first_build_sources = 20;

struct pelk_tree {
    std::string label;
    fs::path build;
    fs::path source;
};

struct settings {
    int rounds = 5;
    int warm_runs = 10;
    bool warm_only = false;
    bool chain = false;
    std::string cpus;
    fs::path directory = fs::temp_directory_path() / "pelk-configure-bench";
    std::vector<pelk_tree> pelks;
};

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string library_source(const std::string& name, const std::string& function) {
    return format(R"(#include <map>
#include <string>
#include <vector>
#include "{}.hpp"
std::size_t {}(const std::vector<std::string>& words) {{
    std::map<std::string, int> counts;
    for (const auto& word : words) ++counts[word];
    return counts.size();
}}
)",
                  name, function);
}

void create_workspace(const fs::path& root) {
    fs::remove_all(root);
    std::string listed;
    std::string subdirectories;
    for (int i = 0; i < members; ++i) {
        const std::string name = format("m{:02}", i);
        listed += format("{}\"{}\"", i == 0 ? "" : ", ", name);
        subdirectories += "add_subdirectory(" + name + ")\n";
        write(root / name / "package.cpp", ze::bench::library_manifest(name));
        for (const char* source : {"a", "b", "c"}) {
            write(root / name / "src" / (std::string(source) + ".cpp"), library_source(name, name + "_" + source));
        }
        write(root / name / "include" / (name + ".hpp"), "#pragma once\n#include <cstddef>\n");
        write(root / name / "CMakeLists.txt", "add_library(" + name + " STATIC src/a.cpp src/b.cpp src/c.cpp)\n" +
                                                  "target_include_directories(" + name + " PUBLIC include)\n");
    }
    write(root / "package.cpp",
          "#include <ze/pm/project.hpp>\nauto project = ze::pm::project().members_append({" + listed + "}).create();\n");
    write(root / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(fresh CXX)\n" + subdirectories);
    fs::create_directories(root / ".git");
}

// Every manifest of the workspace and the project written anew with a text pelk has not
// seen yet (the members' versions and a line of the root's name the round), so that each
// round's configure is a user's first of these manifests, not one answered from a cache.
void rewrite_manifests(const fs::path& workspace, const fs::path& project, int round) {
    const std::string version = format("\"1.{}.0\"", round);
    const auto fresh = [&version](const std::string& name) {
        std::string text = ze::bench::library_manifest(name);
        const std::size_t at = text.find("\"1.0.0\"");
        if (at != std::string::npos) text.replace(at, 7, version);
        return text;
    };
    std::string listed;
    for (int i = 0; i < members; ++i) {
        const std::string name = format("m{:02}", i);
        listed += format("{}\"{}\"", i == 0 ? "" : ", ", name);
        write(workspace / name / "package.cpp", fresh(name));
    }
    write(workspace / "package.cpp", format("// round {}\n#include <ze/pm/project.hpp>\nauto project = "
                                            "ze::pm::project().members_append({{{}}}).create();\n",
                                            round, listed));
    write(project / "package.cpp", fresh("one"));
}

// A member's manifest that only a compiler reads: a helper function gives its version;
// it depends on `uses` unless that is empty.
std::string compiled_manifest(const std::string& name, const std::string& version = "1.0.0",
                              const std::string& uses = "") {
    return format(R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
#include <string>
static std::string version() {{ return "{}"; }}
auto package = ze::pm::target()
    .name_set("{}")
    .version_set(version())
    .type_set("static-library")
    .sources_append({{"src/*.cpp"}})
    .include_directories_append("include"){}
    .create();
auto project = ze::pm::project().target_set(package).create();
)",
                  version, name, uses.empty() ? std::string() : format("\n    .dependencies_append(\"{}\")", uses));
}

std::string chain_member(int i) { return format("m{:02}", i); }

// Member i of the chain, on member i - 1, its manifest's text new with each round.
std::string chain_manifest(int i, int round) {
    return compiled_manifest(chain_member(i), format("1.{}.0", round), i == 0 ? std::string() : chain_member(i - 1));
}

void chain_manifests_write(const fs::path& root, int round) {
    std::string listed;
    for (int i = 0; i < members; ++i) {
        listed += format("{}\"{}\"", i == 0 ? "" : ", ", chain_member(i));
        write(root / chain_member(i) / "package.cpp", chain_manifest(i, round));
    }
    write(root / "package.cpp", format("// round {}\n#include <ze/pm/project.hpp>\nauto project = "
                                       "ze::pm::project().members_append({{{}}}).create();\n",
                                       round, listed));
}

void create_chain(const fs::path& root) {
    fs::remove_all(root);
    std::string subdirectories;
    for (int i = 0; i < members; ++i) {
        const std::string name = chain_member(i);
        subdirectories += "add_subdirectory(" + name + ")\n";
        for (const char* source : {"a", "b", "c"}) {
            std::string text = library_source(name, name + "_" + source);
            if (i > 0) text = "#include \"" + chain_member(i - 1) + ".hpp\"\n" + text;
            write(root / name / "src" / (std::string(source) + ".cpp"), text);
        }
        write(root / name / "include" / (name + ".hpp"), "#pragma once\n#include <cstddef>\n");
        write(root / name / "CMakeLists.txt",
              "add_library(" + name + " STATIC src/a.cpp src/b.cpp src/c.cpp)\n" + "target_include_directories(" +
                  name + " PUBLIC include)\n" +
                  (i == 0 ? std::string() : "target_link_libraries(" + name + " PUBLIC " + chain_member(i - 1) + ")\n"));
    }
    chain_manifests_write(root, 0);
    write(root / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(chain CXX)\n" + subdirectories);
    fs::create_directories(root / ".git");
}

void create_project(const fs::path& root) {
    fs::remove_all(root);
    std::string sources;
    for (int i = 0; i < first_build_sources; ++i) {
        const std::string name = format("s{:02}", i);
        write(root / "src" / (name + ".cpp"), library_source("one", "count_" + name));
        sources += " src/" + name + ".cpp";
    }
    write(root / "include/one.hpp", "#pragma once\n#include <cstddef>\n");
    write(root / "package.cpp", ze::bench::library_manifest("one"));
    write(root / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(one CXX)\nadd_library(one STATIC" +
                                       sources + ")\ntarget_include_directories(one PRIVATE include)\n");
    fs::create_directories(root / ".git");
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// The CPUs this process may run on, as taskset writes them.
std::string allowed_cpus(int& count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::string list;
    count = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
        ++count;
    }
    return list;
}

int cpu_count(const std::string& list) {
    int count = 0;
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        const std::string part = list.substr(at, end - at);
        const std::size_t dash = part.find('-');
        count += dash == std::string::npos ? 1 : std::stoi(part.substr(dash + 1)) - std::stoi(part.substr(0, dash)) + 1;
        at = end + 1;
    }
    return count;
}

struct tool {
    std::string label;
    std::string configure;  // run in the workspace
    std::string build;      // run in the project
    std::vector<double> configured, built;
};

void print_row(const char* what, const tool& measured, const tool& reference, bool configure) {
    const std::vector<double>& mine = configure ? measured.configured : measured.built;
    const std::vector<double>& theirs = configure ? reference.configured : reference.built;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < mine.size(); ++i) ratios.push_back(mine[i] / theirs[i]);
    std::printf("| %s | %s | %.3f s | %.3f s | %.2f |\n", what, measured.label.c_str(), median(mine), median(theirs),
                median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string word = argv[i];
        const std::string value = argv[i + 1];
        if (word == "--rounds") s.rounds = std::stoi(value);
        if (word == "--warm-runs") s.warm_runs = std::stoi(value);
        if (word == "--warm-only") s.warm_only = value != "0";
        if (word == "--chain") s.chain = value != "0";
        if (word == "--cpus") s.cpus = value;
        if (word == "--dir") s.directory = value;
        if (word == "--pelk") {
            const std::size_t equals = value.find('=');
            const std::size_t colon = value.find(':', equals);
            if (equals == std::string::npos || colon == std::string::npos) {
                std::fprintf(stderr, "--pelk takes LABEL=BUILD_DIRECTORY:SOURCE_DIRECTORY\n");
                return 2;
            }
            s.pelks.push_back({value.substr(0, equals), value.substr(equals + 1, colon - equals - 1),
                               value.substr(colon + 1)});
        }
    }
    if (s.pelks.empty()) s.pelks.push_back({"pelk", PELK_BINARY_DIR, PELK_SOURCE_DIR});
    int jobs = 0;
    if (s.cpus.empty()) {
        s.cpus = allowed_cpus(jobs);
    } else {
        jobs = cpu_count(s.cpus);
    }
    const std::string pinned = "taskset -c " + s.cpus + " ";
    const fs::path root = s.directory;
    fs::remove_all(root);

    std::vector<tool> tools;
    for (const pelk_tree& tree : s.pelks) {
        const fs::path cache = root / ("cache-" + tree.label);
        const std::string environment =
            format("env PELK_INDEX=off XDG_CACHE_HOME='{}' PELK_HEADERS_PATH='{}' PELK_SANDBOX_HELPER='{}' "
                   "pelk_BUILD_EXTRA_MODULES_PATH='{}' ",
                   cache, tree.source, tree.build / "sandbox/pelk-descriptor-sandbox",
                   tree.source / "ze/pm/toolchain/toolchains");
        const std::string pelk = pinned + environment + "'" + (tree.build / "pelk").string() + "' ";
        tools.push_back({tree.label,
                         pelk + "configure --jobs " + std::to_string(jobs) + " >/dev/null 2>&1",
                         pelk + "build --jobs " + std::to_string(jobs) + " >/dev/null 2>&1",
                         {},
                         {}});
    }
    tools.push_back({"cmake", pinned + "cmake -S . -B build -G Ninja >/dev/null",
                     pinned + "cmake -S . -B build -G Ninja >/dev/null && " + pinned + "ninja -C build -j " +
                         std::to_string(jobs) + " >/dev/null",
                     {},
                     {}});

    if (s.chain) {
        // configure: pelk configure / cmake -G Ninja; build: pelk build / cmake -G Ninja + ninja.
        for (tool& t : tools) {
            create_chain(root / ("chain-" + t.label));
        }
        const auto fresh = [&root](const tool& t, int text) {
            const fs::path workspace = root / ("chain-" + t.label);
            chain_manifests_write(workspace, text);
            ze::bench::shell("cd '" + workspace.string() + "' && rm -rf .pelk build compile_commands.json");
            return "cd '" + workspace.string() + "' && ";
        };
        std::printf("CPUs %s (%d jobs), load average at the start %s\n", s.cpus.c_str(), jobs, load_average().c_str());
        for (std::size_t k = 0; k + 1 < tools.size(); ++k) {  // each pelk's cache of the API, untimed
            ze::bench::shell(fresh(tools[k], 1000) + tools[k].configure);
        }
        for (int r = 0; r < s.rounds; ++r) {
            const std::string before = load_average();
            std::vector<std::size_t> order;
            for (std::size_t k = 0; k < tools.size(); ++k) order.push_back(r % 2 == 0 ? k : tools.size() - 1 - k);
            for (const std::size_t k : order) tools[k].configured.push_back(timed(fresh(tools[k], 2 * r + 1) + tools[k].configure));
            for (const std::size_t k : order) tools[k].built.push_back(timed(fresh(tools[k], 2 * r + 2) + tools[k].build));
            std::printf("round %d (load %s to %s):", r + 1, before.c_str(), load_average().c_str());
            for (const tool& t : tools) std::printf(" %s %.3f s / %.3f s;", t.label.c_str(), t.configured.back(), t.built.back());
            std::printf("\n");
        }
        const tool& reference = tools.back();
        std::printf("\n| measured | tool | tool's median | cmake's median | median of the rounds' ratios |\n"
                    "|---|---|---|---|---|\n");
        for (std::size_t k = 0; k + 1 < tools.size(); ++k) print_row("cold configure, chain of 16", tools[k], reference, true);
        for (std::size_t k = 0; k + 1 < tools.size(); ++k) print_row("cold build, chain of 16", tools[k], reference, false);
        std::printf("\n| tool | cold configure / its own cold build, median of the rounds |\n|---|---|\n");
        for (std::size_t k = 0; k + 1 < tools.size(); ++k) {
            std::vector<double> ratios;
            for (std::size_t i = 0; i < tools[k].configured.size(); ++i) {
                ratios.push_back(tools[k].configured[i] / tools[k].built[i]);
            }
            std::printf("| %s | %.2f |\n", tools[k].label.c_str(), median(ratios));
        }
        fs::remove_all(root);
        return 0;
    }

    // Each tool its own copy of the workspace and the project.
    for (const tool& t : tools) {
        create_workspace(root / ("workspace-" + t.label));
        create_project(root / ("project-" + t.label));
    }
    // A fresh start, untimed: no .pelk, no build directory.
    const auto in = [&root](const char* kind, const tool& t) {
        const std::string here = "cd '" + (root / (std::string(kind) + "-" + t.label)).string() + "' && ";
        ze::bench::shell(here + "rm -rf .pelk build");
        return here;
    };
    // The configure that makes each pelk's cache entry, once; then the cache is primed.
    std::printf("CPUs %s (%d jobs), load average at the start %s\n", s.cpus.c_str(), jobs, load_average().c_str());
    for (std::size_t k = 0; k + 1 < tools.size(); ++k) {
        std::printf("%s: the configure that makes the cache entry: %.3f s\n", tools[k].label.c_str(),
                    timed(in("workspace", tools[k]) + tools[k].configure));
    }

    std::vector<std::string> loads;
    for (int r = 0; r < (s.warm_only ? 0 : s.rounds); ++r) {
        const std::string before = load_average();
        // Odd rounds take the tools in the other order.
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < tools.size(); ++k) order.push_back(r % 2 == 0 ? k : tools.size() - 1 - k);
        for (const tool& t : tools) {
            rewrite_manifests(root / ("workspace-" + t.label), root / ("project-" + t.label), r + 1);
        }
        for (const std::size_t k : order) tools[k].configured.push_back(timed(in("workspace", tools[k]) + tools[k].configure));
        for (const std::size_t k : order) tools[k].built.push_back(timed(in("project", tools[k]) + tools[k].build));
        loads.push_back(before + " to " + load_average());
        std::printf("round %d (load %s):", r + 1, loads.back().c_str());
        for (const tool& t : tools) std::printf(" %s %.3f s / %.3f s;", t.label.c_str(), t.configured.back(), t.built.back());
        std::printf("\n");
    }

    const tool& reference = tools.back();
    if (!s.warm_only) {
        std::printf("\n| measured | tool | tool's median | cmake's median | median of the rounds' ratios |\n"
                    "|---|---|---|---|---|\n");
        for (std::size_t k = 0; k + 1 < tools.size(); ++k) print_row("cold configure, 16 members", tools[k], reference, true);
        for (std::size_t k = 0; k + 1 < tools.size(); ++k) print_row("first build, 20 sources", tools[k], reference, false);
    }

    // Warm: nothing changed since the last configure, first with the manifests read
    // without a compiler, then with compiled ones.
    std::printf("\n| warm no-op configure, 16 members | tool | tool's median | cmake's median | median of the runs' ratios | load |\n"
                "|---|---|---|---|---|---|\n");
    for (const bool compiled : {false, true}) {
        for (tool& t : tools) {
            const fs::path workspace = root / ("workspace-" + t.label);
            if (compiled) {
                for (int i = 0; i < members; ++i) {
                    const std::string name = format("m{:02}", i);
                    write(workspace / name / "package.cpp", compiled_manifest(name));
                }
            }
            t.configured.clear();
            ze::bench::shell("cd '" + workspace.string() + "' && " + t.configure);  // primed, untimed
        }
        const std::string before = load_average();
        for (int r = 0; r < s.warm_runs; ++r) {
            for (std::size_t n = 0; n < tools.size(); ++n) {
                tool& t = tools[r % 2 == 0 ? n : tools.size() - 1 - n];
                t.configured.push_back(timed("cd '" + (root / ("workspace-" + t.label)).string() + "' && " + t.configure));
            }
        }
        const std::string load = before + " to " + load_average();
        for (std::size_t k = 0; k + 1 < tools.size(); ++k) {
            std::vector<double> ratios;
            for (std::size_t i = 0; i < tools[k].configured.size(); ++i) {
                ratios.push_back(tools[k].configured[i] / reference.configured[i]);
            }
            std::printf("| %s | %s | %.3f s | %.3f s | %.2f | %s |\n", compiled ? "compiled members" : "members read without a compiler",
                        tools[k].label.c_str(), median(tools[k].configured), median(reference.configured), median(ratios),
                        load.c_str());
        }
    }
    fs::remove_all(root);
    return 0;
}
