/*
 * Runs stages on small temporary projects and checks which hook tasks fire, in what order, and how
 * a failure reaches the caller. The hooks and most stage bodies append to one log file, and the
 * tests compare all its lines, so a hook that should have stayed silent shows up as clearly as a
 * missing one. Tests that go through several cases on one workspace delete the log in between.
 * Where the current stage name itself is checked at the end, the journal context is reset first so
 * that nothing carries over.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ze/pm/session/test_workspace.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/project_manager.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::build_options;
using ze::pm::project_manager;
using ze::pm::status;

// Projects whose hook tasks append "<task>:<project>" to one log file, so a test reads
// back exactly which hooks ran and in which order.
class stages : public ze::pm::testing::temporary_workspace {
protected:
    fs::path log() const { return root / "hooks.log"; }

    // Returns one JSON member, such as "pre_build": "echo pre_build:a >> '<log>'". The extra text
    // lands inside the shell command after the redirection, so "; exit 3" makes a hook that logs
    // its line and then fails. Nothing is escaped, so the arguments must already suit both JSON
    // and the shell.
    std::string hook(const std::string& task, const std::string& project, const std::string& extra = "") const {
        return "\"" + task + "\": \"echo " + task + ":" + project + " >> '" + log().string() + "'" + extra + "\"";
    }

    // A project named `name` with the given tasks (JSON members) and members.
    void project(const std::string& directory, const std::string& name, const std::vector<std::string>& tasks,
                 const std::string& members = "[]") {
        std::string text = R"({"schema": 6, "target": {"name": ")" + name + R"("}, "members": )" + members +
                           R"(, "tasks": {)";
        // The separator goes before every task but the first, so an empty list still gives a valid
        // "tasks": {}.
        for (std::size_t i = 0; i < tasks.size(); ++i) text += (i ? ", " : "") + tasks[i];
        text += "}}";
        // Without the special case an empty directory would give "/package.json", an absolute
        // path.
        write(directory.empty() ? "package.json" : directory + "/package.json", text);
    }

    void build_hooks(const std::string& directory, const std::string& name, const std::string& members = "[]") {
        project(directory, name, {hook("pre_build", name), hook("post_build", name)}, members);
    }

    // A body that records itself in the log and returns the status.
    std::function<status()> body(status result) {
        // The status is captured by value, so the closure outlives this call, but it also holds
        // the fixture and must not outlive the test.
        return [this, result] {
            // The temporary stream closes at the end of the statement, so the line is in the file
            // before a post_ hook's shell appends its own. Append mode keeps what the pre_ hooks
            // wrote. The stage name is read when the body runs, not when it is made.
            std::ofstream(log(), std::ios::app) << "body:" << ze::pm::journal_context::stage() << "\n";
            return result;
        };
    }
};

// Member a1 is queued while a is visited, behind b, which is why pre_build:b comes before
// pre_build:a1. The post_ hooks are the exact mirror of that order.
TEST_F(stages, pre_hooks_run_breadth_first_and_post_hooks_in_reverse_after_success) {
    build_hooks("", "root", R"(["a", "b"])");
    build_hooks("a", "a", R"(["a1"])");
    build_hooks("b", "b");
    build_hooks("a/a1", "a1");
    project_manager::session s(root, build_options{});
    EXPECT_EQ(s.staged("build", body(0)), 0);
    EXPECT_EQ(lines(log()), (std::vector<std::string>{"pre_build:root", "pre_build:a", "pre_build:b",
                                                      "pre_build:a1", "body:build", "post_build:a1", "post_build:b",
                                                      "post_build:a", "post_build:root"}));
    EXPECT_EQ(messages(ze::core::log::journal_level::info).front(), "Running pre_build of " + root.string());
}

// The walk goes only downwards from the session's directory, so the root that lists a and its
// sibling b stay silent although both have hooks.
TEST_F(stages, a_session_on_a_member_hooks_only_that_member_and_its_members) {
    build_hooks("", "root", R"(["a", "b"])");
    build_hooks("a", "a");
    build_hooks("b", "b");
    project_manager::session s(root / "a", build_options{});
    EXPECT_EQ(s.staged("build", body(0)), 0);
    EXPECT_EQ(lines(log()), (std::vector<std::string>{"pre_build:a", "body:build", "post_build:a"}));
}

// "a", "a/" and "./a" normalize to one path, and b's ".." leads back to the root, so the walk
// meets visited projects several times. Project t has a pre_fetch hook too, but it is listed under
// tests, so its line must not appear.
TEST_F(stages, hooks_follow_only_members_and_each_project_once) {
    // Members listed twice and members that list each other; tests projects carry no hooks.
    write("package.json", R"({"schema": 6, "target": {"name": "root"}, "members": ["a", "a/", "./a"],
        "tests": ["t"], "tasks": {)" + hook("pre_fetch", "root") + "}}");
    project("a", "a", {hook("pre_fetch", "a")}, R"(["../b"])");
    project("b", "b", {hook("pre_fetch", "b")}, R"(["../a", ".."])");
    project("t", "t", {hook("pre_fetch", "t")});
    project_manager::session s(root, build_options{});
    // The fetch body returns nothing and counts as success.
    EXPECT_EQ(s.staged("fetch", [] {}), 0);
    EXPECT_EQ(lines(log()), (std::vector<std::string>{"pre_fetch:root", "pre_fetch:a", "pre_fetch:b"}));
}

TEST_F(stages, hooks_are_off_with_the_option_or_pelk_no_hooks_set_to_one) {
    build_hooks("", "root");
    struct row {
        const char* no_hooks;  // nullptr: unset
        bool option;
        bool run;
    };
    // Values close to "1", such as " 1" with a leading space, show that the comparison is exact.
    // The last row turns hooks off through the option alone.
    const std::vector<row> rows = {
        {nullptr, true, true}, {"1", true, false}, {"0", true, true},    {"", true, true},
        {"yes", true, true},   {" 1", true, true}, {nullptr, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "PELK_NO_HOOKS=" << (r.no_hooks ? r.no_hooks : "(unset)")
                                          << " hooks=" << r.option);
        fs::remove(log());
        // The variable belongs to the whole process. The last row unsets it, so later tests don't
        // inherit a value.
        if (r.no_hooks) {
            ::setenv("PELK_NO_HOOKS", r.no_hooks, 1);
        } else {
            ::unsetenv("PELK_NO_HOOKS");
        }
        build_options options;
        options.hooks = r.option;
        project_manager::session s(root, options);
        EXPECT_EQ(s.staged("build", body(0)), 0);
        const std::vector<std::string> with_hooks = {"pre_build:root", "body:build", "post_build:root"};
        const std::vector<std::string> without = {"body:build"};
        EXPECT_EQ(lines(log()), r.run ? with_hooks : without);
    }
}

TEST_F(stages, a_failing_body_or_hook_stops_what_follows) {
    struct row {
        const char* what;
        std::vector<std::string> root_tasks;
        status body_status;
        bool body_throws;
        std::string message;  // expected exception text; empty: none
        // Compared only when no exception is expected; in the rows with a message the 0 is a
        // filler.
        status result;
        std::vector<std::string> log;
    };
    const std::string dir = root.string();
    // Hooks log before they exit, so a failing one still leaves its line. The program that can't
    // be started logs nothing, and its row expects an empty log.
    const std::vector<row> rows = {
        {"a failing body runs no post_ hook and gives its status",
         {hook("pre_build", "root"), hook("post_build", "root")},
         2, false, "", 2, {"pre_build:root", "body:build"}},
        {"a failing pre_ hook stops the stage before its body",
         {hook("pre_build", "root", "; exit 3"), hook("post_build", "root")},
         0, false, "pre_build of " + dir + " failed with exit status 3: build did not run", 0,
         {"pre_build:root"}},
        {"a failing post_ hook names its status only",
         {hook("post_build", "root", "; exit 4")},
         0, false, "post_build of " + dir + " failed with exit status 4", 0,
         {"body:build", "post_build:root"}},
        {"a body that throws runs no post_ hook",
         {hook("pre_build", "root"), hook("post_build", "root")},
         0, true, "body failed", 0, {"pre_build:root", "body:build"}},
        {"a hook that can't be started fails with the shell's status",
         {R"("pre_build": "/nonexistent/program")"},
         0, false, "pre_build of " + dir + " failed with exit status 127: build did not run", 0, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove(log());
        // The manifest is rewritten for each row before the session is made, so no tasks remain
        // from the row before.
        project("", "root", r.root_tasks);
        project_manager::session s(root, build_options{});
        ze::pm::journal_context::reset();
        // Gives the inner stage something to return to, so the check at the end of the loop can
        // tell a restored name from a cleared one.
        ze::pm::journal_context::stage_scope outer("test");
        auto run_body = body(r.body_status);
        std::string message;
        // No row expects -1, so a result that was never assigned can't pass for a real status.
        status result = -1;
        try {
            result = s.staged("build", [&] {
                // The body logs before it throws, so "body:build" in the log proves that the stage
                // got that far.
                const status st = run_body();
                if (r.body_throws) throw std::runtime_error("body failed");
                return st;
            });
        } catch (const std::exception& e) {
            // An unexpected exception also ends up here and fails the comparison with the empty
            // message.
            message = e.what();
        }
        EXPECT_EQ(message, r.message);
        if (r.message.empty()) {
            EXPECT_EQ(result, r.result);
        }
        EXPECT_EQ(lines(log()), r.log);
        // The outer stage is back whichever way the inner one ended.
        EXPECT_EQ(ze::pm::journal_context::stage(), "test");
    }
}

TEST_F(stages, nested_stages_name_themselves_and_run_their_own_hooks) {
    project("", "root",
            {hook("pre_test", "root"), hook("post_test", "root"), hook("pre_build", "root"),
             hook("post_build", "root"), "\"post_install\": \"echo $PELK_STAGE >> '" + log().string() + "'\""});
    project_manager::session s(root, build_options{});
    ze::pm::journal_context::reset();
    // The outer body logs on both sides of the inner stage. The second "body:test" shows that the
    // name went back to the outer stage as soon as the inner one ended, and that post_test waits
    // for the whole outer body.
    const status result = s.staged("test", [&] {
        body(0)();
        const status built = s.staged("build", body(0));
        body(0)();
        return built;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lines(log()), (std::vector<std::string>{"pre_test:root", "body:test", "pre_build:root", "body:build",
                                                      "post_build:root", "body:test", "post_test:root"}));
    EXPECT_EQ(ze::pm::journal_context::stage(), "");

    // A hook sees the stage it runs around.
    fs::remove(log());
    // PELK_STAGE holds the plain stage name, "install", not the task name "post_install". There is
    // no pre_install task, and its absence is no error.
    EXPECT_EQ(s.staged("install", [] { return 0; }), 0);
    EXPECT_EQ(lines(log()), std::vector<std::string>{"install"});
}

TEST_F(stages, only_the_first_task_with_the_hook_name_runs) {
    // The manifest on disk has no tasks; the hooks come only from the descriptor passed to
    // hook_run directly.
    project("", "root", {});
    project_manager::session s(root, build_options{});
    // A package.json can't declare a name twice; a package.cpp manifest can.
    ze::pm::project_descriptor descriptor;
    for (const char* which : {"first", "second"}) {
        descriptor.tasks.push_back({"pre_pack", "echo " + std::string(which) + " >> '" + log().string() + "'"});
    }
    s.hook_run(root, descriptor, "pre_", "pack");
    // No post_pack task exists, so this call returns without running anything.
    s.hook_run(root, descriptor, "post_", "pack");
    EXPECT_EQ(lines(log()), std::vector<std::string>{"first"});
}

TEST_F(stages, guarded_turns_a_standard_exception_into_one_error_and_status_one) {
    // The callable's own result, 5, is dropped: finishing without an exception counts as 0.
    EXPECT_EQ(project_manager::guarded([] { return 5; }), 0);
    EXPECT_EQ(project_manager::guarded([] { throw ze::pm::runtime_exception("broken {}", 7); }), 1);
    EXPECT_EQ(messages(ze::core::log::journal_level::error), std::vector<std::string>{"broken 7"});
    // Only standard exceptions are turned into a status; a thrown int passes through to the
    // caller.
    EXPECT_THROW(project_manager::guarded([] { throw 3; }), int);
}

TEST_F(stages, a_hooked_project_whose_manifest_breaks_fails_the_stage_before_anything_runs) {
    build_hooks("", "root", R"(["a"])");
    build_hooks("a", "a");
    project_manager::session s(root, build_options{});
    // Broken after the session was made, so the failure has to come from loading the members when
    // the stage starts.
    write("a/package.json", "{");
    bool ran = false;
    EXPECT_THROW(s.staged("build", [&] {
        ran = true;
        return 0;
    }),
                 ze::pm::runtime_exception);
    EXPECT_FALSE(ran);
    // The root's manifest is intact and has a pre_build hook, yet not even that one ran: a's
    // manifest failed while the list of hooked projects was still being built.
    EXPECT_FALSE(fs::exists(log()));
}

}  // namespace
