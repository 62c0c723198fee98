#pragma once
// What a target builds against: a package of the index (plain or scoped name, optional
// version constraint) or a git repository at an optional revision. Header-only, since
// manifest plug-ins compile it as well.
#include <string>
#include <string_view>
#include <utility>

namespace ze::pm {

struct dependency_descriptor {
    std::string name;        // without any "@scope/" prefix
    std::string scope;       // without "@" and "/"; empty when unscoped
    std::string constraint;  // "<operator> <version>", or empty for any version
    std::string repository;  // git address; empty for an index package or workspace member
    std::string revision;    // branch, tag or commit as written; may be empty

    dependency_descriptor() = default;

    // A specification text such as "fmt >= 10.2" or "@acme/json".
    explicit dependency_descriptor(const std::string& specification) {
        std::string_view text = specification;
        std::size_t op = text.find_first_of(operator_characters);
        if (op == std::string_view::npos) {
            name_set(trim(text));
            return;
        }
        name_set(trim(text.substr(0, op)));
        constraint = normalize(text.substr(op));
    }

    // A repository dependency (or any dependency) given part by part.
    dependency_descriptor(std::string_view name_text, std::string_view constraint_text,
                          std::string_view repository_text, std::string_view revision_text)
        : constraint(normalize(constraint_text)), repository(repository_text), revision(revision_text) {
        name_set(trim(name_text));
    }

    // Sets name and scope from a possibly scoped name, as given (not trimmed).
    void name_set(std::string text) {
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

    // The name as the index knows it: "@scope/name" or "name". An unscoped name that would
    // read back otherwise alone keeps its empty scope, "@/", in front: one that reads as
    // scoped ("@a/b", from "@/@a/b") or loses its leading blanks to trimming (" x", from
    // "@/ x"). So every written name reads back as the same name.
    std::string indexed_name() const {
        const bool reads_back = name.empty() || (blanks.find(name.front()) == std::string_view::npos &&
                                                 !(name.starts_with('@') && name.find('/') != std::string::npos));
        if (scope.empty() && reads_back) return name;
        std::string out = "@";
        out += scope;
        out += '/';
        out += name;
        return out;
    }

    // The text that stands for the dependency for users, in JSON and in package.cpp.
    std::string specification() const {
        std::string out = indexed_name();
        if (!constraint.empty()) {
            out += ' ';
            out += constraint;
        }
        return out;
    }

    // "1.2" -> "= 1.2", ">=1.2" -> ">= 1.2"; a text of operators alone stays as it is.
    static std::string normalize(std::string_view text) {
        std::string trimmed = trim(text);
        if (trimmed.empty()) return trimmed;
        std::size_t run = trimmed.find_first_not_of(operator_characters);
        if (run == std::string::npos) return trimmed;
        std::string out = run == 0 ? std::string("=") : trimmed.substr(0, run);
        out += ' ';
        out += trim(std::string_view(trimmed).substr(run));
        return out;
    }

    // The text without space, tab, line feed or carriage return at either end.
    static std::string trim(std::string_view text) {
        std::size_t first = text.find_first_not_of(blanks);
        if (first == std::string_view::npos) return {};
        std::size_t last = text.find_last_not_of(blanks);
        return std::string(text.substr(first, last - first + 1));
    }

    bool operator==(const dependency_descriptor&) const = default;

private:
    static constexpr std::string_view operator_characters = "<=>!";
    static constexpr std::string_view blanks = " \t\n\r";
};

}  // namespace ze::pm
