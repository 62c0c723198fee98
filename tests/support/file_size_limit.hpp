#pragma once
// A full disk, for a test: the body runs in a child process whose files can't grow past
// a number of bytes (a write beyond fails with EFBIG, as one on a full disk fails).
#include <sys/resource.h>

#include <csignal>
#include <functional>

#include "tests/support/in_child.hpp"

namespace ze::test {

// The body's result as the child's exit status (0 to 255), or -1 when the child did not
// exit on its own.
inline int with_file_size_limit(rlim_t bytes, const std::function<int()>& body) {
    return in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return body();
    });
}

}  // namespace ze::test
