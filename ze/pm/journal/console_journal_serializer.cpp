#include "ze/pm/journal/console_journal_serializer.hpp"

#include <string>

#include "core/text/printable.hpp"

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
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(mutex_);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

}  // namespace ze::pm
