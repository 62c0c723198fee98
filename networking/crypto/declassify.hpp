#pragma once
// The few points where a value computed from secrets becomes public by design: a rejected
// nonce, a finished result that the code then inspects. The constant-time check runs the
// operations under a memory checker with the secrets marked undefined and installs a hook
// here that marks such values defined again; everywhere else the hook is empty.
#include <cstddef>

namespace ze::networking::crypto::detail {

void declassify(const void* data, std::size_t size) noexcept;

template <class T>
void declassify(const T& value) noexcept {
    declassify(&value, sizeof value);
}

// Test seam: installs the hook (nullptr removes it) and returns the previous one.
using declassify_function = void (*)(const void* data, std::size_t size);
declassify_function replace_declassify(declassify_function hook) noexcept;

}  // namespace ze::networking::crypto::detail
