#include "ze/pm/journal/outside_text.hpp"

#include <algorithm>
#include <array>

#include "console/repl/text.hpp"
#include "core/log/journal_entry.hpp"
#include "core/text/printable.hpp"
#include "core/text/utf8.hpp"
#include "ze/pm/journal/console_journal_serializer.hpp"

namespace ze::pm {

namespace {

// Where the first character that takes a column begins.
std::size_t drawn_start(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        const core::text::utf8_sequence sequence = core::text::utf8_at(line.substr(at));
        if (sequence.what != core::text::utf8_sequence::kind::character) break;
        const char32_t code_point = core::text::code_point_of(line.substr(at, sequence.length));
        if (code_point < 0x80 || console::repl::text::codepoint_width(code_point) != 0) break;
        at += sequence.length;
    }
    return at;
}

}  // namespace

bool reads_as_own_line(std::string_view line) {
    using ze::core::log::journal_level;
    const std::array<std::string_view, 4> starts = {
        console_journal_serializer::prefix(journal_level::error), console_journal_serializer::prefix(journal_level::warn),
        console_journal_serializer::prefix(journal_level::debug), "Error: "};
    const std::string_view drawn = line.substr(drawn_start(line));
    return std::any_of(starts.begin(), starts.end(), [drawn](std::string_view start) { return drawn.starts_with(start); });
}

std::string indented_if_own(std::string line) {
    if (reads_as_own_line(line)) line.insert(0, "  ");
    return line;
}

std::string outside_line(std::string_view text) { return "  " + core::text::printable(text); }

}  // namespace ze::pm
