/*
 * Runs project_manager::run against manifests written into a temporary workspace and checks what a
 * caller can observe: the returned status, standard output, the journal messages and the files the
 * tasks write. Tasks are real shell commands, so those that need inspecting redirect their output
 * to a file under the workspace root, which the test then reads back. Journal entries accumulate
 * within a test, so a loop that counts messages clears them before each row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ze/pm/session/test_workspace.hpp"
#include "ze/pm/project_manager.hpp"

namespace {

namespace fs = std::filesystem;
using ze::core::log::journal_level;
using ze::pm::build_options;
using ze::pm::project_manager;
using tasks = ze::pm::testing::temporary_workspace;

// Both arguments are raw JSON text spliced in unchecked. target_extra follows the version member,
// so unless empty it has to start with a comma, as in the install_prefix rows below.
std::string manifest_with_tasks(const std::string& tasks_json, const std::string& target_extra = "") {
    return R"({"schema": 6, "target": {"name": "app", "version": "1.2.0")" + target_extra + R"(}, "tasks": {)" +
           tasks_json + "}}";
}

// The groups are interleaved in the manifest to show that order within each is kept. pre_nothing
// starts like a hook but names no known stage, so it is listed with the ordinary tasks.
TEST_F(tasks, listing_puts_ordinary_tasks_first_then_hooks_then_package_scripts) {
    write("package.json", manifest_with_tasks(R"("lint": "true", "pre_build": "true",
        "package_post_install": "true", "docs": "true", "post_test": "true", "package_pre_remove": "true",
        "pre_nothing": "true")"));
    ::testing::internal::CaptureStdout();
    const int listed = project_manager::run(root, "", {}, build_options{});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "lint\ndocs\npre_nothing\npre_build\npost_test\npackage_post_install\npackage_pre_remove\n");
    EXPECT_EQ(listed, 0);
}

TEST_F(tasks, a_project_without_tasks_lists_nothing_and_says_so) {
    write("package.json", R"({"schema": 6, "target": {"name": "app"}})");
    ::testing::internal::CaptureStdout();
    const int listed = project_manager::run(root, "", {}, build_options{});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(listed, 0);
    // The notice travels through the journal alone, which keeps the listing usable as plain
    // output.
    EXPECT_EQ(messages(journal_level::info), std::vector<std::string>{root.string() + " declares no tasks"});
}

TEST_F(tasks, an_undeclared_task_is_one_error_naming_the_declared_ones) {
    struct row {
        std::string manifest;
        std::string tail;
    };
    // post_build is declared first yet named last, because the error uses the listing order and
    // not the manifest's.
    const std::vector<row> rows = {
        {manifest_with_tasks(R"("post_build": "true", "lint": "true", "docs": "true")"),
         "Its tasks are: lint, docs, post_build"},
        {R"({"schema": 6, "target": {"name": "app"}})", "It declares no tasks"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tail);
        // Without this the second row would also see the first row's error and the exact
        // comparison would fail.
        entries.clear();
        write("package.json", r.manifest);
        EXPECT_EQ(project_manager::run(root, "deploy", {}, build_options{}), 1);
        EXPECT_EQ(messages(journal_level::error),
                  std::vector<std::string>{"The project in " + root.string() + " declares no task 'deploy'. " + r.tail});
    }

    // A manifest that can't be read is reported the same way, never thrown.
    entries.clear();
    write("package.json", "{");
    EXPECT_EQ(project_manager::run(root, "lint", {}, build_options{}), 1);
    // Only the number of errors is checked, which leaves the parser free to word its message.
    EXPECT_EQ(messages(journal_level::error).size(), 1u);
}

TEST_F(tasks, the_exit_status_passes_through_unchanged) {
    const fs::path out = root / "out.txt";
    // The args task prints $0 and then each argument followed by a bar, so empty arguments and
    // embedded spaces stay visible in the file.
    write("package.json", manifest_with_tasks(R"("ok": "true", "three": "exit 3", "killed": "kill -TERM $$",
        "args": "printf '%s|' \"$0\" \"$@\" > ')" + out.string() + R"('"
        )"));
    struct row {
        const char* task;
        int status;
    };
    // In the killed task $$ is the shell's own process id, so the shell ends by SIGTERM, signal
    // 15, reported as 128 + 15 = 143.
    for (const row& r : std::vector<row>{{"ok", 0}, {"three", 3}, {"killed", 143}}) {
        SCOPED_TRACE(r.task);
        EXPECT_EQ(project_manager::run(root, r.task, {}, build_options{}), r.status);
    }
    EXPECT_EQ(project_manager::run(root, "args", {"a b", "", "$HOME"}, build_options{}), 0);
    // The empty argument shows as two adjacent bars, and $HOME stays literal because arguments are
    // passed as data and not evaluated again by the shell.
    EXPECT_EQ(read(out), "pelk|a b||$HOME|");
    // A task that fails or is killed is a result and not an error of the program, so nothing is
    // logged for statuses 3 and 143.
    EXPECT_TRUE(messages(journal_level::error).empty());
}

TEST_F(tasks, a_task_sees_its_project_the_workspace_sysroot_and_its_stage) {
    const fs::path out = root / "env.txt";
    // The quotes are escaped once for C++ and once for JSON; the shell finally sees a
    // double-quoted string, in which variables expand and the bars are not pipes.
    const std::string dump = "echo \\\"$PELK_PROJECT_DIR|$PELK_SYSROOT|$PELK_TARGET|$PELK_VERSION|$PELK_STAGE|$PWD\\\" > '" +
                             out.string() + "'";
    // The root manifest lists the member, which makes root the workspace whose sysroot the
    // member's tasks should see.
    write("package.json", R"({"schema": 6, "members": ["member"]})");
    write("member/package.json", manifest_with_tasks("\"lint\": \"" + dump + "\", \"post_test\": \"" + dump + "\""));
    const std::string member = (root / "member").string();
    const std::string sysroot = (root / ".pelk/sysroot").string();
    struct row {
        const char* task;
        const char* stage;
    };
    for (const row& r : std::vector<row>{{"lint", "run"}, {"post_test", "test"}}) {
        SCOPED_TRACE(r.task);
        // The trailing slash is deliberate: the expected project directory has none, so the path
        // has to be normalized on the way.
        EXPECT_EQ(project_manager::run(root / "member/", r.task, {}, build_options{}), 0);
        EXPECT_EQ(read(out), member + "|" + sysroot + "|app|1.2.0|" + r.stage + "|" + member + "\n");
    }
}

TEST_F(tasks, package_scripts_see_their_install_variables_expanded_for_the_prefix) {
    const fs::path out = root / "prefix.txt";
    const std::string script = "echo @PELK_INSTALL_PREFIX@ @PELK_INSTALL_BINDIR@ @UNKNOWN@ > '" + out.string() + "'";
    struct row {
        std::string target_prefix;  // the target's install_prefix, JSON member text
        std::string option;
        std::string expected;
    };
    // The rows cover the fallback, the option alone, the target's prefix alone, and both together,
    // where the option /srv beats /usr. @UNKNOWN@ has to survive untouched in each.
    const std::vector<row> rows = {
        {"", "", "/usr/local /usr/local/bin @UNKNOWN@\n"},
        {"", "/opt/app", "/opt/app /opt/app/bin @UNKNOWN@\n"},
        {R"(, "install_prefix": "/usr")", "", "/usr /usr/bin @UNKNOWN@\n"},
        {R"(, "install_prefix": "/usr")", "/srv", "/srv /srv/bin @UNKNOWN@\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.target_prefix + " option " + r.option);
        // Both tasks carry the same script text, so any difference in their output comes from the
        // task's name alone.
        write("package.json", manifest_with_tasks("\"package_post_install\": \"" + script + "\", \"lint\": \"" +
                                                      script + "\"",
                                                  r.target_prefix));
        build_options options;
        options.prefix = r.option;
        EXPECT_EQ(project_manager::run(root, "package_post_install", {}, options), 0);
        EXPECT_EQ(read(out), r.expected);
    }
    // An ordinary task is run as written.
    EXPECT_EQ(project_manager::run(root, "lint", {}, build_options{}), 0);
    EXPECT_EQ(read(out), "@PELK_INSTALL_PREFIX@ @PELK_INSTALL_BINDIR@ @UNKNOWN@\n");
}

}  // namespace
