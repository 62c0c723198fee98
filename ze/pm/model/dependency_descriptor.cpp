// The record's members, compiled here rather than in every manifest: a manifest's
// plug-in finds them in the sandbox program that loads it.
#include "ze/pm/dependency_descriptor.hpp"

#include <utility>

namespace ze::pm {

namespace {

constexpr std::string_view operator_characters = "<=>!";
constexpr std::string_view blanks = " \t\n\r";

}  // namespace

// Splits at the first operator character: "fmt>=10" gives the name "fmt" and the constraint ">=
// 10". Without one, the whole trimmed text is the name.
dependency_descriptor::dependency_descriptor(const std::string& specification) {
    std::string_view text = specification;
    std::size_t op = text.find_first_of(operator_characters);
    if (op == std::string_view::npos) {
        name_set(trim(text));
        return;
    }
    name_set(trim(text.substr(0, op)));
    constraint = normalize(text.substr(op));
}

// Here the name is not searched for operators, and repository and revision are kept untrimmed.
dependency_descriptor::dependency_descriptor(std::string_view name_text, std::string_view constraint_text,
                                             std::string_view repository_text, std::string_view revision_text)
    : constraint(normalize(constraint_text)), repository(repository_text), revision(revision_text) {
    name_set(trim(name_text));
}

// Splits at the first slash: "@a/b/c" gives scope "a" and name "b/c". An '@' without a slash stays
// part of the name.
void dependency_descriptor::name_set(std::string text) {
    if (!text.empty() && text.front() == '@') {
        std::size_t slash = text.find('/');
        if (slash != std::string::npos) {
            scope = text.substr(1, slash - 1);
            name = text.substr(slash + 1);
            return;
        }
    }
    scope.clear();
    name = std::move(text);
}

// An unscoped name that parsing would alter gets an empty scope: "@a/b" is written "@/@a/b", which
// name_set splits back into no scope and "@a/b".
std::string dependency_descriptor::indexed_name() const {
    const bool reads_back = name.empty() || (blanks.find(name.front()) == std::string_view::npos &&
                                             !(name.starts_with('@') && name.find('/') != std::string::npos));
    if (scope.empty() && reads_back) return name;
    std::string out = "@";
    out += scope;
    out += '/';
    out += name;
    return out;
}

std::string dependency_descriptor::specification() const {
    std::string out = indexed_name();
    if (!constraint.empty()) {
        out += ' ';
        out += constraint;
    }
    return out;
}

// A bare version means equality: "10" becomes "= 10", and ">=10" becomes ">= 10". Normalizing the
// result again changes nothing. Text of operators alone is returned trimmed, without an added
// blank.
std::string dependency_descriptor::normalize(std::string_view text) {
    std::string trimmed = trim(text);
    if (trimmed.empty()) return trimmed;
    std::size_t run = trimmed.find_first_not_of(operator_characters);
    if (run == std::string::npos) return trimmed;
    std::string out = run == 0 ? std::string("=") : trimmed.substr(0, run);
    out += ' ';
    out += trim(std::string_view(trimmed).substr(run));
    return out;
}

// Text of blanks alone gives an empty string; the early return keeps npos out of the arithmetic
// below.
std::string dependency_descriptor::trim(std::string_view text) {
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace ze::pm
