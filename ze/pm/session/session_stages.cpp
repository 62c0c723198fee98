// Stages and the hook tasks that run around them.
#include <algorithm>
#include <deque>
#include <set>

#include "core/log/journal.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/project_manager.hpp"
#include "ze/pm/workspace/installation.hpp"

namespace ze::pm {

namespace fs = std::filesystem;

status project_manager::session::stage_run(std::string_view stage, const std::function<status()>& body) {
    // Opened before the hooks are looked up, so hooks and body both run inside the named stage; a
    // return or a throw ends it.
    journal_context::stage_scope scope(stage);

    // Either switch turns hooks off. The variable does so only with the exact value "1": "0",
    // "yes" or " 1" leave them on.
    const bool hooks = options.hooks && installation::environment("PELK_NO_HOOKS", "") != "1";
    if (!hooks) return body();

    // The whole list is loaded before the first hook runs, so a manifest that fails to load throws
    // before any hook or the body. The post_ hooks reuse these same descriptors.
    const hook_list list = hooked();
    if (list.empty()) return body();

    for (const auto& [project_directory, descriptor] : list) hook_run(project_directory, descriptor, "pre_", stage);
    const status result = body();
    if (result == 0) {
        for (auto it = list.rbegin(); it != list.rend(); ++it) hook_run(it->first, it->second, "post_", stage);
    }
    return result;
}

// Walks the members breadth-first: if root lists a and b, and a lists a1, the result is root, a,
// b, a1. A member without a manifest is skipped.
project_manager::session::hook_list project_manager::session::hooked() {
    hook_list result;
    std::deque<fs::path> queue{directory};
    std::set<fs::path> visited;
    while (!queue.empty()) {
        const fs::path current = std::move(queue.front());
        queue.pop_front();
        // Members may list each other or a parent; without this check the walk would never end.
        if (!visited.insert(current).second) continue;
        if (manifest_loader::manifest_path(current).empty()) continue;
        project_descriptor descriptor = load(current);
        // Only members carry hooks: tests projects and dependencies run their own.
        for (const std::string& member : descriptor.members) queue.push_back(project_graph::normal(current / member));
        // Moved only after the loop has read the members.
        result.emplace_back(current, std::move(descriptor));
    }
    return result;
}

// A project without the task is passed over silently. A throw for a pre_ hook keeps the body from
// running; for a post_ hook it comes after the body succeeded and skips the hooks still left.
void project_manager::session::hook_run(const fs::path& project_directory, const project_descriptor& descriptor,
                                        std::string_view prefix, std::string_view stage) {
    const std::string name = std::string(prefix) + std::string(stage);
    const auto task = std::find_if(descriptor.tasks.begin(), descriptor.tasks.end(),
                                   [&name](const task_descriptor& t) { return t.name == name; });
    if (task == descriptor.tasks.end()) return;

    task_runner::context context = project_manager::task_context(descriptor, project_directory);
    context.stage = std::string(stage);
    core::log::journal::emit_if(core::log::journal_level::info, "Running {} of {}", name, project_directory);
    const int exit_status = task_runner::run(task->text, context, {}, name);
    if (exit_status != 0) {
        const std::string suffix =
            prefix == "pre_" ? core::text::format(": {} did not run", std::string(stage)) : std::string();
        throw runtime_exception("{} of {} failed with exit status {}{}", name, project_directory, exit_status, suffix);
    }
}

}  // namespace ze::pm
