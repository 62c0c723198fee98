// Index answers are outside input: whatever an index sends back, judging and reading it
// either yields a record or fails with a message.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "ze/pm/index/client.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace {

// Pieces of index records, so that most bodies get past the JSON reader.
constexpr const char* pieces[] = {"{", "}", "[", "]", ":", ",", "\"versions\"", "\"yanked\"", "\"version\"",
                                  "\"1.0\"", "true", "12.5", "-3", "null", "\"dependencies\"", "\"name\"",
                                  "\"constraint\"", "\"@a/b\"", "\"tags\"", "\"files\"", "\"size\"",
                                  "\"maintainers\"", "\"error\"", "\"x\""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ze::pm::index::client index("http://idx");
    // The first byte picks the status and whether the rest is raw bytes or pieces.
    const int statuses[] = {200, 201, 404, 500, 403};
    std::string body;
    if (data[0] & 0x80) {
        for (std::size_t i = 1; i < size; ++i) body += pieces[data[i] % std::size(pieces)];
    } else {
        body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
    const ze::pm::index::index_response answer{statuses[data[0] % 5], body, "", {}};
    try {
        const auto value = index.checked(answer, "look up fuzz");
        const auto package = ze::pm::index::client::package_from("fuzz", value);
        for (const auto& version : package.versions) (void)version.dependencies.size();
    } catch (const ze::pm::runtime_exception&) {
    }
    return 0;
}
