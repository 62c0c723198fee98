#pragma once
// Text from a peer (a server's error, a publisher's description) made safe to print at a
// terminal: control characters can't move the cursor, retitle the window or hide output.
#include <string>
#include <string_view>

namespace ze::core::text {

// Each C0 control character but tab, DEL, and each C1 control (U+0080 to U+009F, as
// UTF-8) becomes "?"; everything else is kept byte for byte.
std::string printable(std::string_view text);

}  // namespace ze::core::text
