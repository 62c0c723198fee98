#include "ze/pm/application_view.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tests/support/redirected_stdout.hpp"
#include "tests/support/scoped_environment.hpp"

namespace {

// `pelk` without a command and without a terminal to talk to shows its usage on standard
// error: with standard output at a terminal and standard error in a file, the file gets
// it without colour codes.
TEST(application_view, usage_on_standard_error_is_coloured_only_on_a_terminal) {
    ze::test::scoped_environment no_color("NO_COLOR", nullptr);
    ze::test::scoped_environment force_color("FORCE_COLOR", nullptr);
    ze::test::scoped_environment term("TERM", "xterm");
    const ze::pm::application_view view(std::vector<std::string>{});
    bool opened = false;
    std::string usage;
    {
        ze::test::redirected_stdout out(80);
        ze::test::redirected_stdout err(ze::test::redirected_stdout::not_a_terminal, STDERR_FILENO);
        opened = out.ok() && err.ok();
        view.print_usage(std::cerr);
        std::cerr.flush();
        usage = err.written();
    }
    if (!opened) GTEST_SKIP() << "no pseudo-terminal";
    EXPECT_NE(usage.find("Usage:"), std::string::npos) << usage;
    EXPECT_EQ(usage.find('\x1b'), std::string::npos) << usage;
}

}  // namespace
