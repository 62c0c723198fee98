#pragma once
// The journal's "plain" log format: one line per entry, prefixed by its level.
#include <mutex>
#include <ostream>
#include <string_view>

#include "core/log/journal_serializer.hpp"

namespace ze::pm {

class console_journal_serializer : public ze::core::log::journal_serializer {
public:
    void write(const ze::core::log::journal_entry& entry, std::ostream& out) const override;

    // What a line of the level starts with: "warning: ", "error: ", "debug: ", or nothing.
    static std::string_view prefix(ze::core::log::journal_level level);

private:
    // Whole lines only: compilation workers log at the same time.
    mutable std::mutex mutex_;
};

}  // namespace ze::pm
