#pragma once
// The one way the package manager turns a whole document into a JSON value, so that
// every malformed document fails with the same message form.
#include <string_view>

#include "core/serialization/ordered_json.hpp"

namespace ze::pm {

// Exactly one JSON value with optional white space around it; anything else throws
// json_parse_exception "<reader's message> (at offset <byte offset>)".
core::serialization::ordered_json parse_json(std::string_view text);

}  // namespace ze::pm
