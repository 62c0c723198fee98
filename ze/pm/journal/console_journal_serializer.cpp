#include "ze/pm/journal/console_journal_serializer.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "console/ansi/style_builder.hpp"
#include "core/text/printable.hpp"
#include "ze/pm/journal/outside_text.hpp"
#include "ze/pm/journal/terminal_rows.hpp"

namespace ze::pm {

std::string_view console_journal_serializer::prefix(ze::core::log::journal_level level) {
    using ze::core::log::journal_level;
    switch (level) {
        case journal_level::warn: return "warning: ";
        case journal_level::error: return "error: ";
        case journal_level::debug: return "debug: ";
        default: return {};
    }
}

namespace {

// The message for a terminal: the values filled into it, and every line after its first
// (what a tool wrote: pelk's own entries say what happened on their first line), marked
// as text from outside, whose rows the terminal's layout sets off. A tool's lines break
// at the width, as the terminal would break them; the other values between words.
std::string marked_at_terminal(const ze::core::log::journal_entry& entry) {
    const std::string& message = entry.message;
    const std::size_t first_end = std::min(message.find('\n'), message.size());
    std::string out;
    out.reserve(message.size() + 16);
    const auto own = [&](std::size_t from, std::size_t to) {
        if (from >= to) return;
        if (from < first_end) out.append(message, from, std::min(to, first_end) - from);
        if (to > first_end) {
            const std::size_t start = std::max(from, first_end);
            out += marked_outside(std::string_view(message).substr(start, to - start), outside_breaks::at_the_width);
        }
    };
    std::size_t at = 0;
    for (const core::text::text_span& span : entry.values) {
        if (span.begin < at || span.end < span.begin || span.end > message.size()) continue;
        own(at, span.begin);
        const std::string_view value = std::string_view(message).substr(span.begin, span.end - span.begin);
        if (span.lines) out += marked_outside(core::text::printable_lines(value), outside_breaks::at_the_width);
        else out += marked_outside(core::text::printable(value));
        at = span.end;
    }
    own(at, message.size());
    return out;
}

}  // namespace

void console_journal_serializer::write(const ze::core::log::journal_entry& entry, std::ostream& out) const {
    std::string line(prefix(entry.level));
    if (lays_out_rows(out)) {
        line += marked_at_terminal(entry);
        // The message's own last line feed stands after the mark, where it is seen below.
        if (line.size() >= 2 && line.back() == row_layout::outside_ends && line[line.size() - 2] == '\n')
            std::swap(line.back(), line[line.size() - 2]);
    } else {
        // The message's own line breaks stay; the values filled into it are shown, never obeyed.
        line += entry.values.empty() ? entry.message : core::text::printable(entry.message, entry.values);
        // A line without a prefix that begins with a value from outside (a name an index
        // chose) is indented when it would read as one of pelk's own.
        if (prefix(entry.level).empty() && !entry.values.empty() && entry.values.front().begin == 0)
            line = indented_if_own(std::move(line));
    }
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    if (entry.level == ze::core::log::journal_level::error) {
        // In red where colour is on, as every other error of pelk's: its first line, the
        // one pelk wrote; the lines of a tool's output after it stay as the tool wrote them.
        const int descriptor = console::ansi::detail::descriptor_of(out);
        if (descriptor >= 0 && console::ansi::detail::styling_enabled(descriptor)) {
            const std::size_t end = line.find('\n');
            line.replace(0, end, console::ansi::detail::apply_color(console::ansi::color::red, line.substr(0, end), descriptor));
        }
    }
    std::lock_guard lock(mutex_);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

}  // namespace ze::pm
