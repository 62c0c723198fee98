#pragma once
// The process's only source of secure random bytes.
#include <sys/types.h>

#include <cstddef>
#include <span>

namespace ze::networking::crypto {

// Fills all of out from the kernel, or ends the process through detail::entropy_panic:
// no caller ever sees a partly filled buffer.
void random_bytes(std::span<std::byte> out);

namespace detail {

// Writes "ze::networking::crypto: could not obtain secure entropy" and a newline to
// standard error and aborts.
[[noreturn]] void entropy_panic() noexcept;

// Test seam: the function random_bytes calls in place of getrandom(2) (nullptr restores
// the system call). Returns the previous one.
using getrandom_function = ssize_t (*)(void* buffer, std::size_t length, unsigned flags);
getrandom_function replace_getrandom(getrandom_function replacement) noexcept;

}  // namespace detail

}  // namespace ze::networking::crypto
