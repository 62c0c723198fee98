// The reader of literal manifests over any input: it returns a descriptor or nothing,
// never crashes, and accepts only text that every compiler lexes as it does: no backslash,
// no carriage return but in CR LF, nothing outside printable ASCII, tabs and line ends, no
// trigraph, and no directive but the two include lines. Half of the inputs are read as raw
// text; the other half pick fragments of manifests, lexical corners among them, so that
// the reader gets far into texts it nearly accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ze/pm/manifest/literal_manifest.hpp"
#include "ze/pm/model/descriptor_json.hpp"

namespace {

constexpr std::string_view fragments[] = {
    "#include <ze/pm/project.hpp>\n", "#include <ze/pm/target.hpp>\n", "using namespace ze::pm;\n",
    "auto package = ze::pm::target()", "auto project = ze::pm::project()", ".create();\n", ".name_set(\"app\")",
    ".sources_append({\"src/*.cpp\", \"b.cpp\"})", ".dependencies_append(\"fmt >= 1\")", ".target_set(package)",
    ".targets_append(package)", ".options_append(compiler_options::threads)", ".members_append(\"m\")",
    ".task_file_add(\"t\", \"t.sh\")", ".tests_set({\"t\"})", "auto on_timeout = ze::pm::target()",
    "auto uint = ze::pm::target()", ".target_set(on_timeout)", "// note", "// C:\\", "\\", "\\ ", "\r", "\r\n",
    "\n", " ", "\t", "\f", "/*", "*/", "*\\\n/", "?\?/", "?\?=", "#define name_set(x) x\n", "#", "\"", "\"\\\"",
    "(", ")", "{", "}", ",", ";", ".", "::", "=", "auto", "project", "package", "\xc3\xa9", "R\"(x)\"", "u8\"x\"",
};

// Whether a compiler lexes the text as the reader does: bytes that every compiler reads
// alike, and a '#' that begins a line (blanks and comments before it) only in one of the
// two include lines. Comments and string literals are skipped as a compiler skips them:
// what they hold is no directive.
bool lexes_alike(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '\\' || c == '\f' || c == '\v' || c > 0x7e) return false;
        if (c == '\r' && (at + 1 == text.size() || text[at + 1] != '\n')) return false;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        if (c == '?' && text.substr(at, 2) == "??" && at + 2 < text.size() &&
            std::string_view("=/'()!<>-").find(text[at + 2]) != std::string_view::npos) {
            return false;
        }
    }
    bool line_start = true;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const std::size_t line_end = std::min(text.find('\n', at), text.size());
        if (c == '\n') {
            line_start = true;
            ++at;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++at;
        } else if (text.substr(at, 2) == "//") {
            at = line_end;
        } else if (text.substr(at, 2) == "/*") {
            // A comment is one blank, its line ends included: a '#' after it is still first.
            const std::size_t end = text.find("*/", at + 2);
            if (end == std::string_view::npos) return false;
            at = end + 2;
        } else if (c == '#') {
            const std::string_view line = text.substr(at, line_end - at);
            if (!line_start || line.find("include") == std::string_view::npos ||
                (line.find("<ze/pm/project.hpp>") == std::string_view::npos &&
                 line.find("<ze/pm/target.hpp>") == std::string_view::npos)) {
                return false;
            }
            at = line_end;
        } else if (c == '"') {
            const std::size_t end = text.find_first_of("\"\n", at + 1);
            if (end == std::string_view::npos || text[end] != '"') return false;
            line_start = false;
            at = end + 1;
        } else {
            line_start = false;
            ++at;
        }
    }
    return true;
}

void read(std::string_view text) {
    const auto read = ze::pm::literal_manifest::read(text);
    if (!read) return;
    if (!lexes_alike(text)) std::abort();
    // The same text reads the same, and its descriptor goes through JSON unchanged.
    const std::string json = ze::pm::to_json(*read).dump(-1);
    const auto again = ze::pm::literal_manifest::read(text);
    if (!again || ze::pm::to_json(*again).dump(-1) != json) std::abort();
    if (ze::pm::to_json(ze::pm::project_descriptor_from_json(ze::pm::to_json(*read))).dump(-1) != json) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (size == 0 || data[0] % 2 == 0) {
        read(bytes);
        return 0;
    }
    std::string text;
    for (std::size_t at = 1; at < size; ++at) {
        text += fragments[data[at] % std::size(fragments)];
    }
    read(text);
    return 0;
}
