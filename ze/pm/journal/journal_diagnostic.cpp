#include "ze/pm/journal/journal_diagnostic.hpp"

#include <charconv>
#include <vector>

#include "core/compiler/inlining_warnings.hpp"

// emplace_back into an empty object, inlined.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Warray-bounds")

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

// Where the line's last run of "." characters begins: "(.*)$" matches from a position
// exactly when it is at or past this. Computed once per line, so that no candidate
// position of a match rescans the rest of the line.
std::size_t dot_tail(std::string_view line) {
    std::size_t tail = line.size();
    while (tail > 0 && is_dot(line[tail - 1])) --tail;
    return tail;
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
std::optional<std::string_view> spaces_then_rest(std::string_view line, std::size_t pos, std::size_t tail) {
    std::size_t begin = pos;
    while (pos < line.size() && is_space(line[pos])) ++pos;
    if (pos == begin || pos < tail) return std::nullopt;
    return line.substr(pos);
}

// ^(.+?):(\d+):(?:(\d+):)?\s+(fatal error|error|warning|note):\s+(.*)$
std::optional<journal_diagnostic> match_compiler_line(std::string_view line) {
    const std::size_t rest_from = dot_tail(line);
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
                if (auto message = spaces_then_rest(line, pos + severity.size() + 1, rest_from)) {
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

// What ":?\s*undefined reference to (.*)$" gives at each position of one line, and the
// nearest ")" after each position that such a tail follows; built in one pass from the
// end, so a line of many ":(" is read a fixed number of times.
class undefined_tails {
public:
    explicit undefined_tails(std::string_view line) : line_(line), symbol_at_(line.size() + 1, none), close_at_(line.size() + 1, none) {
        const std::size_t tail = dot_tail(line);
        // The phrase starting at r with only "." after it, and the first non-space from p.
        std::vector<std::size_t> phrase_end(line.size() + 1, none);
        for (std::size_t r = line.find(phrase); r != std::string_view::npos; r = line.find(phrase, r + 1))
            if (r + phrase.size() >= tail) phrase_end[r] = r + phrase.size();
        std::size_t non_space = line.size();
        std::vector<std::size_t> next_non_space(line.size() + 1, line.size());
        for (std::size_t p = line.size(); p-- > 0;) {
            if (!is_space(line[p])) non_space = p;
            next_non_space[p] = non_space;
        }
        for (std::size_t p = line.size() + 1; p-- > 0;) {
            if (p < line.size() && line[p] == ':') symbol_at_[p] = phrase_end[next_non_space[p + 1]];
            if (symbol_at_[p] == none) symbol_at_[p] = phrase_end[next_non_space[p]];
        }
        std::size_t close = none;
        for (std::size_t p = line.size(); p-- > 0;) {
            if (line[p] == ')' && symbol_at_[p + 1] != none) close = p;
            close_at_[p] = close;
        }
    }

    // The symbol of a tail at pos.
    std::optional<std::string_view> symbol(std::size_t pos) const {
        if (pos > line_.size() || symbol_at_[pos] == none) return std::nullopt;
        return line_.substr(symbol_at_[pos]);
    }
    // The first ")" at or after pos that a tail follows.
    std::size_t close(std::size_t pos) const { return pos < close_at_.size() ? close_at_[pos] : none; }

    static constexpr std::size_t none = std::string_view::npos;

private:
    static constexpr std::string_view phrase = "undefined reference to ";
    std::string_view line_;
    std::vector<std::size_t> symbol_at_;
    std::vector<std::size_t> close_at_;
};

// ^(?:\S*ld: )?(.+?):(?:\((.*?)\))?:?\s*undefined reference to (.*)$
std::optional<journal_diagnostic> match_undefined_reference(std::string_view line) {
    if (line.find("undefined reference to ") == std::string_view::npos) return std::nullopt;
    const undefined_tails tails(line);
    // Where the first character that "." does not match lies at or after each position.
    std::vector<std::size_t> next_stop(line.size() + 1, line.size());
    for (std::size_t p = line.size(); p-- > 0;) next_stop[p] = is_dot(line[p]) ? next_stop[p + 1] : p;
    for (std::size_t start : linker_starts(line)) {
        for (std::size_t colon = start + 1; colon < line.size(); ++colon) {
            if (!is_dot(line[colon - 1])) break;
            if (line[colon] != ':') continue;
            std::optional<std::string_view> symbol;
            // The parenthesised section first, shortest first, then without it.
            if (colon + 1 < line.size() && line[colon + 1] == '(') {
                const std::size_t close = tails.close(colon + 2);
                if (close != undefined_tails::none && close <= next_stop[colon + 2]) symbol = tails.symbol(close + 1);
            }
            if (!symbol) symbol = tails.symbol(colon + 1);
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
    const std::size_t tail = dot_tail(line);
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
                    if (p >= tail) {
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
