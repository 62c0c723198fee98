/*
 * Orders two version texts by walking them in step, one segment at a time, and derives the
 * operator checks from the sign of that order. A dependency's constraint is cut at its first blank
 * into operator and bound, which go to the operator form of satisfies and from there to compare.
 * satisfies does not consult one_bound, so a caller that wants to refuse joined constraints has to
 * ask it first.
 */
#include "ze/pm/model/version_constraint.hpp"

#include <cstddef>

namespace ze::pm {

namespace {

// Plain ranges keep the result independent of the locale and well defined for negative char
// values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_separator(char c) { return !is_digit(c) && !is_letter(c) && c != '~'; }

// The run of characters at pos that satisfy the predicate; pos moves past it.
template <class Predicate>
std::string_view take_run(std::string_view text, std::size_t& pos, Predicate in_run) {
    std::size_t start = pos;
    while (pos < text.size() && in_run(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Digit runs as non-negative integers of any length.
int compare_numbers(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // Without leading zeros the longer run is the larger number, and at equal length byte order is
    // numeric order: "00010" becomes "10" and beats "9". Nothing is converted, so nothing can
    // overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

}  // namespace

int version_constraint::compare(std::string_view a, std::string_view b) noexcept {
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
        while (i < a.size() && is_separator(a[i])) ++i;
        while (j < b.size() && is_separator(b[j])) ++j;

        bool a_end = i == a.size();
        bool b_end = j == b.size();
        if (a_end && b_end) return 0;
        // A tilde sorts below the end, so "1.0" comes after "1.0~rc1" but before "1.0.0".
        if (a_end) return b[j] == '~' ? 1 : -1;
        if (b_end) return a[i] == '~' ? -1 : 1;
        if (a[i] == '~') {
            if (b[j] != '~') return -1;
            ++i;
            ++j;
            continue;
        }
        if (b[j] == '~') return 1;

        // The kind of a's segment decides what is read from both sides. segment_a has at least one
        // character here, so the loop advances.
        bool digits = is_digit(a[i]);
        std::string_view segment_a = digits ? take_run(a, i, is_digit) : take_run(a, i, is_letter);
        std::string_view segment_b = digits ? take_run(b, j, is_digit) : take_run(b, j, is_letter);
        // b holds the other kind here: a digit segment orders after a letter segment.
        if (segment_b.empty()) return digits ? 1 : -1;

        int order = digits ? compare_numbers(segment_a, segment_b) : sign(segment_a.compare(segment_b));
        if (order != 0) return order;
    }
}

bool version_constraint::known_operator(std::string_view op) noexcept {
    return op == "=" || op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

bool version_constraint::satisfies(std::string_view version, std::string_view op, std::string_view bound) noexcept {
    // Needed because the last return treats whatever is left as ">=".
    if (!known_operator(op)) return false;
    int order = compare(version, bound);
    if (op == "=" || op == "==") return order == 0;
    if (op == "!=") return order != 0;
    if (op == "<") return order < 0;
    if (op == "<=") return order <= 0;
    if (op == ">") return order > 0;
    return order >= 0;  // ">="
}

bool version_constraint::satisfies(std::string_view version, const dependency_descriptor& dependency) noexcept {
    std::string_view constraint = dependency.constraint;
    if (constraint.empty()) return true;
    // Later blanks stay in the bound, where compare skips them as separators.
    std::size_t blank = constraint.find(' ');
    if (blank == std::string_view::npos) return satisfies(version, constraint, std::string_view());
    return satisfies(version, constraint.substr(0, blank), constraint.substr(blank + 1));
}

bool version_constraint::one_bound(std::string_view constraint) noexcept {
    const std::size_t blank = constraint.find(' ');
    return blank == std::string_view::npos || constraint.substr(blank + 1).find_first_of("<=>!,") == std::string_view::npos;
}

}  // namespace ze::pm
