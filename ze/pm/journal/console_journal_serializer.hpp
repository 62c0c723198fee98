#pragma once
// The journal's "plain" log format: one line per entry, prefixed by its level.
#include <mutex>
#include <ostream>

#include "core/log/journal_serializer.hpp"

namespace ze::pm {

class console_journal_serializer : public ze::core::log::journal_serializer {
public:
    void write(const ze::core::log::journal_entry& entry, std::ostream& out) const override;

private:
    // Whole lines only: compilation workers log at the same time.
    mutable std::mutex mutex_;
};

}  // namespace ze::pm
