#pragma once
#include <cstdint>
#include <string>

namespace ze::pm::index {

// A sign-in started on a hosted index and not yet confirmed. It lives only in memory.
struct index_sign_in {
    std::string request;  // names the sign-in when polling
    std::string code;     // shown to the user to compare; may be empty
    std::string url;      // where the user confirms
    std::int32_t expires = 0;
    std::int32_t interval = 0;
    std::string verifier;  // the secret half: 64 hex digits, sent only when polling
};

}  // namespace ze::pm::index
