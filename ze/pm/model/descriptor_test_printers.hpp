#pragma once
// Test-only: GoogleTest prints descriptors as their JSON documents, so a failed
// comparison shows which field differs instead of raw bytes.
#include <ostream>

#include "ze/pm/model/descriptor_json.hpp"

namespace ze::pm {

inline void PrintTo(const project_descriptor& value, std::ostream* out) { *out << to_json(value).dump(2); }
inline void PrintTo(const target_descriptor& value, std::ostream* out) { *out << to_json(value).dump(2); }
inline void PrintTo(const toolchain_descriptor& value, std::ostream* out) { *out << to_json(value).dump(2); }
inline void PrintTo(const dependency_descriptor& value, std::ostream* out) {
    *out << to_json(value).dump(-1) << " (scope '" << value.scope << "', name '" << value.name << "')";
}

}  // namespace ze::pm
