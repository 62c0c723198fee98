// The lock file's reader over any bytes, half of them built from lock-file tokens: it
// returns entries or throws runtime_exception, and whatever it returns survives a write
// and a second read (sorted by name, an index kept only beside a version).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ze/pm/fetcher.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::fetcher;

constexpr std::string_view tokens[] = {
    "{", "}", "[", "]", ",", ":", "\"schema\":", "2", "7", "null", "true", "\"\"", "\"fmt\"", "\"Zstd\"", "\"é\"",
    "\"a\\u0000b\"", "\"dependencies\":", "\"name\":", "\"repository\":", "\"revision\":", "\"commit\":",
    "\"version\":", "\"index\":", "\"1.0\"", "\"https://i\"", "{\"name\":\"fmt\",\"version\":\"1\"}",
};

// In memory where the system offers it: every input is a file written and read twice.
fs::path scratch_base() {
    std::error_code error;
    return fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

const fs::path& scratch() {
    static const fs::path directory = [] {
        fs::path d = scratch_base() / ("pelk-lock-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::atexit([] { fs::remove_all(scratch_base() / ("pelk-lock-fuzz-" + std::to_string(::getpid()))); });
        return d;
    }();
    return directory;
}

void check(const std::string& text) {
    const fs::path path = scratch() / "lock.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fetcher::lock_file first;
    try {
        first = fetcher::lock_read(path);
    } catch (const ze::pm::runtime_exception&) {
        return;
    }
    fetcher::lock_write(path, first);
    const fetcher::lock_file second = fetcher::lock_read(path);

    for (auto& entry : first.entries) {
        if (entry.version.empty()) entry.index.clear();
    }
    std::stable_sort(first.entries.begin(), first.entries.end(),
                     [](const fetcher::locked& a, const fetcher::locked& b) { return a.name < b.name; });
    std::vector<std::string> a, b;
    for (const auto& e : first.entries) a.push_back(e.name + '\n' + e.commit + '\n' + e.version + '\n' + e.index);
    for (const auto& e : second.entries) b.push_back(e.name + '\n' + e.commit + '\n' + e.version + '\n' + e.index);
    // Equal names may come back in another order: compare as sorted lists.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Raw bytes seldom get past the JSON reader, which has its own fuzz target: one input
    // in eight is raw, half are built from tokens, the rest are skipped.
    if (size == 0 || (data[0] & 7) == 3 || (data[0] & 7) == 5 || (data[0] & 7) == 7) return 0;
    if ((data[0] & 7) == 1) {
        check(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        return 0;
    }
    std::string text = "{\"dependencies\": [";
    for (size_t i = 1; i < size; ++i) text += tokens[data[i] % std::size(tokens)];
    check(text);
    return 0;
}
