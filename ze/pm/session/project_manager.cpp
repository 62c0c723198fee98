// The project manager's own operations that need no session: running a project's tasks
// and the environment they run in.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "core/log/journal.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/install_variables.hpp"
#include "ze/pm/project_manager.hpp"

namespace ze::pm {

namespace fs = std::filesystem;

namespace {

// The whole name has to match an entry of packaged_hooks, so a name that only resembles one is
// treated as a hook or an ordinary task instead.
bool package_script(std::string_view name) {
    return std::find(task_descriptor::packaged_hooks.begin(), task_descriptor::packaged_hooks.end(), name) !=
           task_descriptor::packaged_hooks.end();
}

// Ordinary tasks first, then hooks, then package scripts, each group in declaration order.
std::vector<const task_descriptor*> listing_order(const std::vector<task_descriptor>& tasks) {
    // The result points into the caller's vector, so it is valid only while that vector lives
    // unchanged. One pass per group keeps declaration order without a sort: lint, pre_build, docs
    // has kinds 0, 1, 0 and comes out as lint, docs, pre_build. The package script test comes
    // before hook_stage, so a name that satisfies both lands in the last group.
    std::vector<const task_descriptor*> ordered;
    for (int group = 0; group < 3; ++group) {
        for (const task_descriptor& task : tasks) {
            const int kind = package_script(task.name) ? 2 : !task_descriptor::hook_stage(task.name).empty() ? 1 : 0;
            if (kind == group) ordered.push_back(&task);
        }
    }
    return ordered;
}

// Failures leave here as exceptions, which project_manager::run turns into status 1. A normal
// return is 0 for a listing, otherwise what the task runner gave back.
int task_run(const fs::path& directory, const std::string& name, const std::vector<std::string>& arguments,
             const build_options& options) {
    const fs::path dir = project_graph::normal(directory);
    const project_descriptor descriptor = manifest_loader::load(dir, fs::path());
    const std::vector<const task_descriptor*> ordered = listing_order(descriptor.tasks);

    // An empty name asks for the listing. Only task names go to standard output; the notice about
    // having none goes to the journal, so the output stays empty then.
    if (name.empty()) {
        if (ordered.empty()) {
            core::log::journal::emit_if(core::log::journal_level::info, "{} declares no tasks", dir);
            return 0;
        }
        for (const task_descriptor* task : ordered) std::cout << task->name << '\n';
        std::cout.flush();
        return 0;
    }

    // When two tasks share a name the later one wins.
    const auto found = std::find_if(descriptor.tasks.rbegin(), descriptor.tasks.rend(),
                                    [&name](const task_descriptor& t) { return t.name == name; });
    if (found == descriptor.tasks.rend()) {
        std::string tail = "It declares no tasks";
        if (!ordered.empty()) {
            tail = "Its tasks are: ";
            for (std::size_t i = 0; i < ordered.size(); ++i) {
                if (i > 0) tail += ", ";
                tail += ordered[i]->name;
            }
        }
        throw runtime_exception("The project in {} declares no task '{}'. {}", dir, name, tail);
    }

    task_runner::context context = project_manager::task_context(descriptor, dir);
    // task_context has already set the stage to "run", which stays for ordinary tasks; a hook such
    // as post_test replaces it with "test".
    if (const std::string_view stage = task_descriptor::hook_stage(name); !stage.empty()) {
        context.stage = std::string(stage);
    }

    std::string command = found->text;
    // Without a target there is nothing to take install variables from, so the script then runs
    // with its text unexpanded.
    if (package_script(name) && !descriptor.targets.empty()) {
        const target_descriptor& target = descriptor.targets.front();
        // The caller's option wins over the target's install_prefix, and /usr/local is the last
        // resort: option /srv with target /usr gives /srv.
        std::string prefix = options.prefix;
        if (prefix.empty()) prefix = target.install_prefix;
        if (prefix.empty()) prefix = "/usr/local";
        // Expanded as they will be inside a package made for that prefix.
        command = install_variables::expand(command, install_variables::of(target, prefix));
    }

    core::log::journal::emit_if(core::log::journal_level::debug, "Running the task {} of {}", name, dir);
    return task_runner::run(command, context, arguments, name);
}

}  // namespace

task_runner::context project_manager::task_context(const project_descriptor& descriptor, const fs::path& directory) {
    task_runner::context context;
    context.project_directory = directory;
    context.stage = "run";
    // The sysroot belongs to the workspace rather than the member, so the root is looked up first,
    // reading manifests through the callback. A task in a member directory thus gets the sysroot
    // of the workspace above it.
    const fs::path root = project_graph::workspace_root(
        directory, [](const fs::path& d) { return manifest_loader::read(d, fs::path()); });
    context.sysroot = workspace::at(root).sysroot_directory();
    // Only the first target is described; a project with none leaves both fields as the context
    // was constructed.
    if (!descriptor.targets.empty()) {
        context.target = descriptor.targets.front().name;
        context.version = descriptor.targets.front().version;
    }
    return context;
}

int project_manager::run(const fs::path& directory, const std::string& task, const std::vector<std::string>& arguments,
                         const build_options& options) {
    // A task that itself exits with 1 returns the same status as a failure caught here; the logged
    // error tells them apart.
    try {
        return task_run(directory, task, arguments, options);
    } catch (const std::exception& e) {
        failure_log(e);
        return 1;
    }
}

}  // namespace ze::pm
