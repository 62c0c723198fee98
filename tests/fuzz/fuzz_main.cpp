// Runs a fuzz target without a fuzzing engine, so every target is exercised under the
// sanitizers in the ordinary test run: first over the files named on the command line
// and the files of the folders named there (the inputs kept because they once failed
// the target), then over a fixed number of seeded random inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path named = argv[i];
        std::error_code error;
        if (!std::filesystem::is_directory(named, error)) {
            if (!replay(named)) return 1;
            continue;
        }
        // In name order, so that a failure names the same input on every run.
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(named))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::fprintf(stderr, "replaying %s\n", file.c_str());
            if (!replay(file)) return 1;
        }
    }
    std::mt19937_64 random(20261214);
    std::vector<std::uint8_t> input;
    for (int round = 0; round < 20000; ++round) {
        input.resize(random() % 512);
        for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return 0;
}
