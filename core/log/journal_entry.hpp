#pragma once
// One record of the journal and its levels.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/text/text_span.hpp"

namespace ze::core::log {

enum class journal_level : int {
    info = 0,
    warn = 1,
    debug = 2,
    error = 3,
};

// "info", "warn", "debug", "error", or "unknown" for a number outside the four.
std::string_view journal_level_name(journal_level level) noexcept;

struct journal_entry {
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> time{};
    journal_level level = journal_level::info;
    std::uint32_t line = 0;
    const char* file = nullptr;      // static text from the source location; may be null
    const char* function = nullptr;  // static text from the source location; may be null
    std::string message;
    std::thread::id thread;
    // Left empty by the journal's own emitters; room for callers that build entries themselves.
    std::string context;
    std::vector<std::pair<std::string, std::string>> attributes;
    // Where the message holds the values filled into its pattern (names, paths, URLs, texts of
    // peers): text from outside, which a terminal must be shown and never obey.
    std::vector<text::text_span> values;
};

}  // namespace ze::core::log
