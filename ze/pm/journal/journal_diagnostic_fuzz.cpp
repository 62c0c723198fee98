// Tool output of any bytes: the hand-written matchers find, line by line, exactly what
// the regular expressions they stand for find (checked on lines short enough for the
// standard library's recursive matcher), and never read past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
// g++ 12 warns, wrongly, of a moved std::function inside the regex compiler when it
// inlines it under the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <string_view>
#include <vector>

#include "ze/pm/journal/journal_diagnostic.hpp"

namespace {

using ze::pm::journal_diagnostic;

// Abort, unlike assert, still ends the run in a build with NDEBUG, so a mismatch is reported as a
// crash with its input.
void check(bool condition) {
    if (!condition) std::abort();
}

// Lines from pieces of what compilers and linkers print, chosen by the input's bytes.
std::string tool_output(const std::uint8_t* data, std::size_t size) {
    // Each byte picks one piece by its remainder, so 0 1 2 12 8 12 22 spells "src/a.cpp:12: error:
    // x". The last piece is one more than a 32-bit line number holds and exercises the clamping.
    static const std::string_view pieces[] = {
        "src/a.cpp", ":",  "12",          "7",       " ",       "\t",     "\r",     "\n",  "error",
        "fatal error", "warning", "note", ": ",    "(",       ")",      ".text+0x1c", "`f()'",
        "undefined reference to ", "cannot find ", "-lz", "/usr/bin/ld: ", "ld:", "x", "4294967296"};
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out += pieces[data[i] % std::size(pieces)];
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // The views point into text, which must outlive them. "a\n\nb" gives three lines, the middle
    // one empty, but a final line feed adds no empty line after it.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::uint32_t saturated(const std::string& digits) {
    std::uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit: value is at most UINT32_MAX before the multiplication, so the
        // 64-bit sum cannot overflow however many digits follow. "4294967296" gives 4294967295.
        if (value > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<std::uint32_t>(value);
}

bool same(const journal_diagnostic& a, const journal_diagnostic& b) {
    return a.file == b.file && a.line == b.line && a.column == b.column && a.severity == b.severity &&
           a.message == b.message && a.tool == b.tool;
}

std::optional<journal_diagnostic> compiler_by_regex(std::string_view line) {
    // The lazy first group takes the shortest file name that digits between colons follow, so
    // "C:/dir/a.cpp:4:5: error: x" keeps its drive letter: after "C:" comes no digit.
    static const std::regex pattern(R"(^(.+?):(\d+):(?:(\d+):)?\s+(fatal error|error|warning|note):\s+(.*)$)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, pattern)) return std::nullopt;
    journal_diagnostic d;
    d.file = m[1].str();
    d.line = saturated(m[2].str());
    if (m[3].matched) d.column = saturated(m[3].str());
    d.severity = m[4].str();
    d.message = m[5].str();
    d.tool = "compiler";
    return d;
}

std::optional<journal_diagnostic> linker_by_regex(std::string_view line) {
    static const std::regex undefined(R"(^(?:\S*ld: )?(.+?):(?:\((.*?)\))?:?\s*undefined reference to (.*)$)");
    // Greedy \S+ first takes a trailing colon too. "cannot find crt1.o:" matches that way and
    // keeps it, while "cannot find -lx: a: b" has to give it back, leaving "-lx" and "a: b".
    static const std::regex missing(R"(^(?:\S*ld: )?cannot find (-l\S+|\S+)(?::\s*(.*))?$)");
    std::match_results<std::string_view::const_iterator> m;
    journal_diagnostic d;
    d.severity = "error";
    d.tool = "ld";
    // Tried before the missing-library form, so a line that fits both counts as an undefined
    // reference. The parenthesised section, m[2], is matched but left out of the record.
    if (std::regex_search(line.begin(), line.end(), m, undefined)) {
        d.file = m[1].str();
        d.message = "undefined reference to " + m[3].str();
        return d;
    }
    if (std::regex_search(line.begin(), line.end(), m, missing)) {
        d.message = "cannot find " + m[1].str();
        if (m[2].length() > 0) d.message += ": " + m[2].str();
        return d;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // A first byte divisible by 4 passes the rest through raw; the others build text from the
    // pieces, which reaches the matching paths far more often.
    const std::string text = data[0] % 4 == 0 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                              : tool_output(data + 1, size - 1);
    const auto compiler = ze::pm::parse_gnu_diagnostics(text, "compiler");
    const auto linker = ze::pm::parse_linker_diagnostics(text);
    // Runs before the length limit below, so long lines are held to this much as well.
    for (const auto& d : compiler) check(!d.file.empty() && d.file.find('\n') == std::string::npos);

    const std::vector<std::string_view> lines = lines_of(text);
    for (std::string_view line : lines)
        if (line.size() > 256) return 0;
    std::vector<journal_diagnostic> expected_compiler, expected_linker;
    for (std::string_view line : lines) {
        std::string_view stripped = line;
        // One carriage return is dropped for the compiler form alone. The linker form gets the
        // line as it is, and there '.' does not match a carriage return.
        if (!stripped.empty() && stripped.back() == '\r') stripped.remove_suffix(1);
        if (auto d = compiler_by_regex(stripped)) expected_compiler.push_back(std::move(*d));
        if (auto d = linker_by_regex(line)) expected_linker.push_back(std::move(*d));
    }
    // The sizes must agree first, since the loop indexes both vectors with the same i.
    check(compiler.size() == expected_compiler.size());
    for (std::size_t i = 0; i < compiler.size(); ++i) check(same(compiler[i], expected_compiler[i]));
    check(linker.size() == expected_linker.size());
    for (std::size_t i = 0; i < linker.size(); ++i) check(same(linker[i], expected_linker[i]));
    return 0;
}
