#include "ze/pm/journal/journal_diagnostic.hpp"

#include <charconv>

// The matching here is written by hand, line by line, rather than with regular
// expressions: the standard library's matcher recurses once per character and
// overflows the stack on the megabytes of output a template error can produce.
// Each function keeps the exact meaning of the pattern quoted above it.

namespace ze::pm {

namespace {

// What "\s" matches in the classic locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// "." matches anything but a line terminator.
bool is_dot(char c) { return c != '\n' && c != '\r'; }

bool all_dot(std::string_view text) {
    for (char c : text) {
        if (!is_dot(c)) return false;
    }
    return true;
}

// Splits at line feeds; a final line feed does not start another (empty) line.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        visit(text.substr(start, end - start));
        start = end + 1;
    }
}

// Reads a run of digits at pos into value; false when there is none. A number too
// large for 32 bits saturates, so the diagnostic is still reported.
bool read_number(std::string_view line, std::size_t& pos, std::uint32_t& value) {
    std::size_t begin = pos;
    while (pos < line.size() && is_digit(line[pos])) ++pos;
    if (pos == begin) return false;
    unsigned long long parsed = 0;
    auto [ptr, ec] = std::from_chars(line.data() + begin, line.data() + pos, parsed);
    (void)ptr;
    value = (ec == std::errc() && parsed <= UINT32_MAX) ? static_cast<std::uint32_t>(parsed) : UINT32_MAX;
    return true;
}

// "\s+(.*)$" at pos: the text after the white space, which must hold no line terminator.
std::optional<std::string_view> spaces_then_rest(std::string_view line, std::size_t pos) {
    std::size_t begin = pos;
    while (pos < line.size() && is_space(line[pos])) ++pos;
    if (pos == begin) return std::nullopt;
    std::string_view rest = line.substr(pos);
    if (!all_dot(rest)) return std::nullopt;
    return rest;
}

// ^(.+?):(\d+):(?:(\d+):)?\s+(fatal error|error|warning|note):\s+(.*)$
std::optional<journal_diagnostic> match_compiler_line(std::string_view line) {
    for (std::size_t colon = 1; colon < line.size(); ++colon) {
        if (!is_dot(line[colon - 1])) return std::nullopt;  // the file can't reach past this
        if (line[colon] != ':') continue;
        journal_diagnostic d;
        std::size_t pos = colon + 1;
        if (!read_number(line, pos, d.line) || pos >= line.size() || line[pos] != ':') continue;
        ++pos;
        std::size_t after_line = pos;
        std::uint32_t column = 0;
        if (read_number(line, pos, column) && pos < line.size() && line[pos] == ':') {
            d.column = column;
            ++pos;
        } else {
            pos = after_line;
        }
        std::size_t severity_at = pos;
        while (pos < line.size() && is_space(line[pos])) ++pos;
        if (pos == severity_at) continue;
        std::string_view tail = line.substr(pos);
        for (std::string_view severity : {"fatal error", "error", "warning", "note"}) {
            if (tail.substr(0, severity.size()) == severity && tail.size() > severity.size() &&
                tail[severity.size()] == ':') {
                if (auto message = spaces_then_rest(line, pos + severity.size() + 1)) {
                    d.file = std::string(line.substr(0, colon));
                    d.severity = std::string(severity);
                    d.message = std::string(*message);
                    return d;
                }
            }
        }
    }
    return std::nullopt;
}

// (?:\S*ld: )? — the positions where the rest of a linker pattern may start: after the
// linker's own name when the first word ends in "ld:", then at the start of the line.
std::vector<std::size_t> linker_starts(std::string_view line) {
    std::vector<std::size_t> starts;
    std::size_t word_end = 0;
    while (word_end < line.size() && !is_space(line[word_end])) ++word_end;
    if (word_end >= 3 && word_end < line.size() && line[word_end] == ' ' &&
        line.substr(word_end - 3, 3) == "ld:") {
        starts.push_back(word_end + 1);
    }
    starts.push_back(0);
    return starts;
}

// :?\s*undefined reference to (.*)$ at pos; the symbol text on success.
std::optional<std::string_view> undefined_tail(std::string_view line, std::size_t pos) {
    constexpr std::string_view phrase = "undefined reference to ";
    for (bool take_colon : {true, false}) {
        std::size_t p = pos;
        if (take_colon) {
            if (p >= line.size() || line[p] != ':') continue;
            ++p;
        }
        while (p < line.size() && is_space(line[p])) ++p;
        if (line.substr(p, phrase.size()) != phrase) continue;
        std::string_view symbol = line.substr(p + phrase.size());
        if (all_dot(symbol)) return symbol;
    }
    return std::nullopt;
}

// ^(?:\S*ld: )?(.+?):(?:\((.*?)\))?:?\s*undefined reference to (.*)$
std::optional<journal_diagnostic> match_undefined_reference(std::string_view line) {
    for (std::size_t start : linker_starts(line)) {
        for (std::size_t colon = start + 1; colon < line.size(); ++colon) {
            if (!is_dot(line[colon - 1])) break;
            if (line[colon] != ':') continue;
            std::optional<std::string_view> symbol;
            // The parenthesised section first, shortest first, then without it.
            if (colon + 1 < line.size() && line[colon + 1] == '(') {
                for (std::size_t close = colon + 2; close < line.size() && !symbol; ++close) {
                    if (line[close] == ')') symbol = undefined_tail(line, close + 1);
                    if (!is_dot(line[close])) break;
                }
            }
            if (!symbol) symbol = undefined_tail(line, colon + 1);
            if (symbol) {
                journal_diagnostic d;
                d.file = std::string(line.substr(start, colon - start));
                d.severity = "error";
                d.message = "undefined reference to " + std::string(*symbol);
                d.tool = "ld";
                return d;
            }
        }
    }
    return std::nullopt;
}

// ^(?:\S*ld: )?cannot find (-l\S+|\S+)(?::\s*(.*))?$
std::optional<journal_diagnostic> match_cannot_find(std::string_view line) {
    constexpr std::string_view phrase = "cannot find ";
    for (std::size_t start : linker_starts(line)) {
        if (line.substr(start, phrase.size()) != phrase) continue;
        std::size_t name_at = start + phrase.size();
        std::size_t run_end = name_at;
        while (run_end < line.size() && !is_space(line[run_end])) ++run_end;
        bool dash_l = line.substr(name_at, 2) == "-l";
        for (std::size_t minimum : {dash_l ? std::size_t{3} : std::size_t{0}, std::size_t{1}}) {
            if (minimum == 0) continue;
            // Longest name first: it ends the line, or a ':' and a reason follow it.
            for (std::size_t end = run_end; end >= name_at + minimum; --end) {
                std::string_view name = line.substr(name_at, end - name_at);
                std::optional<std::string_view> reason;
                bool matched = false;
                if (end < line.size() && line[end] == ':') {
                    std::size_t p = end + 1;
                    while (p < line.size() && is_space(line[p])) ++p;
                    if (all_dot(line.substr(p))) {
                        reason = line.substr(p);
                        matched = true;
                    }
                }
                if (!matched && end == line.size()) matched = true;
                if (matched) {
                    journal_diagnostic d;
                    d.severity = "error";
                    d.message = "cannot find " + std::string(name);
                    if (reason && !reason->empty()) d.message += ": " + std::string(*reason);
                    d.tool = "ld";
                    return d;
                }
                if (end == 0) break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<journal_diagnostic> parse_gnu_diagnostics(std::string_view output, std::string_view tool) {
    std::vector<journal_diagnostic> found;
    for_each_line(output, [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto d = match_compiler_line(line)) {
            d->tool = std::string(tool);
            found.push_back(std::move(*d));
        }
    });
    return found;
}

std::vector<journal_diagnostic> parse_linker_diagnostics(std::string_view output) {
    std::vector<journal_diagnostic> found;
    for_each_line(output, [&](std::string_view line) {
        if (auto d = match_undefined_reference(line)) {
            found.push_back(std::move(*d));
        } else if (auto missing = match_cannot_find(line)) {
            found.push_back(std::move(*missing));
        }
    });
    return found;
}

}  // namespace ze::pm

namespace ze::pm {

ze::core::serialization::ordered_json to_json(const journal_diagnostic& diagnostic) {
    using ze::core::serialization::ordered_json;
    ordered_json::object_t object;
    object.emplace_back("file", diagnostic.file);
    object.emplace_back("line", diagnostic.line);
    if (diagnostic.column) object.emplace_back("column", *diagnostic.column);
    object.emplace_back("severity", diagnostic.severity);
    object.emplace_back("message", diagnostic.message);
    if (!diagnostic.tool.empty()) object.emplace_back("tool", diagnostic.tool);
    return ordered_json(std::move(object));
}

}  // namespace ze::pm
