// `pelk test`: what a test leaves running ends with it, and neither the tests nor the
// hooks around them see pelk's own secrets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/live_processes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// A project whose tests project builds the source given as its executable.
void write_tested_project(const fs::path& root, const std::string& test_source, const std::string& tasks = "{}") {
    write_file(root / "src/library.cpp", "int library_value() { return 1; }\n");
    write_file(root / "package.json",
               R"({"schema": 6, "target": {"name": "tested", "type": "static-library", "version": "1.0.0",)"
               R"( "sources": ["src/*.cpp"]}, "tests": ["tests"], "tasks": )" + tasks + "}\n");
    write_file(root / "tests/src/main.cpp", test_source);
    write_file(root / "tests/package.json",
               R"({"schema": 6, "target": {"name": "tested-tests", "type": "executable", "version": "1.0.0",)"
               R"( "sources": ["src/*.cpp"]}})" "\n");
}

// A daemon as one is made: a double fork, a session of its own, its standard streams
// closed; the test itself passes at once.
TEST(test_command, a_daemon_that_a_test_leaves_ends_when_the_test_ends) {
    temp_dir work;
    write_tested_project(work.path(),
                         "#include <unistd.h>\n"
                         "#include <sys/wait.h>\n"
                         "int main() {\n"
                         "    const pid_t first = fork();\n"
                         "    if (first == 0) {\n"
                         "        setsid();\n"
                         "        if (fork() != 0) _exit(0);\n"
                         "        close(0); close(1); close(2);\n"
                         "        for (;;) pause();\n"
                         "    }\n"
                         "    waitpid(first, nullptr, 0);\n"
                         "    return 0;\n"
                         "}\n");
    const std::string mark = "PELK_E2E_DAEMON_" + std::to_string(::getpid());
    run_options options = project_run(work.path());
    options.set[mark] = "1";
    for (int round = 0; round < 3; ++round) {
        const run_result tested = run_pelk({"test"}, options);
        ASSERT_EQ(tested.status, 0) << tested.err;
        EXPECT_NE(tested.err.find("1 of 1 tests projects passed"), std::string::npos) << tested.err;
        // Looked at as soon as pelk is back: nothing is left to end later.
        ASSERT_EQ(ze::test::processes_carrying(mark + "=1"), std::vector<std::string>{}) << "round " << round;
    }
}

// The index token pelk reads reaches neither a test nor a hook, whatever else of the
// environment they get.
TEST(test_command, tests_and_hooks_never_see_the_index_token) {
    temp_dir work;
    write_tested_project(work.path(),
                         "#include <cstdio>\n"
                         "#include <cstdlib>\n"
                         "int main() {\n"
                         "    const char* token = std::getenv(\"PELK_TOKEN\");\n"
                         "    const char* other = std::getenv(\"PELK_E2E_OTHER\");\n"
                         "    std::FILE* seen = std::fopen(\"test.seen\", \"w\");\n"
                         "    std::fprintf(seen, \"%s %s\\n\", token ? token : \"none\", other ? other : \"none\");\n"
                         "    return std::fclose(seen);\n"
                         "}\n",
                         R"({"pre_test": "echo ${PELK_TOKEN-none} $PELK_E2E_OTHER > hook.seen"})");
    run_options options = project_run(work.path());
    options.set["PELK_TOKEN"] = "pelk-e2e-secret-token";
    options.set["PELK_E2E_OTHER"] = "kept";
    const run_result tested = run_pelk({"test"}, options);
    ASSERT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(read_file(work.path() / "hook.seen"), "none kept\n");
    EXPECT_EQ(read_file(work.path() / "tests/test.seen"), "none kept\n");
}

}  // namespace
