#pragma once

namespace ze::pm {

// The result of a stage or of a command's work: 0 for success.
using status = int;

}  // namespace ze::pm
