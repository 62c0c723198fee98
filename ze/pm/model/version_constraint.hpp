#pragma once
// Ordering of free-form version texts ("1.2.10", "2.0~rc1", "1.0-3") and the checks of
// a version against an operator and a bound. Pure functions, no state.
#include <string_view>

#include "ze/pm/dependency_descriptor.hpp"

namespace ze::pm {

struct version_constraint {
    // -1, 0 or 1 as a orders before, equal to or after b. Versions compare segment by
    // segment: digit runs as numbers of any length, letter runs byte by byte, a letter
    // run before a digit run, "~" before everything (the end included); any other
    // character only separates.
    static int compare(std::string_view a, std::string_view b) noexcept;

    // One of "=", "==", "!=", "<", "<=", ">", ">=".
    static bool known_operator(std::string_view op) noexcept;

    // Whether version stands in the operator's relation to bound; never for an operator
    // that is not known.
    static bool satisfies(std::string_view version, std::string_view op, std::string_view bound) noexcept;

    // Against the dependency's constraint ("<operator> <bound>"); an empty one accepts all.
    static bool satisfies(std::string_view version, const dependency_descriptor& dependency) noexcept;

    // Whether a constraint holds one bound: one with an operator character or a comma is a
    // second constraint written into the first (">= 1.0, < 1.5"), which would otherwise be
    // compared as one odd version (1.0.1.5).
    static bool one_bound(std::string_view constraint) noexcept;
};

}  // namespace ze::pm
