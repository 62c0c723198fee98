// The text edits of package.cpp: one dependency's characters go in or out, and every
// other byte of the manifest stays as its author wrote it.
#include "ze/pm/authoring/cpp_source.hpp"
#include "ze/pm/authoring/dependency_editor.hpp"

namespace ze::pm {

namespace {

// The range edited is the half-open stretch from target_start to chain_end. Both are looked up
// through cpp_source, so spellings inside comments and strings do not count.
constexpr std::string_view target_start = "ze::pm::target()";
constexpr std::string_view chain_end = ".create()";
// Ends with the opening parenthesis, so the last character of a match is where cpp_calls starts
// counting depth.
constexpr std::string_view append_call = ".dependencies_append(";

struct chain {
    std::size_t begin = 0;  // offset of "ze::pm::target()"
    std::size_t end = 0;    // offset of the ".create()" that ends it
};

// Takes the first target expression found in code and stops at the first ".create()" after it,
// even one inside an argument: in ze::pm::target().f(x.create()).create() the inner one ends the
// chain.
chain target_chain(const detail::cpp_source& source) {
    const std::size_t begin = source.find(target_start);
    // A missing start passes npos on as the end, so the one check below covers both cases and no
    // search begins at a wrapped offset.
    const std::size_t end =
        begin == std::string_view::npos ? begin : source.find(chain_end, begin + target_start.size());
    if (end == std::string_view::npos) {
        throw runtime_exception("package.cpp has no `ze::pm::target()...create()` expression to edit");
    }
    return {begin, end};
}

// The decoded content of a literal: a backslash stands for the character after it.
std::string literal_value(std::string_view text, std::size_t begin, std::size_t end) {
    std::string value;
    const std::size_t last = end - 1;  // the closing quote
    for (std::size_t i = begin + 1; i < last; ++i) {
        // For the source text "c\"d" the loop takes c, drops the backslash, takes the quote behind
        // it and then d, giving c"d. The bound keeps the closing quote out of the value.
        if (text[i] == '\\' && i + 1 < last) ++i;
        value.push_back(text[i]);
    }
    return value;
}

// The offset just past the matching "}" of the "{" at open, or npos.
std::size_t brace_match(const detail::cpp_source& source, std::size_t open, std::size_t limit) {
    const std::string_view text = source.text();
    int depth = 0;
    for (std::size_t i = open; i < limit; ++i) {
        // Braces inside strings and comments must not count, so a whole span is jumped over; end -
        // 1 because the loop adds one. A span that never closes gives no match.
        if (const auto* s = source.span_at(i)) {
            if (!s->closed) return std::string_view::npos;
            i = s->end - 1;
            continue;
        }
        if (text[i] == '{') ++depth;
        // Returns the position of the brace itself; cpp_add searches backwards from there for the
        // last element.
        if (text[i] == '}' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// Empty text passes too, so a .create() in the first column counts as indented by nothing.
bool only_blanks(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

// Uses the scanner's notion of space, not the two characters of only_blanks. Empty text passes,
// which is the case of a comma right behind its literal.
bool only_space(std::string_view text) {
    for (char c : text) {
        if (!detail::cpp_source::is_space(c)) return false;
    }
    return true;
}

std::string spliced(std::string_view text, std::size_t at, std::string_view insert) {
    std::string out;
    out.reserve(text.size() + insert.size());
    out.append(text.substr(0, at));
    out.append(insert);
    out.append(text.substr(at));
    return out;
}

// Drops [begin, end) in a new string, so offsets into the old text stay valid only up to begin.
// Two cuts in a row must therefore take the later range first.
std::string cut(std::string_view text, std::size_t begin, std::size_t end) {
    std::string out(text.substr(0, begin));
    out.append(text.substr(end));
    return out;
}

}  // namespace

std::string dependency_editor::quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // These two escapes are what literal_value undoes, so a name written here reads back
        // unchanged in cpp_remove.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string dependency_editor::cpp_call(const dependency_descriptor& dependency) {
    // Either a repository or a revision forces the four-part constructor; parts that are empty are
    // still written, as "", to keep the positions.
    if (!dependency.repository.empty() || !dependency.revision.empty()) {
        return ".dependencies_append(dependency_descriptor(" + quoted(dependency.indexed_name()) + ", " +
               quoted(dependency.constraint) + ", " + quoted(dependency.repository) + ", " +
               quoted(dependency.revision) + "))";
    }
    return ".dependencies_append({" + quoted(dependency.specification()) + "})";
}

// Lists the calls that start at or after from and end by to, in text order. The first one that
// never closes, ends past to or holds an unclosed span stops the scan; those found before it are
// still returned.
std::vector<dependency_editor::call> dependency_editor::cpp_calls(std::string_view text, std::size_t from,
                                                                  std::size_t to) {
    const detail::cpp_source source(text);
    std::vector<call> calls;
    std::size_t at = source.find(append_call, from);
    while (at != std::string_view::npos && at < to) {
        const std::size_t paren = at + append_call.size() - 1;
        // The call ends just past the ")" that brings the depth back to zero.
        std::size_t end = std::string_view::npos;
        int depth = 0;
        // The count runs over the whole text, not just up to to, so a call crossing the limit is
        // measured in full and then refused by the check below.
        for (std::size_t i = paren; i < text.size(); ++i) {
            if (const auto* s = source.span_at(i)) {
                if (!s->closed) return calls;
                i = s->end - 1;
                continue;
            }
            if (text[i] == '(') ++depth;
            if (text[i] == ')' && --depth == 0) {
                end = i + 1;
                break;
            }
        }
        if (end == std::string_view::npos || end > to) return calls;

        call found;
        found.begin = at;
        found.end = end;
        // The first solid character after the parenthesis decides: a brace there that closes
        // inside the call makes a list, whatever follows the closing brace.
        const std::size_t first = source.skip_blank(paren + 1, end);
        if (first != std::string_view::npos && text[first] == '{') {
            const std::size_t close = brace_match(source, first, end);
            if (close != std::string_view::npos && close + 1 < end) {
                found.braced = true;
                found.open = first;
                found.close = close;
            }
        }
        // Relies on spans coming in text order: those before the arguments are skipped and the
        // first one past the call ends the loop. Strings count at any nesting depth.
        for (const auto& s : source.spans()) {
            if (s.begin <= paren) continue;
            if (s.begin >= end) break;
            if (s.what == detail::cpp_source::kind::string) {
                found.literals.push_back({s.begin, s.end, literal_value(text, s.begin, s.end)});
            }
        }
        calls.push_back(std::move(found));
        // Resumes one character on, not at end, so a call written inside another's arguments is
        // listed as well.
        at = source.find(append_call, at + 1);
    }
    return calls;
}

std::string dependency_editor::cpp_add(std::string_view text, const dependency_descriptor& dependency) {
    const detail::cpp_source source(text);
    const chain expression = target_chain(source);

    // An index dependency joins the first braced list of the chain. Calls without one are skipped,
    // and if no list turns up control falls through to a new call before .create().
    if (dependency.repository.empty() && dependency.revision.empty()) {
        for (const auto& c : cpp_calls(text, expression.begin, expression.end)) {
            if (!c.braced) continue;
            const std::string item = quoted(dependency.specification());
            // Comments inside the list are stepped over, so the new element never lands
            // behind a line comment.
            const std::size_t last = source.last_solid(c.close, c.open);
            // The opening brace as last solid character means an empty list. {"a"} gets a comma
            // and a blank before the item, while {"a",} uses the comma it has and ends up without
            // a trailing one.
            if (last == c.open) return spliced(text, c.open + 1, item);
            if (text[last] == ',') return spliced(text, last + 1, " " + item);
            return spliced(text, last + 1, ", " + item);
        }
    }

    // For "\n\t.create()" the indentation is one tab. The new call takes over that tab, and the
    // tab is written again after the line end, so .create() keeps its column.
    const std::size_t line = text.rfind('\n', expression.end);
    const std::size_t line_start = (expression.end == 0 || line == std::string_view::npos) ? 0 : line + 1;
    const std::string_view indentation = text.substr(line_start, expression.end - line_start);
    if (only_blanks(indentation)) {
        // A file with CR LF line ends gets one more of those.
        const bool crlf = line_start >= 2 && text[line_start - 2] == '\r';
        return spliced(text, expression.end,
                       cpp_call(dependency) + (crlf ? "\r\n" : "\n") + std::string(indentation));
    }
    return spliced(text, expression.end, cpp_call(dependency));
}

// Removes the first literal whose parsed name or indexed name matches and returns at once; a later
// declaration of the same name stays.
std::string dependency_editor::cpp_remove(std::string_view text, std::string_view name) {
    const detail::cpp_source source(text);
    const chain expression = target_chain(source);

    for (const auto& c : cpp_calls(text, expression.begin, expression.end)) {
        // How many literals may name a dependency. A call without strings leaves it at zero and is
        // passed over.
        std::size_t looked = 0;
        if (c.braced || c.literals.size() == 1) {
            looked = c.literals.size();
        } else if (!c.literals.empty()) {
            looked = 1;  // the name of the four-part constructor
        }
        for (std::size_t i = 0; i < looked; ++i) {
            const literal& l = c.literals[i];
            const dependency_descriptor written(l.value);
            if (written.name != name && written.indexed_name() != name) continue;

            // A list with a single literal loses its whole call instead of staying behind as {}.
            if (c.braced && c.literals.size() > 1) {
                // Only the literal goes, with one comma.
                const std::size_t after = source.skip_blank(l.end, text.size());
                // The comma after the literal is tried first: {"fmt",  "a"} loses the literal,
                // that comma and both blanks. A last element finds none there and takes the comma
                // before it.
                if (after != std::string_view::npos && text[after] == ',') {
                    if (only_space(text.substr(l.end, after - l.end))) {
                        std::size_t stop = after + 1;
                        while (stop < text.size() && detail::cpp_source::is_space(text[stop])) ++stop;
                        return cut(text, l.begin, stop);
                    }
                    // A comment between the literal and its comma stays.
                    return cut(cut(text, after, after + 1), l.begin, l.end);
                }
                const std::size_t before = source.last_solid(l.begin, 0);
                if (before != std::string_view::npos && text[before] == ',') {
                    if (only_space(text.substr(before + 1, l.begin - before - 1))) return cut(text, before, l.end);
                    return cut(cut(text, l.begin, l.end), before, before + 1);
                }
                return cut(text, l.begin, l.end);
            }

            // The whole call goes, and with it its line when nothing else stands on it.
            std::size_t begin = c.begin;
            // Finds the line feed before the call. At offset zero, c.begin - 1 would wrap and
            // rfind would search the whole text.
            const std::size_t line = c.begin == 0 ? std::string_view::npos : text.rfind('\n', c.begin - 1);
            if (line != std::string_view::npos && only_blanks(text.substr(line + 1, c.begin - line - 1))) {
                // Joining the lines would pull the rest of this line into a line comment
                // that ends the previous one; keep the line feed then.
                const auto* previous = line == 0 ? nullptr : source.span_at(line - 1);
                const bool comment_before =
                    previous != nullptr && previous->what == detail::cpp_source::kind::line_comment;
                const std::size_t eol = text.find('\n', c.end);
                const bool rest_blank =
                    only_space(text.substr(c.end, eol == std::string_view::npos ? std::string_view::npos : eol - c.end));
                // The cut starts at the line end before the call, including its carriage return,
                // and the line end after the call then closes the previous line. Left at c.begin,
                // the cut keeps the indentation for the code that follows.
                if (!comment_before || rest_blank) begin = line > 0 && text[line - 1] == '\r' ? line - 1 : line;
            }
            return cut(text, begin, c.end);
        }
    }
    throw runtime_exception(
        "package.cpp does not write the dependency {} as a string of a dependencies_append call: remove it by hand",
        name);
}

}  // namespace ze::pm
