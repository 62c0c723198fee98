#include "ze/pm/journal/console_journal_serializer.hpp"

#include <string>

#include "console/ansi/style_builder.hpp"
#include "core/text/printable.hpp"
#include "ze/pm/journal/outside_text.hpp"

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

void console_journal_serializer::write(const ze::core::log::journal_entry& entry, std::ostream& out) const {
    std::string line(prefix(entry.level));
    // The message's own line breaks stay; the values filled into it are shown, never obeyed.
    line += entry.values.empty() ? entry.message : core::text::printable(entry.message, entry.values);
    // A line without a prefix that begins with a value from outside (a name an index
    // chose) is indented when it would read as one of pelk's own.
    if (prefix(entry.level).empty() && !entry.values.empty() && entry.values.front().begin == 0)
        line = indented_if_own(std::move(line));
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
