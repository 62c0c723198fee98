#pragma once
// The journal's "json" log format: one JSON object per line, with the stage, the
// project and what the message says about compiling, linking and failed tools.
#include <mutex>
#include <ostream>

#include "core/log/journal_serializer.hpp"
#include "core/serialization/ordered_json.hpp"

namespace ze::pm {

ze::core::serialization::ordered_json journal_entry_to_json(const ze::core::log::journal_entry& entry);

class json_journal_serializer : public ze::core::log::journal_serializer {
public:
    void write(const ze::core::log::journal_entry& entry, std::ostream& out) const override;

private:
    mutable std::mutex mutex_;
};

}  // namespace ze::pm
