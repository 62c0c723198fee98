#pragma once
// The version of the descriptor records below. A compiled manifest plug-in reports the
// version its headers carried; the program refuses one that differs from its own, since
// the two exchange these records in memory.

namespace ze::pm {

inline constexpr int descriptor_schema_version = 6;

}  // namespace ze::pm
