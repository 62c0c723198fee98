/*
 * Reads a C++ text once and records where its comments and literals lie, so that later searches
 * can tell code from the rest. The constructor runs scan, which fills spans_ from left to right,
 * so the spans are sorted and never overlap. span_at relies on that order for its binary search,
 * and find, skip_blank and last_solid all ask span_at about a position and then jump over the
 * whole span it returns. Positions are byte offsets into the text, and npos means nothing was
 * found.
 */
#include "ze/pm/authoring/cpp_source.hpp"

#include <algorithm>

namespace ze::pm::detail {

namespace {

bool identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

cpp_source::cpp_source(std::string_view text) : text_(text) { scan(); }

// Returns one past the closing quote, or npos when the text after the quote can't open a raw
// string; closed is set only when it can.
std::size_t cpp_source::raw_string_end(std::size_t quote, bool& closed) const {
    // The delimiter between the quote and "(" is at most 16 characters and holds no
    // blank, parenthesis or backslash; anything else is not a raw string.
    std::size_t open = quote + 1;
    // The difference is the number of delimiter characters passed so far. At 16 the loop still
    // runs once more, to see the "(" after a delimiter of full length.
    while (open < text_.size() && open - quote - 1 <= 16) {
        const char c = text_[open];
        if (c == '(') break;
        if (c == ' ' || c == ')' || c == '\\' || c == '\t' || c == '\v' || c == '\f' || c == '\n' ||
            c == '\r' || c == '"') {
            return std::string_view::npos;
        }
        ++open;
    }
    if (open >= text_.size() || text_[open] != '(' || open - quote - 1 > 16) return std::string_view::npos;
    // A raw string ends only at ")" plus its own delimiter plus a quote. For R"x(...)x" that is
    // )x", so a plain )" inside it closes nothing.
    std::string closing = ")";
    closing.append(text_.substr(quote + 1, open - quote - 1));
    closing.push_back('"');
    const std::size_t at = text_.find(closing, open + 1);
    if (at == std::string_view::npos) {
        closed = false;
        return text_.size();
    }
    closed = true;
    return at + closing.size();
}

void cpp_source::scan() {
    const std::size_t n = text_.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text_[i];
        if (c == '/' && i + 1 < n && text_[i + 1] == '/') {
            // To the end of the line; a backslash right before the line feed continues it.
            std::size_t j = i + 2;
            while (j < n) {
                if (text_[j] == '\n') {
                    std::size_t k = j;
                    // The carriage return of a CRLF line end is stepped over first, so a backslash
                    // before it still continues the comment. Both tests stay behind the two
                    // slashes.
                    if (k > i + 2 && text_[k - 1] == '\r') --k;
                    if (k > i + 2 && text_[k - 1] == '\\') {
                        ++j;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            spans_.push_back({i, j, kind::line_comment, true});
            i = j;
        } else if (c == '/' && i + 1 < n && text_[i + 1] == '*') {
            const std::size_t close = text_.find("*/", i + 2);
            const bool closed = close != std::string_view::npos;
            const std::size_t end = closed ? close + 2 : n;
            spans_.push_back({i, end, kind::block_comment, closed});
            i = end;
        } else if (c == '"') {
            std::size_t k = i;
            while (k > 0 && identifier_char(text_[k - 1])) --k;
            // The whole word before the quote is compared, so FOOR" opens an ordinary string. The
            // prefix letters themselves stay code: the span begins at the quote.
            const std::string_view prefix = text_.substr(k, i - k);
            if (prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR") {
                bool closed = true;
                const std::size_t end = raw_string_end(i, closed);
                if (end != std::string_view::npos) {
                    spans_.push_back({i, end, kind::raw_string, closed});
                    i = end;
                    continue;
                }
            }
            // A backslash always takes the next character with it.
            std::size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                if (text_[j] == '\\') {
                    j += 2;
                } else if (text_[j] == '"') {
                    ++j;
                    closed = true;
                    break;
                } else {
                    ++j;
                }
            }
            // A backslash as the last byte moves j to n + 1, so it is brought back to the end of
            // the text.
            if (j > n) j = n;
            spans_.push_back({i, j, kind::string, closed});
            i = j;
        } else if (c == '\'') {
            // A quote inside a number (1'000'000, 0xFF'FF) separates digits.
            std::size_t k = i;
            while (k > 0 && (identifier_char(text_[k - 1]) || text_[k - 1] == '\'' || text_[k - 1] == '.')) --k;
            // Only a word that starts with a digit makes the quote a separator; in u'a' the word
            // starts with a letter and the quote opens a literal.
            if (k < i && digit(text_[k])) {
                ++i;
                continue;
            }
            // A character literal never spans lines, so a stray apostrophe (in a
            // disabled block, say) hides at most the rest of its line.
            std::size_t j = i + 1;
            bool closed = false;
            while (j < n && text_[j] != '\n') {
                if (text_[j] == '\\' && j + 1 < n && text_[j + 1] != '\n') {
                    j += 2;
                } else if (text_[j] == '\'') {
                    ++j;
                    closed = true;
                    break;
                } else {
                    ++j;
                }
            }
            if (j > n) j = n;
            spans_.push_back({i, j, kind::character, closed});
            i = j;
        } else {
            ++i;
        }
    }
}

// upper_bound gives the first span that begins after pos, so the one before it is the only span
// that can hold pos.
const cpp_source::span* cpp_source::span_at(std::size_t pos) const {
    auto it = std::upper_bound(spans_.begin(), spans_.end(), pos,
                               [](std::size_t p, const span& s) { return p < s.begin; });
    if (it == spans_.begin()) return nullptr;
    --it;
    return pos < it->end ? &*it : nullptr;
}

std::size_t cpp_source::find(std::string_view needle, std::size_t from) const {
    std::size_t at = text_.find(needle, from);
    while (at != std::string_view::npos) {
        const span* s = span_at(at);
        if (s == nullptr) return at;
        // A match that starts inside a span is dropped together with the rest of that span, so the
        // search always moves forward.
        at = text_.find(needle, s->end);
    }
    return std::string_view::npos;
}

std::size_t cpp_source::skip_blank(std::size_t pos, std::size_t limit) const {
    limit = std::min(limit, text_.size());
    while (pos < limit) {
        const span* s = span_at(pos);
        // Only comments are stepped over: a string or character literal counts as solid and its
        // position is returned. A comment that runs past limit ends the loop and gives npos.
        if (s != nullptr && is_comment(*s)) {
            pos = s->end;
        } else if (s == nullptr && is_space(text_[pos])) {
            ++pos;
        } else {
            return pos;
        }
    }
    return std::string_view::npos;
}

// Mirrors skip_blank backwards, but pos isn't clamped here, so it must not exceed the length of
// the text. After a literal the answer is its last byte, such as the closing quote.
std::size_t cpp_source::last_solid(std::size_t pos, std::size_t floor) const {
    while (pos > floor) {
        const std::size_t at = pos - 1;
        const span* s = span_at(at);
        if (s != nullptr && is_comment(*s)) {
            pos = s->begin;
        } else if (s == nullptr && is_space(text_[at])) {
            pos = at;
        } else {
            return at;
        }
    }
    return std::string_view::npos;
}

}  // namespace ze::pm::detail
