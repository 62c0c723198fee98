#include "ze/pm/manifest/include_lookups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "core/compiler/inlining_warnings.hpp"

PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::pm::detail {

namespace {

// The text with every backslash-newline taken out, as the compiler's first step does (a
// backslash followed by blanks before the newline counts too, as it does for GCC).
std::string directives_spliced(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t at = 0; at < raw.size(); ++at) {
        if (raw[at] == '\\') {
            std::size_t end = at + 1;
            while (end < raw.size() && (raw[end] == ' ' || raw[end] == '\t' || raw[end] == '\r')) ++end;
            if (end < raw.size() && raw[end] == '\n') {
                at = end;
                continue;
            }
        }
        text += raw[at];
    }
    return text;
}

bool directive_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool identifier_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool identifier_char(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

// Past blanks and block comments on the line.
std::size_t skip_blanks(std::string_view text, std::size_t at) {
    for (;;) {
        while (at < text.size() && directive_blank(text[at])) ++at;
        if (text.compare(at, 2, "/*") != 0) return at;
        const std::size_t end = text.find("*/", at + 2);
        if (end == std::string_view::npos) return text.size();
        at = end + 2;
    }
}

// The header name at `at` ("name" or <name>) on this line; computed when anything else
// stands there. `at` is left after it.
include_directive directive_header_name(std::string_view text, std::size_t& at) {
    include_directive found;
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    if (at < line_end && (text[at] == '"' || text[at] == '<')) {
        const char close = text[at] == '"' ? '"' : '>';
        const std::size_t end = text.find(close, at + 1);
        if (end != std::string_view::npos && end < line_end && end > at + 1) {
            found.name = std::string(text.substr(at + 1, end - at - 1));
            found.quoted = close == '"';
            at = end + 1;
            return found;
        }
    }
    found.computed = true;
    return found;
}

// Past a literal that begins at `at` with a quote: its closing quote, or the line's end.
std::size_t skip_literal(std::string_view text, std::size_t at) {
    const char quote = text[at];
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == quote) {
            return at + 1;
        } else if (text[at] == '\n') {
            return at;
        }
    }
    return at;
}

// Past a raw string whose opening quote is at `at`; what it holds is never a directive.
std::size_t skip_raw(std::string_view text, std::size_t at) {
    const std::size_t open = text.find('(', at + 1);
    if (open == std::string_view::npos || open - at - 1 > 16) return skip_literal(text, at);
    const std::string close = ")" + std::string(text.substr(at + 1, open - at - 1)) + "\"";
    const std::size_t end = text.find(close, open + 1);
    // One never closed is no raw string the compiler would take: read on past its line.
    return end == std::string_view::npos ? skip_literal(text, at) : end + close.size();
}

// The identifier at `at`, when one begins there; `at` is left after it.
std::string directive_identifier(std::string_view text, std::size_t& at) {
    if (at >= text.size() || !identifier_start(text[at])) return {};
    const std::size_t start = at;
    while (at < text.size() && identifier_char(text[at])) ++at;
    return std::string(text.substr(start, at - start));
}

// A name made by a macro: the macro's identifier when it stands alone (NAME, not
// NAME(x) or NAME ## x), else nothing to look up by.
include_directive directive_computed(std::string_view text, std::size_t at) {
    include_directive found;
    found.computed = true;
    std::string identifier = directive_identifier(text, at);
    at = skip_blanks(text, at);
    if (at >= text.size() || text[at] == '\n' || text[at] == ')' || text.compare(at, 2, "//") == 0) {
        found.name = std::move(identifier);
    }
    return found;
}

struct directives_scanned {
    std::vector<include_directive> directives;
    std::vector<include_lookups::macro> macros;
};

directives_scanned directives_scan(std::string_view raw) {
    const std::string text = directives_spliced(raw);
    const std::string_view view = text;
    directives_scanned scanned;
    std::vector<include_directive>& found = scanned.directives;
    const auto add = [&found](include_directive directive) {
        const auto same = [&directive](const include_directive& each) {
            return std::tie(each.name, each.quoted, each.next, each.computed) ==
                   std::tie(directive.name, directive.quoted, directive.next, directive.computed);
        };
        if (std::none_of(found.begin(), found.end(), same)) found.push_back(std::move(directive));
    };
    // Nothing but blanks and comments since the last line feed: a '#' here begins a directive.
    bool line_start = true;
    for (std::size_t at = 0; at < view.size();) {
        const char c = view[at];
        if (c == '\n') {
            line_start = true;
            ++at;
        } else if (directive_blank(c)) {
            ++at;
        } else if (view.compare(at, 2, "//") == 0) {
            at = std::min(view.find('\n', at), view.size());
        } else if (view.compare(at, 2, "/*") == 0) {
            // A comment is one blank, also across lines.
            const std::size_t end = view.find("*/", at + 2);
            at = end == std::string_view::npos ? view.size() : end + 2;
        } else if (line_start && (c == '#' || view.compare(at, 2, "%:") == 0)) {
            line_start = false;
            at = skip_blanks(view, at + (c == '#' ? 1 : 2));
            std::size_t end = at;
            while (end < view.size() && identifier_char(view[end])) ++end;
            const std::string_view word = view.substr(at, end - at);
            if (word == "include" || word == "include_next" || word == "import") {
                at = skip_blanks(view, end);
                include_directive directive = directive_header_name(view, at);
                if (directive.computed) directive = directive_computed(view, at);
                directive.next = word == "include_next";
                add(std::move(directive));
                at = std::min(view.find('\n', at), view.size());
            } else if (word == "define") {
                // #define NAME "header" or <header>: what an include of NAME asks for.
                at = skip_blanks(view, end);
                std::string identifier = directive_identifier(view, at);
                if (identifier.empty() || (at < view.size() && view[at] == '(')) continue;
                std::size_t value = skip_blanks(view, at);
                if (value < view.size() && (view[value] == '"' || view[value] == '<')) {
                    include_directive directive = directive_header_name(view, value);
                    if (!directive.computed) scanned.macros.push_back({std::move(identifier), std::move(directive)});
                }
            } else {
                // Any other directive's words are read as code is: #if __has_include(...).
                at = end;
            }
        } else if (identifier_start(c)) {
            line_start = false;
            std::size_t end = at;
            while (end < view.size() && identifier_char(view[end])) ++end;
            const std::string_view word = view.substr(at, end - at);
            at = end;
            if (at < view.size() && view[at] == '"' && word.ends_with('R') &&
                (word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R")) {
                at = skip_raw(view, at);
            } else if (word == "__has_include" || word == "__has_include_next") {
                std::size_t inner = skip_blanks(view, at);
                // defined(__has_include), #ifdef __has_include: no name asked for.
                if (inner >= view.size() || view[inner] != '(') continue;
                inner = skip_blanks(view, inner + 1);
                include_directive directive = directive_header_name(view, inner);
                if (directive.computed) directive = directive_computed(view, inner);
                directive.next = word == "__has_include_next";
                add(std::move(directive));
                at = inner;
            }
        } else if (c >= '0' && c <= '9') {
            // A number, digit separators (1'000) and all: no character literal begins in it.
            line_start = false;
            while (at < view.size() &&
                   (identifier_char(view[at]) || view[at] == '.' || view[at] == '\'' ||
                    ((view[at] == '+' || view[at] == '-') && std::string_view("eEpP").find(view[at - 1]) != std::string_view::npos))) {
                ++at;
            }
        } else if (c == '"' || c == '\'') {
            line_start = false;
            at = skip_literal(view, at);
        } else {
            line_start = false;
            ++at;
        }
    }
    return scanned;
}

}  // namespace

std::vector<include_directive> include_lookups::directives(std::string_view text) {
    return directives_scan(text).directives;
}

std::vector<include_lookups::macro> include_lookups::macros(std::string_view text) {
    return directives_scan(text).macros;
}

bool include_lookups::found(const std::filesystem::path& path) {
    struct ::stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

include_lookups::result include_lookups::of(const std::vector<source>& sources, const search_order& order) {
    std::set<std::filesystem::path> probes;
    std::set<std::filesystem::path> searched_whole;
    // A name in angle brackets is searched the same way from every file: once.
    std::set<std::tuple<std::filesystem::path, std::string, bool, bool>> asked;
    std::vector<directives_scanned> scanned;
    // What the macros named by an include stand for, wherever they are defined.
    std::map<std::string, std::vector<include_directive>> defined;
    for (const source& file : sources) {
        scanned.push_back(directives_scan(file.text));
        for (macro& each : scanned.back().macros) defined[each.identifier].push_back(std::move(each.value));
    }
    for (std::size_t index = 0; index < sources.size(); ++index) {
        const std::filesystem::path own = sources[index].path.parent_path();
        std::vector<include_directive> asking;
        for (const include_directive& directive : scanned[index].directives) {
            const auto known = directive.computed ? defined.find(directive.name) : defined.end();
            if (known == defined.end()) {
                asking.push_back(directive);
                continue;
            }
            for (include_directive value : known->second) {
                value.next = directive.next;
                asking.push_back(std::move(value));
            }
        }
        for (const include_directive& directive : asking) {
            // A quoted name begins beside the file that asks for it, then goes on as an
            // angled one does. A name not known may be either.
            std::vector<std::filesystem::path> chain;
            if (directive.quoted || directive.computed) chain.push_back(own);
            chain.insert(chain.end(), order.directories.begin(), order.directories.end());
            chain.insert(chain.end(), order.system.begin(), order.system.end());
            if (directive.computed) {
                searched_whole.insert(chain.begin(), chain.end());
                continue;
            }
            if (!asked.emplace(directive.quoted ? own : std::filesystem::path(), directive.name, directive.quoted,
                               directive.next)
                     .second) {
                continue;
            }
            const std::filesystem::path name = directive.name;
            if (name.is_absolute()) {
                probes.insert(name);
                continue;
            }
            for (const std::filesystem::path& directory : chain) {
                std::filesystem::path path = directory / name;
                const bool there = found(path);
                probes.insert(std::move(path));
                // #include_next goes on past where the asking file was found: every
                // directory of the order counts, the file's own included.
                if (there && !directive.next) break;
            }
        }
    }
    return {{probes.begin(), probes.end()}, {searched_whole.begin(), searched_whole.end()}};
}

}  // namespace ze::pm::detail
