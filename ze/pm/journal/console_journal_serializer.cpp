#include "ze/pm/journal/console_journal_serializer.hpp"

#include <string>

#include "core/text/printable.hpp"

namespace ze::pm {

void console_journal_serializer::write(const ze::core::log::journal_entry& entry, std::ostream& out) const {
    using ze::core::log::journal_level;
    std::string line;
    switch (entry.level) {
        case journal_level::warn: line = "warning: "; break;
        case journal_level::error: line = "error: "; break;
        case journal_level::debug: line = "debug: "; break;
        default: break;
    }
    // The message's own line breaks stay; the values filled into it are shown, never obeyed.
    line += entry.values.empty() ? entry.message : core::text::printable(entry.message, entry.values);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(mutex_);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

}  // namespace ze::pm
