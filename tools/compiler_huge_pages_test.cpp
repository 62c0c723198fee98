// Run with compiler_huge_pages preloaded: which mappings it advises onto huge pages, as
// the kernel lists them (VmFlags "hg" in /proc/self/smaps). Only private anonymous memory
// of 2 MB or more is what GCC collects; shared memory and files are left as asked for.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The VmFlags of the mapping that starts at `at`, or "(none)".
std::string flags_of(const void* at) {
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(at));
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.rfind(start, 0) == 0) inside = true;
        else if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return "(none)";
}

bool advised(const void* at) {
    std::istringstream words(flags_of(at));
    for (std::string word; words >> word;) {
        if (word == "hg") return true;
    }
    return false;
}

TEST(compiler_huge_pages, only_large_private_anonymous_mappings_are_advised) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    }
    constexpr std::size_t mb = std::size_t{1} << 20;
    const int file = ::memfd_create("compiler_huge_pages_test", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::ftruncate(file, 4 * mb), 0);
    struct mapping {
        const char* what;
        std::size_t size;
        int flags;
        int fd;
        bool advised;
    };
    const mapping cases[] = {
        {"private anonymous, 4 MB", 4 * mb, MAP_PRIVATE | MAP_ANONYMOUS, -1, true},
        {"private anonymous, 2 MB", 2 * mb, MAP_PRIVATE | MAP_ANONYMOUS, -1, true},
        {"private anonymous, 1 MB", 1 * mb, MAP_PRIVATE | MAP_ANONYMOUS, -1, false},
        {"shared anonymous, 4 MB", 4 * mb, MAP_SHARED | MAP_ANONYMOUS, -1, false},
        {"private file, 4 MB", 4 * mb, MAP_PRIVATE, file, false},
    };
    for (const mapping& each : cases) {
        SCOPED_TRACE(each.what);
        void* const at = ::mmap(nullptr, each.size, PROT_READ | PROT_WRITE, each.flags, each.fd, 0);
        ASSERT_NE(at, MAP_FAILED);
        EXPECT_EQ(advised(at), each.advised) << flags_of(at);
        ::munmap(at, each.size);
    }
    ::close(file);
}

}  // namespace
