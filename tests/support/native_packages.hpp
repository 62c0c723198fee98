#pragma once
// What the tests of the native package formats share: one staged tree and the output of
// the peer tools that judge the packages.
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/process/interruption.hpp"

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

// Runs `call` in a child process of its own, sends that child SIGTERM once `started`
// exists, and says whether the call ended as an interrupted one (not by dying or by
// finishing): what an interrupted package tool leaves is then the caller's to check.
inline bool interrupted_once(const std::filesystem::path& started, const std::function<void()>& call) {
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 1;
        {
            const core::process::interruption::scope scope;
            try {
                call();
            } catch (const core::process::interrupted&) {
                status = 0;
            } catch (...) {
            }
        }
        ::_exit(status);
    }
    if (child < 0) return false;
    for (int i = 0; i < 2000 && !std::filesystem::exists(started); ++i) ::usleep(10000);
    EXPECT_TRUE(std::filesystem::exists(started)) << started;
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The lintian errors of a .deb beyond what the design accepts: no compression,
// /usr/local, times of 0, no changelog or copyright, scripts as the project wrote them,
// a description of one line; and the tags in `also`.
inline std::vector<std::string> lintian_unexpected(const std::filesystem::path& package,
                                                   const std::set<std::string>& also = {}) {
    static const std::set<std::string> accepted{"dir-in-usr-local",
                                                "file-in-usr-local",
                                                "uses-no-compression-for-control-tarball",
                                                "uses-no-compression-for-data-tarball",
                                                "package-contains-ancient-file",
                                                "no-changelog",
                                                "no-copyright-file",
                                                "script-without-interpreter",
                                                "extended-description-is-empty"};
    std::vector<std::string> unexpected;
    std::istringstream report(run_shell("lintian --no-tag-display-limit '" + package.string() + "'").output);
    for (std::string line; std::getline(report, line);) {
        if (line.rfind("E: ", 0) != 0) continue;
        const std::size_t colon = line.find(": ", 3);
        const std::string tag = line.substr(colon + 2, line.find(' ', colon + 2) - colon - 2);
        if (!accepted.count(tag) && !also.count(tag)) unexpected.push_back(line);
    }
    return unexpected;
}

}  // namespace ze::test
