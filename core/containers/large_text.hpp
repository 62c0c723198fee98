#pragma once
// Room for a large text that is about to be filled (a package file read, a body received).
#include <cstddef>
#include <string>

namespace ze::core::containers {

// Makes the text's capacity at least `size`. A large one is backed by huge pages where the
// kernel gives them on request: filling hundreds of megabytes then takes one page fault per
// 2 MiB instead of one per 4 KiB, and those faults are most of the cost on a virtual machine.
void reserve_large(std::string& text, std::size_t size);

}  // namespace ze::core::containers
