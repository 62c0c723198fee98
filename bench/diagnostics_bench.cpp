// Reading 16 MiB of compiler and linker output into diagnostics: the crafted inputs
// that made the readers quadratic (a NUL and then ":(" repeated on one line for the
// linker reader; "a:1: error: " repeated with a carriage return inside the line for the
// GNU reader), and real template-error output of g++ repeated to the same size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ze/pm/journal/journal_diagnostic.hpp"

namespace {

constexpr std::size_t input_size = 16u << 20;

std::string repeated(const std::string& head, const std::string& unit, const std::string& end) {
    std::string text = head;
    while (text.size() + unit.size() + end.size() <= input_size) text += unit;
    return text + end;
}

// g++'s errors for a map keyed by a type without ordering, or empty without g++.
std::string template_errors() {
    const std::string source = "/tmp/pelk-diagnostics-bench-" + std::to_string(::getpid()) + ".cpp";
    if (std::FILE* file = std::fopen(source.c_str(), "w")) {
        std::fputs("#include <map>\n#include <string>\n#include <vector>\nstruct K {};\n"
                   "int main() { std::map<K, std::vector<std::map<std::string, K>>> m; m[K{}]; m.find(K{}); "
                   "std::vector<std::map<K, K>> v; v.push_back({{K{}, K{}}}); v[0].insert({K{}, K{}}); }\n",
                   file);
        std::fclose(file);
    }
    std::string output;
    if (std::FILE* pipe = ::popen(("g++ -fsyntax-only " + source + " 2>&1").c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        ::pclose(pipe);
    }
    std::remove(source.c_str());
    return output;
}

void run(benchmark::State& state, const std::string& input, bool linker) {
    for (auto _ : state) {
        auto found = linker ? ze::pm::parse_linker_diagnostics(input) : ze::pm::parse_gnu_diagnostics(input, "compiler");
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void linker_crafted(benchmark::State& state) {
    static const std::string input = repeated(std::string(1, '\0'), ":(", "");
    run(state, input, true);
}

void gnu_crafted(benchmark::State& state) {
    static const std::string input = repeated("", "a:1: error: ", "\rx");
    run(state, input, false);
}

void template_errors_gnu(benchmark::State& state) {
    static const std::string once = template_errors();
    if (once.empty()) return state.SkipWithError("g++ is not installed");
    static const std::string input = repeated("", once, "");
    run(state, input, false);
}

void template_errors_linker(benchmark::State& state) {
    static const std::string once = template_errors();
    if (once.empty()) return state.SkipWithError("g++ is not installed");
    static const std::string input = repeated("", once, "");
    run(state, input, true);
}

}  // namespace

BENCHMARK(linker_crafted)->Unit(benchmark::kMillisecond);
BENCHMARK(gnu_crafted)->Unit(benchmark::kMillisecond);
BENCHMARK(template_errors_gnu)->Unit(benchmark::kMillisecond);
BENCHMARK(template_errors_linker)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
