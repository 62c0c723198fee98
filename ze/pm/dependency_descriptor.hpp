#pragma once
// What a target builds against: a package of the index (plain or scoped name, optional
// version constraint) or a git repository at an optional revision. The members are
// compiled once, into pelk and into the sandbox program that loads a manifest's plug-in:
// their text handling cost every manifest's compile a share of its time.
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
    explicit dependency_descriptor(const std::string& specification);

    // A repository dependency (or any dependency) given part by part.
    dependency_descriptor(std::string_view name_text, std::string_view constraint_text,
                          std::string_view repository_text, std::string_view revision_text);

    // Sets name and scope from a possibly scoped name, as given (not trimmed).
    void name_set(std::string text);

    // The name as the index knows it: "@scope/name" or "name". An unscoped name that would
    // read back otherwise alone keeps its empty scope, "@/", in front: one that reads as
    // scoped ("@a/b", from "@/@a/b") or loses its leading blanks to trimming (" x", from
    // "@/ x"). So every written name reads back as the same name.
    std::string indexed_name() const;

    // The text that stands for the dependency for users, in JSON and in package.cpp.
    std::string specification() const;

    // "1.2" -> "= 1.2", ">=1.2" -> ">= 1.2"; a text of operators alone stays as it is.
    static std::string normalize(std::string_view text);

    // The text without space, tab, line feed or carriage return at either end.
    static std::string trim(std::string_view text);

    bool operator==(const dependency_descriptor&) const = default;
};

}  // namespace ze::pm
