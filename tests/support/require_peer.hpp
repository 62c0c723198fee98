#pragma once
// What a test needs from the machine: a peer program (or another file a package
// installs), root, a kernel facility. Where it is missing the test is skipped, so the
// suite still runs on a developer's machine without every peer. Under CI (the CI
// variable set), test.sh has installed every peer and runs as root: a missing one means
// a broken install step, and the test fails naming what is missing instead of hiding it
// in a skip.
//
//     PELK_REQUIRE_PEER(ze::test::have_program("bsdtar"), "libarchive-tools");
//     PELK_REQUIRE(::geteuid() == 0, "root");
//
// Skips by design (a test that runs only in its own network namespace, under
// ThreadSanitizer, or as another test's child) stay plain GTEST_SKIP()s that say so.
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ze::test {

// Whether the suite runs under CI: the CI variable is set, and not to "false" or "0".
inline bool under_ci() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    const std::string_view value = ci;
    return !value.empty() && value != "false" && value != "0";
}

}  // namespace ze::test

// Skips the test unless AVAILABLE holds, saying it needs WHAT (a string); under CI, fails
// instead. Returns from the calling function like GTEST_SKIP() and FAIL(): a helper that
// uses it leaves its caller to check IsSkipped() or HasFatalFailure().
#define PELK_REQUIRE(available, what)                                                              \
    do {                                                                                           \
        if (!(available)) {                                                                        \
            if (::ze::test::under_ci()) FAIL() << "needs " << (what) << " (CI is set: not skipped)"; \
            GTEST_SKIP() << "needs " << (what);                                                    \
        }                                                                                          \
    } while (false)

// The same for a peer that the Debian PACKAGES install (the names in test.sh's list).
#define PELK_REQUIRE_PEER(available, packages) PELK_REQUIRE(available, std::string(packages) + " installed")
