// Any list of words run against the demo program ends in an exit code, with every
// problem reported as an error line rather than thrown out of the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "console/cli/demo_program_test.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto demo = ze::console::cli::testing::make_demo_program();
    // Most bytes pick a word the demo program knows, so that runs get past dispatch;
    // the rest spell words of their own.
    static const char* const vocabulary[] = {
        "build", "b", "run", "login", "fail", "exit", "status", "dependency", "dep", "add", "remove", "rm",
        "steps", "first", "second", "2nd", "--", "-", "-h", "--help", "--help=x", "-j", "--jobs", "--jobs=",
        "-j4", "-vvr", "-rv", "-vh", "-D", "-Dx=y", "--define", "--mode", "debug", "release", "--token", "-t",
        "--odd", "-c", "--code", "3", "-5", "x", "", "--generate-completion", "bash", "zsh", "fish", "tcsh",
        "--nope", "-q", "=", "--=",
    };
    constexpr size_t known = sizeof(vocabulary) / sizeof(vocabulary[0]);
    std::vector<std::string> words;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] < 4 * known) {
            words.emplace_back(vocabulary[data[i] % known]);
        } else if (!words.empty()) {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::ostringstream out, err;
    demo.root.run(words, "demo", ze::console::cli::io{&out, &err, {}, 80});
    if (!err.str().empty() && err.str().find("Error: ") == std::string::npos) std::abort();
    return 0;
}
