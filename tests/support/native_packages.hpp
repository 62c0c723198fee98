#pragma once
// What the tests of the native package formats share: one staged tree and the output of
// the peer tools that judge the packages.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::test {

// A tree staged for the prefix /usr/local: a program, a data file of 3,000 bytes and a
// relative link to it.
inline void stage_demo(const std::filesystem::path& tree) {
    write_file(tree / "usr/local/bin/demo", "#!/bin/sh\necho demo\n", std::filesystem::perms(0755));
    write_file(tree / "usr/local/share/demo/data.txt", std::string(3000, 'd'));
    std::filesystem::create_symlink("../share/demo/data.txt", tree / "usr/local/bin/data-link");
}

// What the command printed (both outputs); a failing command fails the test.
inline std::string checked_output(const std::string& command) {
    const auto result = run_shell(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
}

}  // namespace ze::test
