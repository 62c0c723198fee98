// parse_json and the descriptor readers over any input: each returns a value or throws
// json_parse_exception. Half of the inputs are read as raw text; the other half pick
// JSON-like tokens of descriptor documents, so that the readers see many objects.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace {

constexpr std::string_view tokens[] = {
    "{",        "}",          "[",          "]",           ",",         ":",           "\"schema\":",  "6",
    "3",        "6.0",        "null",       "true",        "\"x\"",     "\"\"",        "\"target\":",  "\"targets\":",
    "\"name\":", "\"tasks\":", "\"file\":",  "\"dependencies\":", "\"fmt >= 1\"", "\"@a/b\"", "\"data\":", "\"source\":",
    "\"destination\":", "\"variables\":", "\"options\":", "\"compile\":", "\"link\":", "\"toolchains\":",
    "\"post_install_script\":", "\"repository\":", "\"constraint\":", "\"members\":", "\"Build\"", "-1",
};

void read_all(std::string_view text) {
    try {
        auto json = ze::pm::parse_json(text);
        try {
            (void)ze::pm::to_json(ze::pm::project_descriptor_from_json(json)).dump(2);
        } catch (const ze::pm::json_parse_exception&) {
        }
        try {
            (void)ze::pm::to_json(ze::pm::toolchain_descriptor_from_json(json)).dump(-1);
        } catch (const ze::pm::json_parse_exception&) {
        }
        try {
            (void)ze::pm::to_json(ze::pm::target_descriptor_from_json(json)).dump(-1);
        } catch (const ze::pm::json_parse_exception&) {
        }
    } catch (const ze::pm::json_parse_exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        read_all(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
        return 0;
    }
    std::string text = "{\"schema\":6,";
    for (std::size_t i = 1; i < size; ++i) text += tokens[data[i] % std::size(tokens)];
    read_all(text);
    return 0;
}
