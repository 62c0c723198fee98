// Decoding 16 MB of typed and pasted terminal input (ASCII, CJK, emoji, arrow keys,
// returns) into keys applied to a line editor, fed in reads of 4096 bytes as the terminal
// reader delivers them; side by side with a glibc mbrtowc loop over the same bytes.
#include <benchmark/benchmark.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/repl/key.hpp"
#include "console/repl/line_editor.hpp"

namespace {

const std::string& typed_input() {
    static const std::string bytes = [] {
        const char* const pieces[] = {
            "build --release ", "pelk ", "dependency add fmt ", "x=1 ", "cd ..",                // typed ASCII
            "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ", "\xe4\xb8\xad\xe6\x96\x87 ",               // CJK
            "\xf0\x9f\x9a\x80 ", "\xf0\x9f\x98\x80\xf0\x9f\x91\x8d ",                          // emoji
            "\x1b[D", "\x1b[C", "\x1b[A\x1b[B", "\x1b[1;5D",                                    // arrows
        };
        std::mt19937 random(30);
        std::string out;
        out.reserve(16u << 20);
        int since_return = 0;
        while (out.size() < (16u << 20)) {
            const auto pick = random() % 16;
            out += pieces[pick < 13 ? pick : pick % 5];
            if (++since_return == 12) {
                out += '\r';
                since_return = 0;
            }
        }
        return out;
    }();
    return bytes;
}

// The characters of the input as mbrtowc counts them (every byte that is not a UTF-8
// continuation byte), so that both benchmarks report the same unit.
std::size_t character_count() {
    std::size_t count = 0;
    for (char c : typed_input()) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

void BM_DecodeIntoLineEditor(benchmark::State& state) {
    const auto& input = typed_input();
    std::size_t keys_total = 0;
    for (auto _ : state) {
        ze::console::repl::key_decoder decoder;
        ze::console::repl::line_editor editor;
        std::vector<ze::console::repl::key> keys;
        std::size_t count = 0;
        for (std::size_t at = 0; at < input.size(); at += 4096) {
            decoder.buffer.append(input, at, 4096);
            decoder.drain(keys);
            for (const auto& k : keys) {
                if (k.name == std::string_view("return")) {
                    editor.text.clear();
                    editor.cursor = 0;
                } else {
                    editor.handle(k);
                }
            }
            count += keys.size();
            keys.clear();
        }
        keys_total = count;
        benchmark::DoNotOptimize(editor.text.data());
    }
    state.counters["keys"] = static_cast<double>(keys_total);
    state.counters["chars_per_second"] =
        benchmark::Counter(static_cast<double>(character_count()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_GlibcMbrtowc(benchmark::State& state) {
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) throw std::runtime_error("no C.UTF-8 locale");
    const auto& input = typed_input();
    std::size_t characters = 0;
    for (auto _ : state) {
        std::mbstate_t mb{};
        std::size_t count = 0;
        wchar_t wc;
        for (std::size_t at = 0; at < input.size();) {
            const std::size_t used = std::mbrtowc(&wc, input.data() + at, input.size() - at, &mb);
            if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
                mb = {};
                ++at;
            } else {
                at += used == 0 ? 1 : used;
            }
            ++count;
            benchmark::DoNotOptimize(wc);
        }
        characters = count;
    }
    state.counters["chars_per_second"] =
        benchmark::Counter(static_cast<double>(characters) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_DecodeIntoLineEditor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlibcMbrtowc)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
