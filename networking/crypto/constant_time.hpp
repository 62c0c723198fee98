#pragma once
// Comparing and wiping secrets without leaking them through timing or dead-store removal.
#include <cstddef>
#include <span>

#ifdef PELK_CONSTANT_TIME_CHECK
#include <valgrind/memcheck.h>
#endif

namespace ze::networking::crypto {

// Whether a and b hold the same bytes. Spans of different lengths are never equal; the
// loop runs over the whole common length with no early exit.
bool constant_time_equal(std::span<const std::byte> a, std::span<const std::byte> b) noexcept;

namespace detail {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void secure_zero(std::span<std::byte> bytes) noexcept;

// Marks a value computed from secrets as public where the code inspects it by design: the
// accept/reject outcome of a tag comparison, a rejected nonce, a finished result, the
// size of an RSA prime. Only the constant-time check build (under valgrind) does anything
// here.
template <class T>
T declassify(T value) noexcept {
#ifdef PELK_CONSTANT_TIME_CHECK
    VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
#endif
    return value;
}

}  // namespace detail

}  // namespace ze::networking::crypto
