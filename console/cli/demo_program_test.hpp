/*
 * Builds a router named demo whose commands between them use the features that the tests need:
 * defaults, environment names, counting, repeated options, choices, aliases, surplus words, nested
 * groups and chaining. Most actions print the values they received as one line and return an exit
 * code, so a test can judge a command line by its text and result. The order of the members and
 * their descriptions are part of what the completion tests expect, so changing them here means
 * changing those tests too.
 */
#pragma once
// A small command tree that the framework's tests run command lines against.
#include <optional>
#include <stdexcept>
#include <string>

#include "console/cli/router.hpp"

namespace ze::console::cli::testing {

// Shows a list in one unambiguous piece: two words a and b give [a,b], and an empty list gives [].
inline std::string join(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + words[i];
    return out + "]";
}

inline router make_demo_program() {
    router demo("demo");
    demo.root.description = "A demo program for the command-line tests.";

    command build("build");
    build.description = "Build the project in a directory, with as many jobs as asked for.";
    build.aliases = {"b"};
    argument<std::string> directory("directory");
    directory.help = "Project directory.";
    // The build action reads directory without asking has first, so it relies on a value being
    // there when the line names none.
    directory.default_value = ".";
    directory.required = false;
    build.add_argument(directory);
    option<int> jobs("jobs", "j");
    jobs.help = "Parallel jobs; 0 picks one per processor.";
    jobs.default_value = 0;
    jobs.env = "DEMO_JOBS";
    build.add_option(jobs);
    option<bool> verbose("verbose", "v");
    verbose.help = "More output; repeat for more.";
    // Declared as option<bool>, yet the action reads it with get<int>, because a counting option
    // yields a number of repeats.
    verbose.counting = true;
    build.add_option(verbose);
    option<bool> release("release", "r");
    release.help = "Optimised build.";
    release.flag = true;
    build.add_option(release);
    option<std::string> define("define", "D");
    define.help = "Add a preprocessor definition.";
    // A repeatable option is read as a vector of strings, and the action expects a list even when
    // the option was not used.
    define.multiple = true;
    build.add_option(define);
    option<std::string> mode("mode", "");
    mode.help = "Build mode.";
    mode.choices = {"debug", "release"};
    mode.default_value = "debug";
    build.add_option(mode);
    // The jobs value alone can't tell a typed 0 from the default 0, so the line also prints
    // was_provided for it.
    build.action = [](context& ctx) {
        *ctx.io.out << "build dir=" << ctx.get<std::string>("directory") << " jobs=" << ctx.get<int>("jobs")
                    << " verbose=" << ctx.get<int>("verbose") << " release=" << ctx.get<bool>("release")
                    << " define=" << join(ctx.get<std::vector<std::string>>("define"))
                    << " mode=" << ctx.get<std::string>("mode") << " jobs-given=" << ctx.was_provided("jobs") << "\n";
        return 0;
    };
    demo.add(std::move(build));

    command run("run");
    run.description = "Run a task with the arguments after --.";
    argument<std::string> task("task");
    task.help = "Task name.";
    run.add_argument(task);
    argument<std::string> args("arguments");
    args.help = "Arguments for the task.";
    args.variadic = true;
    args.required = false;
    run.add_argument(args);
    // The variadic argument has neither a default nor a requirement, so the action checks has
    // before get, which would throw for a missing name; a dash marks that case.
    run.action = [](context& ctx) {
        *ctx.io.out << "run " << ctx.get<std::string>("task") << " "
                    << (ctx.has("arguments") ? join(ctx.get<std::vector<std::string>>("arguments")) : "-") << "\n";
        return 0;
    };
    demo.add(std::move(run));

    command login("login");
    login.description = "Log in with a token.";
    option<std::string> token("token", "t");
    token.help = "The token.";
    token.required = true;
    token.env = "DEMO_TOKEN";
    login.add_option(token);
    login.action = [](context& ctx) {
        *ctx.io.out << "token=" << ctx.get<std::string>("token") << "\n";
        return 0;
    };
    demo.add(std::move(login));

    command fail("fail");
    fail.description = "Fail on purpose.";
    option<bool> odd("odd", "");
    odd.flag = true;
    odd.help = "Throw something that is not an exception.";
    fail.add_option(odd);
    // The return type must be spelled out: the body only throws, so it would otherwise be deduced
    // as void.
    fail.action = [](context& ctx) -> int {
        // An int is not a std::exception, so a handler for that class does not catch it; this
        // gives the tests a second kind of failure besides the runtime_error below.
        if (ctx.get<bool>("odd")) throw 42;
        throw std::runtime_error("it broke");
    };
    demo.add(std::move(fail));

    command exit_with("exit");
    exit_with.description = "Exit with a code.";
    argument<std::string> code("code");
    exit_with.add_argument(code);
    exit_with.allow_extra = true;
    exit_with.action = [](context& ctx) {
        *ctx.io.out << "extra=" << join(ctx.extra) << "\n";
        // The code comes in as text, so a word that is not a number makes std::stoi throw out of
        // the action.
        return std::stoi(ctx.get<std::string>("code"));
    };
    demo.add(std::move(exit_with));

    command status("status");
    status.description = "Has no action, so it shows this help.";
    demo.add(std::move(status));

    group dependency("dependency");
    dependency.description = "Manage dependencies.";
    dependency.aliases = {"dep"};
    command add("add");
    add.description = "Add a dependency.";
    argument<std::string> name("name");
    name.help = "Name of the dependency.";
    add.add_argument(name);
    add.action = [](context& ctx) {
        *ctx.io.out << "add " << ctx.get<std::string>("name") << "\n";
        return 0;
    };
    dependency.add_command(std::move(add));
    command remove("remove");
    remove.description = "Remove a dependency.";
    remove.aliases = {"rm"};
    remove.add_argument(argument<std::string>("name"));
    remove.action = [](context& ctx) {
        *ctx.io.out << "remove " << ctx.get<std::string>("name") << "\n";
        return 0;
    };
    dependency.add_command(std::move(remove));
    demo.add(std::move(dependency));

    group steps("steps");
    steps.description = "Run several steps from one line.";
    // With chain set, group::run splits one line into several steps: "first a second b" runs first
    // with a, then second with b.
    steps.chain = true;
    for (const char* step_name : {"first", "second"}) {
        command step(step_name);
        step.description = std::string("Step ") + step_name + ".";
        // The alias also counts as a member name, so 2nd starts a new step just as second does.
        if (std::string(step_name) == "second") step.aliases = {"2nd"};
        step.allow_extra = true;
        option<int> code_option("code", "c");
        code_option.default_value = 0;
        step.add_option(code_option);
        // The action outlives this pass of the loop, so it captures its own copy of the label.
        std::string label = step_name;
        step.action = [label](context& ctx) {
            *ctx.io.out << label << " " << join(ctx.extra) << "\n";
            // The result is chosen on the command line, and a non-zero one ends the chain before
            // the next step.
            return ctx.get<int>("code");
        };
        steps.add_command(std::move(step));
    }
    demo.add(std::move(steps));
    return demo;
}

}  // namespace ze::console::cli::testing
