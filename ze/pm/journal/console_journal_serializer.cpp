#include "ze/pm/journal/console_journal_serializer.hpp"

#include <string>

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
    line += entry.message;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(mutex_);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

}  // namespace ze::pm
