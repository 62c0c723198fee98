// The test stage: build the workspace, then build and run each tests project's executable.
#include <optional>
#include <string>
#include <vector>

#include "core/log/journal.hpp"
#include "core/text/format.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/project_manager.hpp"

namespace ze::pm {

namespace fs = std::filesystem;
using core::log::journal;
using core::log::journal_level;

status project_manager::session::run_test(const fs::path& tests_directory) {
    const auto found = graph.visited.find(project_graph::normal(tests_directory));
    if (found == graph.visited.end() || found->second == project_graph::no_node ||
        found->second >= graph.nodes.size() || graph.nodes[found->second].descriptor.targets.empty() ||
        graph.nodes[found->second].descriptor.targets.front().type != "executable") {
        throw runtime_exception("The tests project in {} must build an executable", tests_directory);
    }
    // A copy: the graph may grow while the toolchain is chosen.
    const node n = graph.nodes[found->second];
    const target_descriptor& target = n.descriptor.targets.front();

    const toolchain_descriptor chosen = toolchain(n);
    const fs::path executable = driver_for(n, chosen).artifact_path(target);

    process_options run_options;
    run_options.working_directory = tests_directory;
    run_options.environment = task_runner::sysroot_environment(workspace.sysroot_directory());
    run_options.environment.emplace_back("PELK_TEST_SYSROOT", workspace.sysroot_directory().string());
    run_options.inherit_output = false;
    // What the test leaves running (a daemon, however detached) ends when the test ends.
    run_options.leftovers_end = true;

    journal_context::project_set(target.name);
    journal::emit_if(journal_level::info, "Running {}", target.name);
    const process_result result = process_runner::run({executable.string()}, run_options);
    // What the test program printed is shown as it printed it, as a compiler's output is.
    if (!result.out.empty()) journal::emit_if(journal_level::info, "{}", core::text::verbatim{result.out});
    if (!result.err.empty()) journal::emit_if(journal_level::info, "{}", core::text::verbatim{result.err});
    task_runner::leftovers_say(result, target.name);
    if (result.status != 0) {
        journal::error("{} failed with exit status {}", target.name, result.status);
        return 1;
    }
    journal::emit_if(journal_level::info, "{} passed", target.name);
    return 0;
}

status project_manager::session_test(session& s) {
    // The tests projects join the workspace's build, so each compiles as soon as what it
    // uses has its headers in the sysroot, beside everything else. One that fails stops
    // only what depends on it; its messages were its build's, and it is not run.
    std::vector<fs::path> tests_projects;
    const status built = s.staged("build", [&s, &tests_projects]() -> status {
        s.graph.insert(s.directory);
        const std::size_t workspace_nodes = s.graph.nodes.size();
        tests_projects = s.tests();
        for (const fs::path& tests_directory : tests_projects) {
            std::vector<fs::path> stack;
            s.graph.visit(project_graph::normal(tests_directory), stack, false);
        }
        return s.build_all(workspace_nodes);
    });
    if (built != 0) return built;

    if (tests_projects.empty()) {
        if (const std::optional<fs::path> lister = s.tests_lister()) {
            // Given a tests project itself: it is built, but only the project that lists
            // it runs it.
            const auto found = s.graph.visited.find(s.directory);
            std::string program;
            if (found != s.graph.visited.end() && found->second < s.graph.nodes.size()) {
                const project_graph::node& n = s.graph.nodes[found->second];
                program = core::text::format(
                    ", or run its program {} in {} to give it arguments",
                    s.driver_for(n, s.toolchain(n)).artifact_path(n.descriptor.targets.front()).string(),
                    s.directory.string());
            }
            journal::emit_if(journal_level::warn,
                             "{} is a tests project: `pelk test` runs the tests projects of the project it is given, "
                             "so run `pelk test {}` to run it{}",
                             s.directory, lister->string(), program);
            return 0;
        }
        journal::emit_if(journal_level::warn, "{} has no tests projects", s.directory);
        return 0;
    }

    const auto unbuilt = [&s](const fs::path& tests_directory) {
        const auto found = s.graph.visited.find(project_graph::normal(tests_directory));
        if (found == s.graph.visited.end() || found->second >= s.graph.nodes.size()) return false;
        const project_descriptor& descriptor = s.graph.nodes[found->second].descriptor;
        return !descriptor.targets.empty() && !s.built.contains(descriptor.targets.front().name);
    };
    unsigned failures = 0;
    for (const fs::path& tests_directory : tests_projects) {
        failures += unbuilt(tests_directory) ? 1 : static_cast<unsigned>(s.run_test(tests_directory));
    }
    s.lock_save(false);
    journal::emit_if(journal_level::info, "{} of {} tests projects passed", tests_projects.size() - failures,
                     tests_projects.size());
    return failures == 0 ? 0 : 1;
}

}  // namespace ze::pm
