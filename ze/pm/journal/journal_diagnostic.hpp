#pragma once
// Compiler and linker diagnostics read back from a tool's output, for the JSON journal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/serialization/ordered_json.hpp"

namespace ze::pm {

struct journal_diagnostic {
    std::string file;                    // empty when the tool names no file
    std::uint32_t line = 1;              // 1 when the tool gives none
    std::optional<std::uint32_t> column;
    std::string severity;                // "fatal error", "error", "warning" or "note"; "error" for the linker
    std::string message;
    std::string tool;                    // "compiler" or "ld"; may be empty
};

// Lines of the form "file:line[:column]: severity: message"; other lines are context and skipped.
std::vector<journal_diagnostic> parse_gnu_diagnostics(std::string_view output, std::string_view tool);

// Undefined references and missing libraries, as the linker reports them.
std::vector<journal_diagnostic> parse_linker_diagnostics(std::string_view output);

ze::core::serialization::ordered_json to_json(const journal_diagnostic& diagnostic);

}  // namespace ze::pm
