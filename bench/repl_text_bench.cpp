// Display width of 16 MB of mixed text (ASCII words, CJK, emoji, combining accents,
// Latin-1) with the session library's text::width, side by side with the C library's
// mbstowcs + wcswidth over the same bytes in C.UTF-8.
#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/repl/text.hpp"

namespace {

// Printable text only, so that wcswidth measures all of it rather than stopping at the
// first control character.
const std::string& mixed_text() {
    static const std::string text = [] {
        const char* const pieces[] = {
            "hello ", "world ", "package ", "build --release ", "x=1 ",                // ASCII words
            "\u65e5\u672c\u8a9e ", "\u4e2d\u6587\u6587\u672c ", "\ud55c\uad6d\uc5b4 ",  // CJK, Hangul
            "\U0001F680 ", "\U0001F600\U0001F44D ", "\u2615 ",                         // emoji
            "e\u0301 ", "a\u0308\u0323 ",                                               // combining accents
            "caf\u00e9 ", "na\u00efve ", "\u00bfqu\u00e9? ",                            // Latin-1
        };
        std::mt19937 random(29);
        std::string out;
        out.reserve(16u << 20);
        while (out.size() < (16u << 20)) {
            // Mostly ASCII, as typed command lines and help texts are.
            const auto pick = random() % 32;
            out += pieces[pick < 16 ? pick % 5 : pick - 16];
        }
        return out;
    }();
    return text;
}

void BM_TextWidth(benchmark::State& state) {
    const auto& text = mixed_text();
    for (auto _ : state) benchmark::DoNotOptimize(ze::console::repl::text::width(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_GlibcMbstowcsWcswidth(benchmark::State& state) {
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) throw std::runtime_error("no C.UTF-8 locale");
    const auto& text = mixed_text();
    std::vector<wchar_t> wide(text.size() + 1);
    for (auto _ : state) {
        const std::size_t n = std::mbstowcs(wide.data(), text.c_str(), wide.size());
        benchmark::DoNotOptimize(::wcswidth(wide.data(), n));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_TextWidth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlibcMbstowcsWcswidth)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
