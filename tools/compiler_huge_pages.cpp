// Preloaded into test.sh's sanitized build (LD_PRELOAD): advises the kernel to back every
// large private anonymous mapping with huge pages. GCC takes the memory it collects from
// mmap in 2 MB chunks, which a kernel whose transparent huge pages are "madvise" backs
// with 4 KB pages unless told: a sanitized compile then takes four times the page faults,
// dear on a virtual machine. The advice changes no byte of what the program computes.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

void* mapped(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept {
    // The system call itself, not the C library's mmap: nothing to look up, and no other
    // interposer in between.
    void* const at = reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
    if (at != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && (flags & MAP_TYPE) == MAP_PRIVATE && length >= huge_page) {
        ::madvise(at, length, MADV_HUGEPAGE);
    }
    return at;
}

}  // namespace

extern "C" {

void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept {
    return mapped(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept {
    return mapped(address, length, protection, flags, fd, offset);
}

}  // extern "C"
