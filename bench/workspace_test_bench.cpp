// `pelk test` of a library with its tests projects against cmake + ninja + ctest over
// the same sources, in one run: one static library of 8 sources whose project lists 16
// tests projects of one source each, every one linking the library.
//
// pelk runs a clean `pelk test --jobs J` (no .pelk): it builds the library and the 16
// tests programs and runs them one after another. cmake gets a CMakeLists.txt over the
// same files with the flags pelk's g++ toolchain uses, and runs clean as `cmake -G Ninja`,
// `ninja -j J` and `ctest` (one test at a time, as pelk runs them). Then a no-op
// `pelk test` and `pelk build`, and the processes each starts, counted with strace.
//
// --pelk takes another pelk program (one built from another commit, say) for the pelk
// side; the descriptor sandbox stays this build's.
//
//   workspace_test_bench [--jobs J] [--repetitions R] [--dir D] [--pelk P]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/text/format.hpp"

namespace {

using ze::bench::median;
using ze::bench::read_file;
using ze::bench::write_file;
using ze::bench::shell;
using ze::bench::timed;
using ze::core::text::format;

namespace fs = std::filesystem;

constexpr int library_sources = 8;
constexpr int tests_projects = 16;

struct settings {
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    int repetitions = 3;
    fs::path directory = fs::temp_directory_path() / "pelk-test-bench";
    std::string pelk = PELK_BINARY_DIR "/pelk";
};

// A function body with some standard-library work in it, so that each compile takes
// about as long as a small test's does.
std::string body(const std::string& name) {
    return format("int {}(int x) {{\n"
                  "  std::map<int, std::string> m;\n"
                  "  for (int i = 0; i < x; ++i) m[i] = std::to_string(i);\n"
                  "  std::vector<std::string> v;\n"
                  "  for (auto& [k, s] : m) v.push_back(s);\n"
                  "  std::sort(v.begin(), v.end());\n"
                  "  return static_cast<int>(v.size());\n"
                  "}}\n",
                  name);
}

const char* includes = "#include <algorithm>\n#include <map>\n#include <string>\n#include <vector>\n";

std::string test_name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%02d", i);
    return name;
}

// The library at the root, laid out flat with its header in include/, its tests in
// tests/tNN; a package.json manifest, so that only the builds count; and a
// CMakeLists.txt over the same files.
void generate(const fs::path& root) {
    fs::remove_all(root);
    std::string declarations;
    std::string library_list;
    for (int i = 0; i < library_sources; ++i) {
        const std::string name = format("lib{}", i);
        declarations += format("int {}(int);\n", name);
        write_file(root / "src" / (name + ".cpp"), std::string(includes) + "#include \"lib.hpp\"\n" + body(name));
        library_list += " src/" + name + ".cpp";
    }
    write_file(root / "include/lib.hpp", "#pragma once\n" + declarations);

    std::string tests_list;
    std::string cmake_tests;
    for (int i = 0; i < tests_projects; ++i) {
        const std::string name = test_name(i);
        tests_list += format("{}\"tests/{}\"", i == 0 ? "" : ", ", name);
        write_file(root / "tests" / name / "main.cpp",
              std::string(includes) + "#include \"lib.hpp\"\n" + body("local") +
                  format("int main() {{ return lib{}(3) + local(3) == 6 ? 0 : 1; }}\n", i % library_sources));
        write_file(root / "tests" / name / "package.json",
              format(R"({{"schema": 6, "target": {{"name": "{}", "type": "executable", "sources": ["main.cpp"], )"
                     R"("dependencies": ["lib"]}}}})",
                     name) +
                  "\n");
        cmake_tests += "add_executable(" + name + " tests/" + name + "/main.cpp)\ntarget_link_libraries(" + name +
                       " PRIVATE lib)\nadd_test(NAME " + name + " COMMAND " + name +
                       " WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/" + name + ")\n";
    }
    write_file(root / "package.json",
          format(R"({{"schema": 6, "target": {{"name": "lib", "type": "static-library", "version": "1.0.0", )"
                 R"("sources": ["src/*.cpp"], "include_directories": ["include"]}}, "tests": [{}]}})",
                 tests_list) +
              "\n");
    // pelk's g++ toolchain compiles with -pthread and -fPIC and no optimisation flags.
    write_file(root / "CMakeLists.txt",
          "cmake_minimum_required(VERSION 3.20)\nproject(lib CXX)\nenable_testing()\n"
          "set(CMAKE_CXX_FLAGS \"-pthread -fPIC\")\n"
          "add_library(lib STATIC" + library_list + ")\n"
          "target_include_directories(lib PUBLIC include)\n" + cmake_tests);
    fs::create_directories(root / ".git");
}

std::string load_average() {
    std::string text = read_file("/proc/loadavg");
    const std::size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return text.substr(0, third);
}

// The processes a command starts, itself left out, from its strace log.
std::string processes_started(const fs::path& trace) {
    const std::string text = read_file(trace);
    long calls = 0;
    for (std::size_t at = text.find("execve("); at != std::string::npos; at = text.find("execve(", at + 1)) ++calls;
    fs::remove(trace);
    return std::to_string(calls - 1);
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string word = argv[i];
        if (word == "--jobs") s.jobs = static_cast<unsigned>(std::stoul(argv[i + 1]));
        if (word == "--repetitions") s.repetitions = std::stoi(argv[i + 1]);
        if (word == "--dir") s.directory = argv[i + 1];
        if (word == "--pelk") s.pelk = argv[i + 1];
    }
    const fs::path root = s.directory;
    const std::string jobs = std::to_string(s.jobs);
    const std::string environment = "PELK_CONFINEMENT=off PELK_HEADERS_PATH='" PELK_SOURCE_DIR
                                    "' PELK_SANDBOX_HELPER='" PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox' "
                                    "pelk_BUILD_EXTRA_MODULES_PATH='" PELK_SOURCE_DIR "/ze/pm/toolchain/toolchains' ";
    // The command line of pelk's command in the workspace, run by the given program
    // (strace) or straight.
    const auto pelk = [&](const std::string& command, const std::string& runner = "") {
        return "cd '" + root.string() + "' && " + environment + runner + "'" + s.pelk + "' " + command + " --jobs " +
               jobs;
    };
    const fs::path build = root / "cmake-build";
    const std::string cmake = "cmake -S '" + root.string() + "' -B '" + build.string() +
                              "' -G Ninja > /dev/null && ninja -C '" + build.string() + "' -j " + jobs +
                              " > /dev/null && ctest --test-dir '" + build.string() + "' > /dev/null";

    std::vector<double> pelk_clean, cmake_clean, pelk_noop;
    std::vector<std::string> loads;
    for (int r = 0; r < s.repetitions; ++r) {
        generate(root);
        loads.push_back(load_average());
        // Alternating which goes first, so that neither always meets the same load.
        if (r % 2 == 0) {
            pelk_clean.push_back(timed(pelk("test") + " > /dev/null 2>&1"));
            cmake_clean.push_back(timed(cmake));
        } else {
            cmake_clean.push_back(timed(cmake));
            pelk_clean.push_back(timed(pelk("test") + " > /dev/null 2>&1"));
        }
        pelk_noop.push_back(timed(pelk("test") + " > /dev/null 2>&1"));
        std::printf("round %d (load %s): clean pelk test %.2f s, cmake + ninja + ctest %.2f s\n", r + 1,
                    loads.back().c_str(), pelk_clean.back(), cmake_clean.back());
        std::fflush(stdout);
    }

    std::printf("jobs %u, %d rounds, 1 library of %d sources, %d tests projects\n", s.jobs, s.repetitions,
                library_sources, tests_projects);
    std::printf("| Clean run | pelk test | cmake + ninja + ctest | pelk / cmake |\n|---|---|---|---|\n");
    std::printf("| median | %.2f s | %.2f s | %.2f |\n", median(pelk_clean), median(cmake_clean),
                median(pelk_clean) / median(cmake_clean));
    std::printf("no-op pelk test (median): %.2f s\n", median(pelk_noop));
    for (const char* command : {"build", "test"}) {
        std::string started = "not measured (no strace)";
        if (shell("command -v strace > /dev/null") == 0) {
            const fs::path trace = root / "run.strace";
            timed(pelk(command, "strace -f -qq -e trace=execve -o '" + trace.string() + "' ") + " > /dev/null 2>&1");
            started = processes_started(trace);
        }
        std::printf("processes started by a no-op pelk %s: %s\n", command, started.c_str());
    }
    return 0;
}
