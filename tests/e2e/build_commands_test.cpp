// Building, testing and running real projects with the installed pelk.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/e2e/e2e.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/terminal_controls.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// Takes one generated project through a first build, a repeated one and a forced one. The order
// matters: the second build can be silent only because the first left its results in the same
// directory.
TEST(build_commands, a_generated_project_builds_runs_and_rebuilds_nothing) {
    temp_dir work;
    fs::path app = work.path() / "hello";
    fs::create_directories(app);
    // The directory's name, hello, comes back as the program's name, its output directory and its
    // greeting, so renaming it means changing the expectations below.
    ASSERT_EQ(run_pelk({"generate", "package-cpp"}, project_run(app)).status, 0);

    auto built = run_pelk({"build"}, project_run(app));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_NE(built.err.find("Compiling src/main.cpp\n"), std::string::npos) << built.err;
    EXPECT_NE(built.err.find("Linking hello\n"), std::string::npos) << built.err;
    auto ran = run({(app / ".pelk/build/hello/hello").string()});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "Hello from hello\n");
    EXPECT_TRUE(fs::exists(app / "compile_commands.json"));

    auto again = run_pelk({"build"}, project_run(app));
    EXPECT_EQ(again.status, 0) << again.err;
    // The status would be 0 after a full rebuild too; only the absence of both words shows that
    // nothing was done again.
    EXPECT_EQ(again.err.find("Compiling"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("Linking"), std::string::npos) << again.err;

    // Every line of the JSON journal is one JSON object.
    auto json = run_pelk({"--log-format", "json", "build", "--force"}, project_run(app));
    EXPECT_EQ(json.status, 0) << json.err;
    std::istringstream lines(json.err);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Each line is parsed alone by a Python process that reads it from standard input. Broken
        // JSON, an empty line or a schema other than 1 raises there and gives a status other than
        // 0.
        auto checked = run({"python3", "-c", "import json,sys; d=json.loads(sys.stdin.read()); assert d['schema']==1"},
                           [&] {
                               run_options o;
                               o.input = line;
                               return o;
                           }());
        EXPECT_EQ(checked.status, 0) << line << checked.err;
    }
    // The loop would also pass on an empty journal, having checked nothing, so at least three
    // lines are demanded.
    EXPECT_GT(count, 2);
}

TEST(build_commands, a_failing_compile_fails_the_build) {
    temp_dir work;
    ASSERT_EQ(run_pelk({"generate", "package-json"}, project_run(work.path())).status, 0);
    // The undeclared name is also the text searched for below: finding it shows that the
    // compiler's diagnostics reach the user, and not just a general failure.
    write_file(work.path() / "src/main.cpp", "int main() { return missing; }\n");
    auto built = run_pelk({"build"}, project_run(work.path()));
    EXPECT_EQ(built.status, 1);
    EXPECT_NE(built.err.find("error: "), std::string::npos) << built.err;
    EXPECT_NE(built.err.find("missing"), std::string::npos) << built.err;
}

// A compiler that ends without a word (killed by SIGKILL, as the out-of-memory killer
// does, or exiting with a status alone) is said to have done so after its command line.
TEST(build_commands, a_tool_that_writes_nothing_says_how_it_ended) {
    temp_dir work;
    // The project lies one level down so that the toolchains directory can be its sibling, outside
    // it, while the compiler script is inside.
    const fs::path project = work.path() / "project";
    fs::create_directories(project);
    ASSERT_EQ(run_pelk({"generate", "package-json"}, project_run(project)).status, 0);
    struct silent {
        const char* script;
        const char* said;
    };
    // Each expected text starts with the newline that ends the command line, which the position
    // check in the loop relies on. The status for a signal is 128 plus its number: 128 + 9 = 137.
    const silent compilers[] = {
        {"#!/bin/sh\nkill -KILL $$\n", "\nIt wrote nothing; signal 9 (SIGKILL) ended it (status 137).\n"},
        {"#!/bin/sh\nexit 3\n", "\nIt wrote nothing and exited with status 3.\n"},
    };
    // The toolchain is given the compiler's path before a script exists there. The loop then
    // writes each script to that same path, so one toolchain serves both cases.
    write_toolchain_compiled_by(work.path() / "toolchains", "silent", project / "silentcc");
    run_options options = project_run(project);
    options.set["pelk_BUILD_EXTRA_MODULES_PATH"] = (work.path() / "toolchains").string();
    for (const silent& c : compilers) {
        // Inside the project, where a confined compile sees it.
        write_file(project / "silentcc", c.script);
        // The script is started through its #! line and so needs execute permission. This call
        // replaces the whole mode, here with 0755.
        fs::permissions(project / "silentcc", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
        const run_result built = run_pelk({"build", "--toolchain", "silent", "--force"}, options);
        EXPECT_EQ(built.status, 1) << built.err;
        const std::size_t command = built.err.find("error: " + (project / "silentcc").string());
        ASSERT_NE(command, std::string::npos) << built.err;
        // Both searches must give the same position: the message has to begin at the first newline
        // after the compiler's path, which is directly after the command line.
        EXPECT_EQ(built.err.find(c.said), built.err.find('\n', command)) << built.err;
    }
}

// What a manifest throws while it is evaluated is its own text: shown in pelk's message,
// never sent to the terminal as commands or as lines of their own.
TEST(build_commands, a_manifest_that_throws_cannot_steer_the_terminal) {
    temp_dir work;
    // The exception leaves the initialiser of a global, so it strikes while the plug-in is loaded,
    // before a descriptor can be asked for. Its text is cut into adjacent literals because a hex
    // escape takes every hex digit that follows: \x07 joined to the B would become \x07B, another
    // character.
    write_file(work.path() / "package.cpp",
               "#include <ze/pm/project.hpp>\n#include <stdexcept>\n"
               "static ze::pm::project_descriptor hostile() {\n"
               "  throw std::runtime_error(\"A\\x1b]0;pwned\\x07\" \"B\\x1b[2J\\r\\nerror: fake\\x7f\\xc2\\x9b\" \"C\"\n"
               "                           \"\\xe2\\x80\\xae\" \"D\\xe2\\x80\\xa8\" \"E\\xe2\\x81\\xa7\" \"F\");\n"
               "}\n"
               "auto project = hostile();\n");
    auto built = run_pelk({"build"}, project_run(work.path()));
    EXPECT_EQ(built.status, 1);
    EXPECT_EQ(ze::test::terminal_controls(built.err), "") << built.err;
    EXPECT_NE(built.err.find("error loading descriptor plugin "), std::string::npos) << built.err;
    // Replacement goes by character, not by byte: \r\n gives two question marks, but the two bytes
    // \xc2\x9b give one, and so do the three bytes \xe2\x80\xae. Printable remains of a sequence,
    // such as ]0;pwned, stay as they are.
    EXPECT_NE(built.err.find(": A?]0;pwned?B?[2J??error: fake??C?D?E?F\n"), std::string::npos) << built.err;
    EXPECT_EQ(built.err.find("\nerror: fake"), std::string::npos) << built.err;
}

// Has pelk create each kind of library with tests and an example, then runs the tests with no edit
// in between, so what the create command writes must build and pass as it stands.
TEST(build_commands, created_libraries_with_tests_and_examples_build_and_pass) {
    temp_dir work;
    for (const char* type : {"static-library", "shared-library", "header-library"}) {
        // The second letter tells the types apart, as static and shared both start with s: 't'
        // gives lib_st, 'h' gives lib_sh, and the 'e' of header-library gives lib_hd. Distinct
        // names let the three projects share one directory.
        std::string name = std::string("lib_") + (type[1] == 't' ? "st" : type[1] == 'h' ? "sh" : "hd");
        auto created =
            run_pelk({"project", "create", name, "--type", type, "--tests", "--example"}, project_run(work.path()));
        ASSERT_EQ(created.status, 0) << type << created.err;
        auto tested = run_pelk({"test"}, project_run(work.path() / name));
        EXPECT_EQ(tested.status, 0) << type << "\n" << tested.err;
        EXPECT_NE(tested.err.find("1 of 1 tests projects passed"), std::string::npos) << type << tested.err;
    }
}

// Error output is compared whole, so nothing may be printed before or after the message. The two
// messages for zero differ by source: the environment's value is quoted as text, the option's is a
// bare number.
TEST(build_commands, jobs_and_directories_are_checked_before_building) {
    temp_dir work;
    ASSERT_EQ(run_pelk({"generate", "package-json"}, project_run(work.path())).status, 0);
    auto options = project_run(work.path());
    options.set["PELK_BUILD_JOBS"] = "0";
    auto zero = run_pelk({"build"}, options);
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.err, "Error: PELK_BUILD_JOBS takes a number of 1 or more, not '0'\n");
    auto explicit_zero = run_pelk({"build", "-j", "0"}, project_run(work.path()));
    EXPECT_EQ(explicit_zero.err, "Error: --jobs takes a number of 1 or more, not 0\n");
    auto nowhere = run_pelk({"build", "no-such-dir"}, project_run(work.path()));
    EXPECT_EQ(nowhere.err, "Error: Directory no-such-dir doesn't exist\n");
}

TEST(build_commands, run_passes_the_task_status_and_words_through) {
    temp_dir work;
    ASSERT_EQ(run_pelk({"generate", "package-json"}, project_run(work.path())).status, 0);
    // Tasks are declared in the manifest's "tasks" object.
    std::string manifest = read_file(work.path() / "package.json");
    // The last closing brace is that of the manifest's outermost object, so text put before it
    // becomes a top-level member. The text starts with a comma and therefore needs at least one
    // member ahead of it.
    auto last_brace = manifest.rfind('}');
    manifest.insert(last_brace,
                    ",\n  \"tasks\": {\"echo\": \"printf '%s|' \\\"$@\\\"; exit 7\", \"stop\": \"kill -TERM $$\"}\n");
    write_file(work.path() / "package.json", manifest);
    // The -- ends pelk's own options, so --help reaches the task as a word. printf repeats its
    // format for each argument, so the output --help|a b| shows two words, with the space kept
    // inside the second.
    auto echoed = run_pelk({"run", "echo", "--", "--help", "a b"}, project_run(work.path()));
    EXPECT_EQ(echoed.status, 7) << echoed.err;
    EXPECT_EQ(echoed.out, "--help|a b|");
    // The task's shell sends itself SIGTERM, which is signal 15, and the status becomes 128 + 15 =
    // 143.
    auto stopped = run_pelk({"run", "stop"}, project_run(work.path()));
    EXPECT_EQ(stopped.status, 143) << stopped.err;
}

// A task that starts a server in a session of its own ends, and the server with it: one
// warning says what pelk ended (the guide says how to keep one running).
TEST(build_commands, what_a_task_leaves_running_ends_with_it_and_is_said) {
    temp_dir work;
    // The server's streams are redirected so that it holds none of the task's output open. The
    // loop waits until /proc names the process sleep: before that program has been loaded it has
    // another name, and the warning expected below would not match.
    write_file(work.path() / "package.json",
               R"({"schema": 6, "target": {"name": "app", "sources": ["main.cpp"]},)"
               R"( "tasks": {"serve": "setsid sleep 300 < /dev/null > /dev/null 2>&1 & echo $! > server.pid; )"
               R"(until [ \"$(cat /proc/$!/comm)\" = sleep ]; do :; done; echo serving"}})" "\n");
    const run_result served = run_pelk({"run", "serve"}, project_run(work.path()));
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.out, "serving\n");
    EXPECT_EQ(served.err, "warning: serve of " + work.path().string() +
                              " left 1 process running, which pelk ended: sleep\n");
    // The task writes the number before it starts waiting, so the file is complete once the run
    // has returned. The conversion stops at the newline echo added.
    const pid_t server = std::stoi(read_file(work.path() / "server.pid"));
    EXPECT_TRUE(ze::test::process_ended(server)) << server;
    ::kill(server, SIGKILL);
}

}  // namespace

namespace {

// Follows one growing log through a series of commands. Each expected text includes everything
// logged earlier, so a step can't be moved or removed without changing the ones after it.
TEST(build_commands, hooks_run_once_around_each_stage) {
    temp_dir work;
    ASSERT_EQ(run_pelk({"generate", "package-json"}, project_run(work.path())).status, 0);
    std::string manifest = read_file(work.path() / "package.json");
    manifest.insert(manifest.rfind('}'),
                    ",\n  \"tasks\": {\"pre_build\": \"echo pre >> hooks.log\", \"post_build\": \"echo post >> hooks.log\", "
                    "\"pre_test\": \"echo pre_test >> hooks.log\"}\n");
    write_file(work.path() / "package.json", manifest);
    ASSERT_EQ(run_pelk({"build"}, project_run(work.path())).status, 0);
    EXPECT_EQ(read_file(work.path() / "hooks.log"), "pre\npost\n");
    ASSERT_EQ(run_pelk({"configure"}, project_run(work.path())).status, 0);
    // Configuring must leave the log as it was, since the build hooks belong to building alone.
    EXPECT_EQ(read_file(work.path() / "hooks.log"), "pre\npost\n");
    run_pelk({"test"}, project_run(work.path()));
    // Testing includes a build, which brings its own hooks: pre_test is logged first, then the pre
    // and post of that build.
    EXPECT_EQ(read_file(work.path() / "hooks.log"), "pre\npost\npre_test\npre\npost\n");
    auto options = project_run(work.path());
    // Hooks can be turned off by the variable or by the option. Each build must still succeed, and
    // after both the log must not have grown.
    options.set["PELK_NO_HOOKS"] = "1";
    ASSERT_EQ(run_pelk({"build"}, options).status, 0);
    ASSERT_EQ(run_pelk({"build", "--no-hooks"}, project_run(work.path())).status, 0);
    EXPECT_EQ(read_file(work.path() / "hooks.log"), "pre\npost\npre_test\npre\npost\n");
}

}  // namespace

namespace {

// A warm build started in a member directory answers every manifest from the caches:
// pelk starts no other program at all. Also when a member lists a source outside its
// project, whose check looks for the workspace's root.
// A C++ library with a tests project whose program reads the environment: the guide's
// ways of running one tests project and of giving a test its options.
TEST(build_commands, one_tests_project_runs_from_its_lister_and_takes_the_environment) {
    temp_dir work;
    const fs::path& root = work.path();
    write_file(root / "package.json", R"({"schema": 6, "target": {"name": "words", "type": "static-library", )"
                                      R"("sources": ["words.cpp"], "include_directories": ["."]}, "tests": ["tests"]})" "\n");
    write_file(root / "words.h", "#pragma once\nint words();\n");
    write_file(root / "words.cpp", "#include \"words.h\"\nint words() { return 3; }\n");
    // This project gives no include directory of its own, yet its source includes words.h: the
    // path has to come from the library it depends on.
    write_file(root / "tests/package.json", R"({"schema": 6, "target": {"name": "words-tests", "type": "executable", )"
                                            R"("sources": ["main.cpp"], "dependencies": ["words"]}})" "\n");
    // The program reports the variable and the argument count on one line, so the checks below can
    // tell which way an option arrived. Its status is 0 only if the linked library answers 3.
    write_file(root / "tests/main.cpp",
               "#include <cstdio>\n#include <cstdlib>\n#include <words.h>\n"
               "int main(int argc, char** argv) { const char* f = std::getenv(\"WORDS_FILTER\");\n"
               "  std::printf(\"filter=%s args=%d\\n\", f ? f : \"\", argc - 1); return words() == 3 ? 0 : 1; }\n");

    // Given the tests project itself: built, and told which project runs it.
    const run_result own = run_pelk({"test", "tests"}, project_run(root));
    // Naming the tests project directly is not an error: the status stays 0, and the warning says
    // which project to test, where the program is and which directory to run it in.
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_NE(own.err.find("warning: " + (root / "tests").string() + " is a tests project: `pelk test` runs the "
                           "tests projects of the project it is given, so run `pelk test " + root.string() +
                           "` to run it, or run its program " + (root / ".pelk/build/words-tests/words-tests").string() +
                           " in " + (root / "tests").string() + " to give it arguments"),
              std::string::npos)
        << own.err;
    // The plain warning that lone gets further down must not appear beside the more precise one.
    EXPECT_EQ(own.err.find("has no tests projects"), std::string::npos) << own.err;
    // A project with no tests of its own is still told so.
    write_file(root / "lone/package.json", R"({"schema": 6, "target": {"name": "lone", "type": "executable", )"
                                           R"("sources": ["main.cpp"]}})" "\n");
    write_file(root / "lone/main.cpp", "int main() {}\n");
    const run_result lone = run_pelk({"test"}, project_run(root / "lone"));
    EXPECT_NE(lone.err.find("warning: " + (root / "lone").string() + " has no tests projects"), std::string::npos)
        << lone.err;

    // The test's framework options through the environment of `pelk test`.
    run_options filtered = project_run(root);
    filtered.set["WORDS_FILTER"] = "Codec.*";
    const run_result tested = run_pelk({"test"}, filtered);
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_NE(tested.err.find("filter=Codec.* args=0"), std::string::npos) << tested.err;

    // Arguments: the built program run from its own directory.
    ASSERT_EQ(run_pelk({"build", "tests"}, project_run(root)).status, 0);
    run_options there;
    there.directory = root / "tests";
    // These options set no WORDS_FILTER, so the filter prints as empty, and the single argument
    // makes argc - 1 equal 1. The counts are the reverse of the run through pelk test, where the
    // filter was set and args was 0.
    const run_result ran = run({(root / ".pelk/build/words-tests/words-tests").string(), "--gtest_filter=Codec.*"}, there);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "filter= args=1\n");
}

// C sources in a project of their own with the C toolchain it brings, as the guide shows,
// linked against a C++ library of the workspace; with the C++ toolchain they fail.
TEST(build_commands, c_sources_build_with_a_c_toolchain_the_project_brings) {
    temp_dir work;
    const fs::path& root = work.path();
    write_file(root / "package.json", R"({"schema": 6, "target": {"name": "leveldb", "type": "static-library", )"
                                      R"("sources": ["db.cpp"], "include_directories": ["include"]}, "members": ["c-test"]})" "\n");
    // Because db.cpp includes this header, its definition gets C linkage and an unmangled name,
    // which is what the C object asks for when linking. A C compiler skips the extern line, which
    // it could not parse.
    write_file(root / "include/c.h", "#pragma once\n#ifdef __cplusplus\nextern \"C\"\n#endif\nint leveldb_size(const char*);\n");
    write_file(root / "db.cpp", "#include <string>\n#include \"c.h\"\n"
                                "int leveldb_size(const char* s) { return static_cast<int>(std::string(s).size()); }\n");
    // Compiling is done by gcc but linking by g++, because the library uses std::string and so
    // needs the C++ runtime, which gcc doesn't link by default.
    const std::string toolchain =
        R"("toolchains": [{"schema": 6, "name": "gcc", "language": "c", )"
        R"("compiler_executable": "/usr/bin/gcc", "linker_executable": "/usr/bin/g++", )"
        R"("archiver_executable": "/usr/bin/ar", "archiver_options": ["rcs"], )"
        R"("linker_options": ["-fPIC", "-shared"], "object_build_options": ["-fPIC"]}])";
    // The text stops inside the target object so that two manifests can finish it. The first adds
    // only the closing braces; the second adds language and toolchain to the target, then the
    // toolchains array to the project.
    const std::string target = R"({"schema": 6, "target": {"name": "c-test", "type": "executable", "sources": ["c_test.c"], )"
                               R"("dependencies": ["leveldb"])";
    // Assigning malloc's void* to a char* without a cast is valid C but an error in C++, so this
    // line shows which language the file was compiled as. The string built is "ab", whose size of
    // 2 gives status 0.
    write_file(root / "c-test/c_test.c", "#include <stdlib.h>\n#include <c.h>\n"
                                         "int main(void) { char* s = malloc(4); s[0] = 'a'; s[1] = 'b'; s[2] = 0;\n"
                                         "  int n = leveldb_size(s); free(s); return n == 2 ? 0 : 1; }\n");

    write_file(root / "c-test/package.json", target + "}}\n");
    const run_result as_cpp = run_pelk({"build"}, project_run(root));
    EXPECT_NE(as_cpp.status, 0);
    // The message is checked as well as the status, so a failure for some unrelated reason doesn't
    // count.
    EXPECT_NE(as_cpp.err.find("invalid conversion from"), std::string::npos) << as_cpp.err;

    write_file(root / "c-test/package.json", target + R"(, "language": "c", "toolchain": "gcc"}, )" + toolchain + "}\n");
    const run_result built = run_pelk({"build"}, project_run(root));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_NE(built.err.find("Building c-test (executable) with gcc"), std::string::npos) << built.err;
    // The member's program is found under the workspace root's build directory, not under the
    // member's own.
    EXPECT_EQ(run({(root / ".pelk/build/c-test/c-test").string()}).status, 0);
}

// Builds each workspace once from its root to fill the caches, then builds again from a member
// under strace and counts the programs started in the log.
TEST(build_commands, a_warm_build_in_a_member_starts_no_process) {
    PELK_REQUIRE_PEER(std::system("command -v strace >/dev/null 2>&1") == 0, "strace");
    temp_dir example;
    // Works on a copy, so the build results and the trace file stay out of the source tree.
    fs::copy(fs::path(PELK_SOURCE_DIR) / "examples" / "workspace", example.path(), fs::copy_options::recursive);
    temp_dir shared;
    write_file(shared.path() / "package.cpp",
               "#include <ze/pm/project.hpp>\nauto project = ze::pm::project().members_append({\"app\"}).create();\n");
    // These manifests are C++ and have to be compiled when no cache answers, so a cache miss would
    // show up in the trace as a started compiler.
    write_file(shared.path() / "app/package.cpp",
               "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\nauto package = ze::pm::target()"
               ".name_set(\"app\").version_set(\"1.0.0\").type_set(\"executable\")"
               ".sources_append({\"main.cpp\", \"../shared/x.cpp\"}).create();\n"
               "auto project = ze::pm::project().target_set(package).create();\n");
    write_file(shared.path() / "app/main.cpp", "int x();\nint main() { return x(); }\n");
    write_file(shared.path() / "shared/x.cpp", "int x() { return 0; }\n");
    fs::create_directories(shared.path() / ".git");
    const struct {
        fs::path root;
        fs::path member;
    } workspaces[] = {{example.path(), example.path() / "hello"}, {shared.path(), shared.path() / "app"}};
    for (const auto& w : workspaces) {
        SCOPED_TRACE(w.member.string());
        ASSERT_EQ(run_pelk({"build"}, project_run(w.root)).status, 0);
        auto options = project_run(w.member);
        options.set["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker can't run under ptrace
        // With -f strace follows child processes too, so a program started by a child is also
        // counted. The log goes to a file, apart from pelk's own error output.
        auto traced = run({"strace", "-f", "-e", "trace=execve", "-o", (w.root / "trace").string(),
                           (prefix() / "bin" / "pelk").string(), "build"},
                          options);
        ASSERT_EQ(traced.status, 0) << traced.err;
        std::string trace = read_file(w.root / "trace");
        std::size_t count = 0;
        for (std::size_t at = trace.find("execve("); at != std::string::npos; at = trace.find("execve(", at + 1)) ++count;
        // The one call is strace starting pelk itself; a second would be a program started by the
        // build. A call that strace splits in two ends with "execve resumed", without the bracket,
        // and so isn't counted twice.
        EXPECT_EQ(count, 1u) << trace;
    }
}

}  // namespace

namespace {

TEST(build_commands, log_format_and_verbosity_from_the_environment) {
    temp_dir work;
    ASSERT_EQ(run_pelk({"generate", "package-json"}, project_run(work.path())).status, 0);
    auto json = project_run(work.path());
    json.set["PELK_LOG_FORMAT"] = "json";
    auto built = run_pelk({"build"}, json);
    EXPECT_EQ(built.status, 0) << built.err;
    // Searching backwards from position 0 can match only at the very start, so this fails if any
    // plain text comes before the first JSON object.
    EXPECT_EQ(built.err.rfind("{\"schema\":1,\"time\":\"", 0), 0u) << built.err;

    auto empty = project_run(work.path());
    // A variable that is set but empty must act as if it were not set: plain text and no debug
    // lines. The forced build makes sure there is work to report, so the checks don't merely look
    // through silence.
    empty.set["PELK_LOG_FORMAT"] = "";
    empty.set["PELK_VERBOSE"] = "";
    auto plain = run_pelk({"build", "--force"}, empty);
    EXPECT_EQ(plain.err.find('{'), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find("debug: "), std::string::npos) << plain.err;

    auto verbose = project_run(work.path());
    verbose.set["PELK_VERBOSE"] = "1";
    // Not forced, so the debug lines must appear even when earlier builds have left nothing to
    // compile.
    auto detailed = run_pelk({"build"}, verbose);
    EXPECT_NE(detailed.err.find("debug: "), std::string::npos) << detailed.err;
}

}  // namespace
