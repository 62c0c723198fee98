// The test stage on real projects built with g++: which tests projects run, in which
// order, what they see, and how their outcomes add up.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/process/interruption.hpp"
#include "ze/pm/session/build_workspace.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/project_manager.hpp"

namespace {

namespace fs = std::filesystem;
using ze::core::log::journal_level;
using ze::pm::build_options;
using ze::pm::project_manager;
using session = ze::pm::project_manager::session;

// Writes small workspaces, runs the test stage on them and reduces the journal to the lines about
// tests projects. The cases compare those lines as a whole, so an extra, missing or reordered run
// fails them.
class test_stage : public ze::pm::testing::build_workspace {
protected:
    // A tests project at the directory whose executable has the given main body.
    void tests_project(const std::string& directory, const std::string& name, const std::string& body,
                       const std::string& type = "executable") {
        write(directory + "/package.json", R"({"schema": 6, "target": {"name": ")" + name + R"(", "type": ")" + type +
                                               R"(", "sources": ["main.cpp"]}})");
        // The body is pasted in as C++ text, so a case can pass something that does not compile. A
        // body without a return statement still exits with 0, as main does when it runs off its
        // end.
        write(directory + "/main.cpp", "#include <csignal>\n#include <cstdio>\n#include <cstdlib>\n"
                                       "#include <sys/wait.h>\n#include <unistd.h>\nint main() {\n" + body + "\n}\n");
    }

    // The arguments are JSON arrays as text, spliced in unchanged, with paths relative to the
    // member that lists them. The root has no target and lists lib before app, which fixes the
    // order in which their tests projects are met.
    void workspace(const std::string& app_tests, const std::string& lib_tests = "[]") {
        write("package.json", R"({"schema": 6, "members": ["lib", "app"]})");
        write("lib/package.json", R"({"schema": 6, "target": {"name": "lib", "type": "header-library",
            "include_directories": ["include"]}, "tests": )" + lib_tests + "}");
        write("lib/include/lib.hpp", "#pragma once\n");
        write("app/package.json", R"({"schema": 6, "target": {"name": "app", "sources": ["main.cpp"]},
            "tests": )" + app_tests + "}");
        write("app/main.cpp", "int main() {}\n");
    }

    // Runs the stage with default options and gives its status, 0 or 1. An exception from the
    // stage passes through to the caller, which the last case relies on.
    ze::pm::status test(const fs::path& directory) {
        session s(directory, build_options{});
        return s.staged("test", [&s] { return project_manager::session_test(s); });
    }

    // The entries about running tests projects, in order.
    std::vector<std::string> outcomes() {
        std::vector<std::string> result;
        for (const auto& [level, message] : entries) {
            // The closing count, such as "1 of 4 tests projects passed", also ends with " passed",
            // so it is kept as the last outcome. Build failures are not, as their messages have
            // none of these forms.
            const bool about_tests = message.starts_with("Running ") || message.ends_with(" passed") ||
                                     message.find(" failed with exit status ") != std::string::npos;
            if (about_tests) result.push_back(message);
        }
        return result;
    }
};

TEST_F(test_stage, each_tests_project_is_built_and_run_once_in_list_order) {
    // Six entries name four projects: "../lib/../app/tests/ok/" is app/tests/ok spelled
    // differently, and lib lists app's tests/three as well. Paths are normalised before they are
    // compared, so each of the two is run once.
    workspace(R"(["tests/ok", "tests/three", "../lib/../app/tests/ok/", "tests/segv", "tests/broken"])",
              R"(["../app/tests/three"])");
    tests_project("app/tests/ok", "ok", R"(std::puts("all good"); return 0;)");
    tests_project("app/tests/three", "three", R"(std::fputs("three is wrong\n", stderr); return 3;)");
    // The signal ends the program before its return. SIGSEGV is 11, and a death by signal is
    // reported as 128 plus its number, hence the status 139 below.
    tests_project("app/tests/segv", "segv", "std::raise(SIGSEGV); return 0;");
    tests_project("app/tests/broken", "broken", "this does not compile;");

    // The stage gives 1 for one failure or several. Here three, segv and broken fail, so 4 - 3 = 1
    // passes; broken is counted although it was never run and so has no "Running" line.
    EXPECT_EQ(test(root), 1);
    // The root groups; lib's list is met first, then app's.
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"Running three", "three failed with exit status 3",
                                                    "Running ok", "ok passed", "Running segv",
                                                    "segv failed with exit status 139",
                                                    "1 of 4 tests projects passed"}));
    // What a program writes to either stream is logged at info level, unchanged and with its
    // newline, even when the program fails. That is why the texts looked for end in "\n".
    const auto infos = messages(journal_level::info);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "all good\n"), infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(), "three is wrong\n"), infos.end());
}

// A tests project that fails to build stops nothing but what depends on it, and says
// so once: here the first tests project doesn't compile, and a test library that only
// the second uses doesn't either.
TEST_F(test_stage, a_tests_project_that_fails_to_build_stops_only_what_depends_on_it) {
    workspace(R"(["tests/broken", "tests/helped", "tests/ok"])");
    tests_project("app/tests/broken", "broken", "this does not compile;");
    // The helper is a member of the tests project itself and its only dependency. The main.cpp of
    // helped is valid and doesn't call the helper, so the dependency alone is what holds it back.
    write("app/tests/helped/package.json", R"({"schema": 6, "target": {"name": "helped", "type": "executable",
        "sources": ["main.cpp"], "dependencies": ["helper"]}, "members": ["helper"]})");
    write("app/tests/helped/main.cpp", "int main() {}\n");
    write("app/tests/helped/helper/package.json", R"({"schema": 6, "target": {"name": "helper",
        "type": "static-library", "sources": ["helper.cpp"]}})");
    write("app/tests/helped/helper/helper.cpp", "int helper() { return }\n");
    tests_project("app/tests/ok", "ok", "return 0;");

    EXPECT_EQ(test(root), 1);
    // Neither broken nor helped gets a "Running" line, yet both count as failures, so 3 - 2 = 1
    // passes.
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"Running ok", "ok passed", "1 of 3 tests projects passed"}));
    std::vector<std::string> failed;
    for (const std::string& message : messages(journal_level::error)) {
        if (message.starts_with("Failed to build ")) failed.push_back(message);
    }
    // Sorted because the order in which the two failures are reported is not part of the check.
    // The list must not contain helped: it was held back and has no failure of its own to report.
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"Failed to build broken", "Failed to build helper"}));
    // helped may have compiled beside its library, but is never linked.
    EXPECT_FALSE(fs::exists(root / ".pelk/build/helped/helped"));
}

// Tests projects compile beside the library they test, before it is archived: here the
// library's compile lets go only once both tests projects' compiles have begun.
TEST_F(test_stage, tests_projects_compile_beside_the_library_they_test) {
    write("package.json", R"({"schema": 6, "target": {"name": "lib", "type": "static-library",
        "sources": ["lib.cpp"], "include_directories": ["include"]}, "tests": ["tests/one", "tests/two"]})");
    write("include/lib.hpp", "#pragma once\nint lib();\n");
    write("lib.cpp", "#include \"lib.hpp\"\nint lib() { return 0; }\n");
    for (const std::string name : {"one", "two"}) {
        // The dependency puts the library's header within reach of the compile and its archive
        // into the link. Only the link has to wait for liblib.a. No type is given, and the target
        // is still built as an executable.
        write("tests/" + name + "/package.json", R"({"schema": 6, "target": {"name": ")" + name +
                                                     R"(", "sources": ["main.cpp"], "dependencies": ["lib"]}})");
        write("tests/" + name + "/main.cpp", "#include \"lib.hpp\"\nint main() { return lib(); }\n");
    }
    const std::string library = (root / ".pelk/build/lib/liblib.a").string();
    const std::string order = (root / "order.log").string();
    // Calls without -c go straight to g++. A tests project's compile logs whether liblib.a exists
    // yet, then leaves a started- mark. The compile of lib.cpp waits for both marks, for at most
    // 200 rounds of 0.1 s, about 20 s, and then goes on regardless. A build that held the tests
    // projects back until the archive existed would therefore end with "after" in the log instead
    // of hanging.
    write("bin/pausing-g++", "#!/bin/sh\n"
                             "case \"$*\" in *' -c '*) ;; *) exec /usr/bin/g++ \"$@\" ;; esac\n"
                             "for name in one two; do\n"
                             "  case \"$*\" in\n"
                             "  */build/$name/objects/*)\n"
                             "    test -e '" + library + "' && echo \"$name compiled after liblib.a\" >> '" + order + "'\n"
                             "    test -e '" + library + "' || echo \"$name compiled before liblib.a\" >> '" + order + "'\n"
                             "    touch '" + root.string() + "/started-'$name ;;\n"
                             "  esac\n"
                             "done\n"
                             "case \"$*\" in\n"
                             "*lib.cpp*)\n"
                             "  i=0; while { [ ! -e '" + root.string() + "/started-one' ] || [ ! -e '" + root.string() +
                             "/started-two' ]; } && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done ;;\n"
                             "esac\n"
                             "exec /usr/bin/g++ \"$@\"\n");
    fs::permissions(root / "bin/pausing-g++", fs::perms::owner_all);
    // A toolchain name of its own: the registry of toolchains lasts as long as the process.
    toolchain_write("pausing-g++", (root / "bin/pausing-g++").string());
    build_options options;
    options.toolchain = "pausing-g++";
    // The library's compile occupies one job while it waits, so the tests projects need others to
    // start in; three lets all the compiles be under way together.
    options.jobs = 3;
    session s(root, options);
    EXPECT_EQ(s.staged("test", [&s] { return project_manager::session_test(s); }), 0);
    std::vector<std::string> lines;
    std::istringstream log(read(root / "order.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // The two compiles may log in either order. Comparing the whole list also shows that each was
    // compiled once.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"one compiled before liblib.a", "two compiled before liblib.a"}));
    // The programs run in the order of the list, whichever of them was compiled first.
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"Running one", "one passed", "Running two", "two passed",
                                                    "2 of 2 tests projects passed"}));
}

TEST_F(test_stage, a_test_sees_the_workspace_sysroot_and_runs_in_its_directory) {
    workspace(R"(["tests/env"])");
    // Prints four fields separated by bars: the sysroot, PATH, LD_LIBRARY_PATH or nothing, and the
    // working directory. The checks below find the line by its first field and tell the others
    // apart by the bars around them.
    tests_project("app/tests/env", "env", R"(char cwd[4096];
        const char* libraries = std::getenv("LD_LIBRARY_PATH");
        std::printf("%s|%s|%s|%s", std::getenv("PELK_TEST_SYSROOT"), std::getenv("PATH"),
                    libraries != nullptr ? libraries : "", getcwd(cwd, sizeof cwd));)");
    // Opened on the member, not the root, yet the sysroot expected below is the one under the
    // root's .pelk.
    EXPECT_EQ(test(root / "app"), 0);
    const std::string sysroot = (root / ".pelk/sysroot").string();
    const auto infos = messages(journal_level::info);
    const auto line = std::find_if(infos.begin(), infos.end(), [&](const std::string& m) {
        return m.starts_with(sysroot + "|");
    });
    ASSERT_NE(line, infos.end());
    // The sysroot's programs come after the system's, and its libraries load only into
    // what was built against them.
    EXPECT_FALSE(line->starts_with(sysroot + "|" + sysroot)) << *line;
    // The colon in front and the bar behind pin the sysroot's directory to the end of PATH, after
    // at least one other entry.
    EXPECT_NE(line->find(":" + sysroot + "/usr/bin|"), std::string::npos) << *line;
    EXPECT_EQ(line->find(sysroot + "/usr/lib"), std::string::npos) << *line;
    EXPECT_TRUE(line->ends_with("|" + (root / "app/tests/env").string())) << *line;
    EXPECT_EQ(infos.back(), "1 of 1 tests projects passed");
}

// A test that leaves a daemon holding its output (as pelk test runs it, in an interruption
// scope): its result is reported when it ends, and the daemon ends with it, which one
// warning says.
TEST_F(test_stage, what_a_test_leaves_running_ends_with_it) {
    workspace(R"(["tests/daemon"])");
    const fs::path pid_file = root / "daemon.pid";
    // The first child starts a new session, forks the daemon and exits, which detaches the daemon
    // from the test. The daemon writes its pid to a .part file and renames it, so the name the
    // test polls for appears only with its full contents. The test returns 3 once that file
    // exists, while the daemon still has up to 60 s to sleep.
    tests_project("app/tests/daemon", "daemon", R"(std::puts("started one"); std::fflush(stdout);
        const pid_t first = fork();
        if (first == 0) {
            setsid();
            if (fork() == 0) {
                FILE* f = std::fopen(")" + pid_file.string() + R"(.part", "w");
                std::fprintf(f, "%d", getpid());
                std::fclose(f);
                std::rename(")" + pid_file.string() + R"(.part", ")" + pid_file.string() + R"(");
                sleep(60);
            }
            _exit(0);
        }
        waitpid(first, nullptr, 0);
        while (access(")" + pid_file.string() + R"(", F_OK) != 0) usleep(1000);
        return 3;)");
    const auto before = std::chrono::steady_clock::now();
    {
        const ze::core::process::interruption::scope scope;
        EXPECT_EQ(test(root / "app"), 1);
    }
    // The limit is well below the daemon's 60 s sleep, so a stage that waited for the daemon to
    // close the output it inherited would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"Running daemon", "daemon failed with exit status 3",
                                                    "0 of 1 tests projects passed"}));
    EXPECT_EQ(messages(journal_level::warn),
              std::vector<std::string>{"daemon left 1 process running, which pelk ended: daemon"});
    std::ifstream in(pid_file);
    pid_t daemon = 0;
    // Fatal because the pid goes to kill below: with 0, the value it starts from, kill would
    // signal the test's own process group.
    ASSERT_TRUE(in >> daemon);
    // Signal 0 delivers nothing and only asks whether the process can be signalled, so a result
    // other than 0 is the one expected for a daemon that has ended.
    EXPECT_NE(::kill(daemon, 0), 0) << "the daemon still runs";
    ::kill(daemon, SIGKILL);
}

// With nothing to run, the stage still builds the workspace and succeeds. The comparison takes in
// the whole list of warnings, so this must be the only one.
TEST_F(test_stage, no_tests_projects_is_a_warning_and_success) {
    workspace("[]");
    EXPECT_EQ(test(root), 0);
    EXPECT_EQ(messages(journal_level::warn), std::vector<std::string>{root.string() + " has no tests projects"});
}

TEST_F(test_stage, a_tests_project_must_build_an_executable) {
    for (const std::string type : {"static-library", "shared-library"}) {
        SCOPED_TRACE(type);
        // The two types share one directory, so the sources of the previous round are removed
        // before the project is written again with the other type.
        fs::remove_all(root / "app/tests");
        workspace(R"(["tests/lib"])");
        tests_project("app/tests/lib", "testlib", "return 0;", type);
        // The library builds without trouble; the refusal comes afterwards, when the project is
        // about to be run. It is an exception and not a failed test in the count, so the stage
        // gives no status.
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
