// The test stage on real projects built with g++: which tests projects run, in which
// order, what they see, and how their outcomes add up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ze/pm/session/build_workspace.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/project_manager.hpp"

namespace {

namespace fs = std::filesystem;
using ze::core::log::journal_level;
using ze::pm::build_options;
using ze::pm::project_manager;
using session = ze::pm::project_manager::session;

class test_stage : public ze::pm::testing::build_workspace {
protected:
    // A tests project at the directory whose executable has the given main body.
    void tests_project(const std::string& directory, const std::string& name, const std::string& body,
                       const std::string& type = "executable") {
        write(directory + "/package.json", R"({"schema": 6, "target": {"name": ")" + name + R"(", "type": ")" + type +
                                               R"(", "sources": ["main.cpp"]}})");
        write(directory + "/main.cpp", "#include <csignal>\n#include <cstdio>\n#include <cstdlib>\n"
                                       "#include <unistd.h>\nint main() {\n" + body + "\n}\n");
    }

    void workspace(const std::string& app_tests, const std::string& lib_tests = "[]") {
        write("package.json", R"({"schema": 6, "members": ["lib", "app"]})");
        write("lib/package.json", R"({"schema": 6, "target": {"name": "lib", "type": "header-library",
            "include_directories": ["include"]}, "tests": )" + lib_tests + "}");
        write("lib/include/lib.hpp", "#pragma once\n");
        write("app/package.json", R"({"schema": 6, "target": {"name": "app", "sources": ["main.cpp"]},
            "tests": )" + app_tests + "}");
        write("app/main.cpp", "int main() {}\n");
    }

    ze::pm::status test(const fs::path& directory) {
        session s(directory, build_options{});
        return s.staged("test", [&s] { return project_manager::session_test(s); });
    }

    // The entries about running tests projects, in order.
    std::vector<std::string> outcomes() {
        std::vector<std::string> result;
        for (const auto& [level, message] : entries) {
            const bool about_tests = message.starts_with("Running ") || message.ends_with(" passed") ||
                                     message.find(" failed with exit status ") != std::string::npos;
            if (about_tests) result.push_back(message);
        }
        return result;
    }
};

TEST_F(test_stage, each_tests_project_is_built_and_run_once_in_list_order) {
    workspace(R"(["tests/ok", "tests/three", "../lib/../app/tests/ok/", "tests/segv", "tests/broken"])",
              R"(["../app/tests/three"])");
    tests_project("app/tests/ok", "ok", R"(std::puts("all good"); return 0;)");
    tests_project("app/tests/three", "three", R"(std::fputs("three is wrong\n", stderr); return 3;)");
    tests_project("app/tests/segv", "segv", "std::raise(SIGSEGV); return 0;");
    tests_project("app/tests/broken", "broken", "this does not compile;");

    EXPECT_EQ(test(root), 1);
    // The root groups; lib's list is met first, then app's.
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"Running three", "three failed with exit status 3",
                                                    "Running ok", "ok passed", "Running segv",
                                                    "segv failed with exit status 139",
                                                    "1 of 4 tests projects passed"}));
    const auto infos = messages(journal_level::info);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "all good\n"), infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(), "three is wrong\n"), infos.end());
}

TEST_F(test_stage, a_test_sees_the_workspace_sysroot_and_runs_in_its_directory) {
    workspace(R"(["tests/env"])");
    tests_project("app/tests/env", "env", R"(char cwd[4096];
        std::printf("%s|%s|%s|%s", std::getenv("PELK_TEST_SYSROOT"), std::getenv("PATH"),
                    std::getenv("LD_LIBRARY_PATH"), getcwd(cwd, sizeof cwd));)");
    EXPECT_EQ(test(root / "app"), 0);
    const std::string sysroot = (root / ".pelk/sysroot").string();
    const auto infos = messages(journal_level::info);
    const auto line = std::find_if(infos.begin(), infos.end(), [&](const std::string& m) {
        return m.starts_with(sysroot + "|");
    });
    ASSERT_NE(line, infos.end());
    EXPECT_TRUE(line->starts_with(sysroot + "|" + sysroot + "/usr/bin:")) << *line;
    EXPECT_NE(line->find("|" + sysroot + "/usr/lib"), std::string::npos) << *line;
    EXPECT_TRUE(line->ends_with("|" + (root / "app/tests/env").string())) << *line;
    EXPECT_EQ(infos.back(), "1 of 1 tests projects passed");
}

TEST_F(test_stage, no_tests_projects_is_a_warning_and_success) {
    workspace("[]");
    EXPECT_EQ(test(root), 0);
    EXPECT_EQ(messages(journal_level::warn), std::vector<std::string>{root.string() + " has no tests projects"});
}

TEST_F(test_stage, a_tests_project_must_build_an_executable) {
    for (const std::string type : {"static-library", "shared-library"}) {
        SCOPED_TRACE(type);
        fs::remove_all(root / "app/tests");
        workspace(R"(["tests/lib"])");
        tests_project("app/tests/lib", "testlib", "return 0;", type);
        try {
            test(root);
            ADD_FAILURE() << "the stage ran";
        } catch (const ze::pm::runtime_exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The tests project in " + (root / "app/tests/lib").string() + " must build an executable");
        }
    }
}

}  // namespace
