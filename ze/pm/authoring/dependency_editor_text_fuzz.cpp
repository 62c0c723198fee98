// Feeds the package.cpp scanner texts built from the characters and words that matter
// to it, and checks that every offset it reports lies inside the text and that the
// edits only ever insert or delete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ze/pm/authoring/dependency_editor.hpp"

namespace {

constexpr std::string_view pieces[] = {
    "ze::pm::target()", ".create()", ".dependencies_append(", "\"", "'", "/", "*", "(", ")", "{", "}", ",",
    "\\", "\n", " ", "R\"(", ")\"", "R\"x(", "fmt", "@acme/json", "1'0", "//", "/*", "*/", "\"fmt\"", "a"};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text.append(pieces[data[i] % std::size(pieces)]);

    const auto calls = ze::pm::dependency_editor::cpp_calls(text, 0, text.size());
    std::size_t previous = 0;
    for (const auto& c : calls) {
        check(c.begin < c.end && c.end <= text.size() && c.begin >= previous);
        previous = c.begin;
        if (c.braced) check(c.begin < c.open && c.open < c.close && c.close < c.end);
        for (const auto& l : c.literals) check(c.begin < l.begin && l.begin < l.end && l.end <= c.end);
    }

    const ze::pm::dependency_descriptor dependency(std::string("fmt >= 1"));
    try {
        check(ze::pm::dependency_editor::cpp_add(text, dependency).size() > text.size());
    } catch (const ze::pm::runtime_exception&) {
    }
    try {
        check(ze::pm::dependency_editor::cpp_remove(text, "fmt").size() < text.size());
    } catch (const ze::pm::runtime_exception&) {
    }
    return 0;
}
