// A workspace build by pelk against ninja over the same commands, in one run: six
// libraries in a diamond (base; left and right on base; upper-left on left,
// upper-right on right; top on both) and three test executables, 400 sources in all.
//
// pelk builds the workspace clean (no .pelk), as `pelk build` of this build's pelk
// program. ninja then gets a build.ninja made of the command lines pelk recorded beside
// every object, archive and executable (the .cmd files), with the headers and .pc
// files pelk installed into the workspace sysroot left in place, so ninja compiles all
// 400 sources at once and does no staging. Both use the same job count, and the rounds
// alternate which of the two builds first. Then a no-op build of each, and the processes a no-op `pelk build` starts, counted with strace.
//
// With --no-op-only, the workspace this bench built before in D is kept and only the
// no-op builds are measured (five of each per repetition).
//
// With --package-cpp the manifests of projects without dependencies, and the root's, are
// package.cpp files of literal builder chains (read by pelk without a compiler), so that a
// no-op build shows what keeping their descriptors costs.
//
// With --executable N the workspace is one executable of N sources instead. With
// --confined pelk's clean builds run confined (bubblewrap required), and each round also
// times an unconfined one; the three take turns going first.
//
//   workspace_build_bench [--jobs J] [--repetitions R] [--dir D] [--no-op-only]
//                         [--executable N] [--confined] [--package-cpp]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/compiler/inlining_warnings.hpp"
#include "core/text/format.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace {

using ze::bench::median;
using ze::bench::shell;
using ze::bench::timed;

namespace fs = std::filesystem;
using ze::core::text::format;

struct settings {
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    int repetitions = 2;
    fs::path directory = fs::temp_directory_path() / "pelk-workspace-bench";
    bool no_op_only = false;
    int executable_sources = 0;  // 0: the nine projects below
    bool package_cpp = false;
    bool confined = false;
};

struct project {
    std::string name;
    std::string type;
    std::vector<std::string> dependencies;
    int sources;
};

// 6 × 60 library sources and 14 + 13 + 13 test sources: 400.
const std::vector<project> workspace_projects{
    {"base", "static-library", {}, 60},
    {"left", "static-library", {"base"}, 60},
    {"right", "static-library", {"base"}, 60},
    {"upleft", "static-library", {"left", "base"}, 60},
    {"upright", "static-library", {"right", "base"}, 60},
    {"top", "static-library", {"upleft", "upright", "left", "right", "base"}, 60},
    {"test-top", "executable", {"top", "upleft", "upright", "left", "right", "base"}, 14},
    {"test-left", "executable", {"left", "base"}, 13},
    {"test-upright", "executable", {"upright", "right", "base"}, 13},
};

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string quoted_list(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& value : values) out += (out.empty() ? "\"" : ", \"") + value + "\"";
    return out;
}

// The nine projects above, or one executable of that many sources (main.cpp one of them).
std::vector<project> projects_of(const settings& s) {
    if (s.executable_sources > 0) return {{"app", "executable", {}, s.executable_sources - 1}};
    return workspace_projects;
}

// package.json manifests, so that the figures are the builds' alone.
void generate(const fs::path& root, const std::vector<project>& projects, bool package_cpp) {
    fs::remove_all(root);
    std::vector<std::string> members;
    for (const project& p : projects) {
        members.push_back(p.name);
        const fs::path dir = root / p.name;
        const std::string symbol = [&] {
            std::string s = p.name;
            std::replace(s.begin(), s.end(), '-', '_');
            return s;
        }();
        std::string includes = "#include <algorithm>\n#include <map>\n#include <string>\n#include <vector>\n";
        for (const auto& dependency : p.dependencies) includes += "#include \"" + dependency + ".hpp\"\n";
        if (p.type != "executable") {
            write(dir / "include" / (p.name + ".hpp"), "#pragma once\nint " + symbol + "(int);\n");
            includes += "#include \"" + p.name + ".hpp\"\n";
        }
        for (int i = 0; i < p.sources; ++i) {
            std::string body = "std::map<int, std::string> m;\n  for (int i = 0; i < x; ++i) m[i] = std::to_string(i);\n"
                               "  std::vector<std::string> v;\n  for (auto& [k, s] : m) v.push_back(s);\n"
                               "  std::sort(v.begin(), v.end());\n  int total = static_cast<int>(v.size());\n";
            if (i == 0) {
                for (const auto& dependency : p.dependencies) body += "  total += " + dependency + "(x);\n";
            }
            write(dir / "src" / format("{}{}.cpp", symbol, i),
                  format("{}int {}_{}(int x) {{\n  {}  return total;\n}}\n", includes, symbol, i, body));
        }
        std::string entry;
        std::string declarations;
        for (int i = 0; i < p.sources; ++i) {
            declarations += format("int {}_{}(int);\n", symbol, i);
            entry += format("  total += {}_{}(x);\n", symbol, i);
        }
        if (p.type == "executable") {
            write(dir / "src/main.cpp", declarations + "#include <cstdio>\nint main() {\n  int x = 3, total = 0;\n" + entry +
                                            "  std::printf(\"%d\\n\", total);\n}\n");
        } else {
            write(dir / "src/entry.cpp", declarations + "#include \"" + p.name + ".hpp\"\nint " + symbol +
                                             "(int x) {\n  int total = 0;\n" + entry + "  return total;\n}\n");
        }
        if (package_cpp && p.dependencies.empty()) {
            write(dir / "package.cpp",
                  format("#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\nauto package = ze::pm::target()"
                         ".name_set(\"{}\").type_set(\"{}\").version_set(\"1.0.0\").sources_append({{\"src/*.cpp\"}})"
                         ".include_directories_append({{\"{}\"}}).create();\n"
                         "auto project = ze::pm::project().target_set(package).create();\n",
                         p.name, p.type, p.type == "executable" ? "src" : "include"));
            continue;
        }
        write(dir / "package.json",
              format(R"({{"schema": 6, "target": {{"name": "{}", "type": "{}", "version": "1.0.0", "sources": ["src/*.cpp"], )"
                     R"("include_directories": ["{}"], "dependencies": [{}]}}}})",
                     p.name, p.type, p.type == "executable" ? "src" : "include", quoted_list(p.dependencies)) +
                  "\n");
    }
    if (package_cpp) {
        write(root / "package.cpp", "#include <ze/pm/project.hpp>\nauto project = ze::pm::project().members_append({" +
                                        quoted_list(members) + "}).create();\n");
    } else {
        write(root / "package.json", "{\"schema\": 6, \"members\": [" + quoted_list(members) + "]}\n");
    }
    fs::create_directories(root / ".git");
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ninja_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '$' || c == ' ' || c == ':') out += '$';
        out += c;
    }
    return out;
}

// build.ninja's edges from the .cmd files pelk left beside each object, archive and
// executable: an artifact depends on the objects of its target's build directory, and a
// link on the archives of the workspace's libraries it names with -l (it reads their
// copies in the sysroot, but as in any build of these sources, only once they are made).
std::string ninja_edges(const fs::path& root) {
    std::string text;
    std::map<fs::path, std::string> objects_of;  // target build directory -> its objects
    std::vector<std::pair<fs::path, std::string>> artifacts;
    const fs::path build = root / ".pelk/build";
    for (const auto& entry : fs::recursive_directory_iterator(build)) {
        const std::string path = entry.path().string();
        if (!path.ends_with(".cmd")) continue;
        const std::string output = path.substr(0, path.size() - 4);
        std::string command;
        for (char c : read(entry.path())) command += c == '$' ? std::string("$$") : std::string(1, c);
        if (output.ends_with(".o")) {
            const fs::path target = fs::path(output).lexically_relative(build).begin()->string();
            objects_of[target] += " " + ninja_escaped(output);
            text += "build " + ninja_escaped(output) + ": cc\n  cmd = " + command + "\n";
        } else {
            artifacts.emplace_back(fs::path(output), command);
        }
    }
    for (const auto& [artifact, command] : artifacts) {
        const fs::path target = *artifact.lexically_relative(build).begin();
        std::string archives;
        for (std::size_t at = command.find(" -l"); at != std::string::npos; at = command.find(" -l", at + 1)) {
            const std::string name = command.substr(at + 3, command.find(' ', at + 3) - (at + 3));
            const fs::path archive = build / name / ("lib" + name + ".a");
            for (const auto& each : artifacts) {
                if (each.first != archive) continue;
                archives += archives.empty() ? " | " : " ";
                archives += ninja_escaped(archive.string());
            }
        }
        text += "build " + ninja_escaped(artifact.string()) + ": link" + objects_of[target] + archives + "\n  cmd = " +
                command + "\n";
    }
    return text;
}

// build.ninja of those edges. With `sessions` each command runs in a session of its own,
// as a confined one does: the kernel gives each session its own share of the CPUs.
void ninja_file(const fs::path& root, const std::string& edges, bool sessions) {
    // The .d files are read where they lie: with "deps = gcc" ninja would delete them
    // into its own log, and pelk, finding none, would compile everything again.
    const std::string command = sessions ? "setsid -w $cmd" : "$cmd";
    write(root / "build.ninja",
          "rule cc\n  command = " + command + "\n  depfile = $out.d\nrule link\n  command = " + command + "\n" + edges);
}


}  // namespace

// The load average over the last minute, as the kernel gives it.
std::string load_average() {
    std::string text = read("/proc/loadavg");
    return text.substr(0, text.find(' '));
}

int main(int argc, char** argv) {
    settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--no-op-only" || word == "--confined" || word == "--package-cpp") {
            (word == "--confined" ? s.confined : word == "--package-cpp" ? s.package_cpp : s.no_op_only) = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (word == "--jobs") s.jobs = static_cast<unsigned>(std::stoul(argv[i + 1]));
        if (word == "--repetitions") s.repetitions = std::stoi(argv[i + 1]);
        if (word == "--dir") s.directory = argv[i + 1];
        if (word == "--executable") s.executable_sources = std::stoi(argv[i + 1]);
        ++i;
    }
    const fs::path root = s.directory;
    const std::string environment = "PELK_HEADERS_PATH='" PELK_SOURCE_DIR "' PELK_SANDBOX_HELPER='" PELK_BINARY_DIR
                                    "/sandbox/pelk-descriptor-sandbox' "
                                    "pelk_BUILD_EXTRA_MODULES_PATH='" PELK_SOURCE_DIR "/ze/pm/toolchain/toolchains' ";
    // A confined compiler writes its temporary files to the sandbox's /tmp, a file system
    // in memory: every build here writes them to one, so that the disk's speed is no part
    // of what confinement seems to cost.
    const std::string temporary = fs::is_directory("/dev/shm") ? "TMPDIR=/dev/shm " : "";
    const auto pelk_with = [&](const char* confinement) {
        return "cd '" + root.string() + "' && " + temporary + "PELK_CONFINEMENT=" + confinement + " " + environment +
               "'" PELK_BINARY_DIR "/pelk' build --jobs " + std::to_string(s.jobs) + " > /dev/null 2> pelk.log";
    };
    const std::string pelk = pelk_with("off");
    const std::string pelk_confined = pelk_with("required");
    const std::string ninja =
        temporary + "ninja -C '" + root.string() + "' -j " + std::to_string(s.jobs) + " > /dev/null";

    std::vector<double> pelk_clean, pelk_confined_clean, ninja_clean, ninja_sessions_clean, pelk_noop, ninja_noop;
    if (s.no_op_only && (!fs::exists(root / "build.ninja") || !fs::exists(root / ".pelk"))) {
        std::fprintf(stderr, "%s holds no workspace built by this bench\n", root.c_str());
        return 1;
    }
    if (s.no_op_only) {
        // Both trees as each tool leaves them after a build of its own.
        timed(pelk);
        timed(ninja);
    }
    for (int r = 0; r < s.repetitions && s.no_op_only; ++r) {
        for (int i = 0; i < 5; ++i) {
            pelk_noop.push_back(timed(pelk));
            ninja_noop.push_back(timed(ninja));
        }
    }
    // ninja's build.ninja and sysroot come from the first pelk build, an untimed one
    // when ninja goes first (the tree is made the same in every round).
    std::string edges;
    const auto ninja_clean_build = [&](bool sessions, std::vector<double>& times) {
        if (edges.empty()) {
            if (!fs::exists(root / ".pelk/build")) timed(pelk);
            edges = ninja_edges(root);
        }
        ninja_file(root, edges, sessions);
        fs::remove_all(root / ".pelk/build");
        fs::remove(root / ".ninja_log");
        fs::remove(root / ".ninja_deps");
        times.push_back(timed(ninja));
    };
    const auto pelk_clean_build = [&](const std::string& command, std::vector<double>& times) {
        fs::remove_all(root / ".pelk");
        times.push_back(timed(command));
    };
    std::vector<std::function<void()>> builds{[&] { pelk_clean_build(pelk, pelk_clean); },
                                              [&] { ninja_clean_build(false, ninja_clean); }};
    // A confined compile runs in a session of its own: it is compared with ninja's
    // compiles each in one too.
    if (s.confined) {
        builds.insert(builds.begin(), [&] { pelk_clean_build(pelk_confined, pelk_confined_clean); });
        builds.push_back([&] { ninja_clean_build(true, ninja_sessions_clean); });
    }
    for (int r = 0; r < s.repetitions && !s.no_op_only; ++r) {
        generate(root, projects_of(s), s.package_cpp);
        const std::string load_before = load_average();
        // Each tool goes first in turn.
        for (std::size_t i = 0; i < builds.size(); ++i) builds[(r + i) % builds.size()]();
        const std::string load_after = load_average();
        // pelk's own tree again, for its no-op builds.
        fs::remove_all(root / ".pelk");
        timed(pelk);
        for (int i = 0; i < 5; ++i) {
            pelk_noop.push_back(timed(pelk));
            ninja_noop.push_back(timed(ninja));
        }
        std::printf("round %d (load %s to %s): clean pelk %.2f s, ", r + 1, load_before.c_str(), load_after.c_str(),
                    pelk_clean.back());
        if (s.confined) std::printf("confined %.2f s, ", pelk_confined_clean.back());
        std::printf("ninja %.2f s", ninja_clean.back());
        if (s.confined) std::printf(", ninja in sessions %.2f s", ninja_sessions_clean.back());
        std::printf("\n");
    }

    std::string started = "not measured (no strace)";
    if (shell("command -v strace > /dev/null") == 0) {
        const fs::path trace = root / "noop.strace";
        timed("cd '" + root.string() + "' && PELK_CONFINEMENT=off " + environment +
              "strace -f -qq -e trace=execve -o '" + trace.string() + "' '" PELK_BINARY_DIR "/pelk' build --jobs " +
              std::to_string(s.jobs) + " > /dev/null");
        const std::string text = read(trace);
        long calls = 0;
        for (std::size_t at = text.find("execve("); at != std::string::npos; at = text.find("execve(", at + 1)) ++calls;
        started = std::to_string(calls - 1);  // the first is pelk itself
    }

    std::printf("jobs %u, %d rounds\n", s.jobs, s.repetitions);
    std::printf("| Build | pelk | ninja | pelk / ninja |\n|---|---|---|---|\n");
    const auto clean_row = [&](const char* name, const std::vector<double>& times, const std::vector<double>& ninjas) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < times.size(); ++i) ratios.push_back(times[i] / ninjas[i]);
        std::printf("| %s (median) | %.2f s | %.2f s | %.2f (median of the rounds' ratios: %.2f) |\n", name,
                    median(times), median(ninjas), median(times) / median(ninjas), median(ratios));
    };
    if (!s.no_op_only) {
        clean_row(s.confined ? "clean, unconfined" : "clean", pelk_clean, ninja_clean);
        if (s.confined) {
            clean_row("clean, confined, against ninja", pelk_confined_clean, ninja_clean);
            clean_row("clean, confined, against ninja in sessions", pelk_confined_clean, ninja_sessions_clean);
        }
    }
    std::printf("| no-op (median) | %.1f ms | %.1f ms | %.2f |\n", median(pelk_noop) * 1000, median(ninja_noop) * 1000,
                median(pelk_noop) / median(ninja_noop));
    std::printf("processes started by a no-op pelk build: %s\n", started.c_str());
    return 0;
}
