#include "ze/pm/workspace/task_runner.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/log/journal.hpp"
#include "core/text/format.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm {
namespace {

// PATH as the shell would search it: the variable when set and non-empty, else the
// system's default search path.
std::string search_path() {
    if (const char* path = std::getenv("PATH"); path != nullptr && *path != '\0') return path;
    std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
    if (fallback.empty()) return "/bin:/usr/bin";
    ::confstr(_CS_PATH, fallback.data(), fallback.size());
    fallback.resize(fallback.size() - 1);  // the terminating NUL
    return fallback.empty() ? std::string("/bin:/usr/bin") : fallback;
}

}  // namespace

task_runner::environment_entries task_runner::sysroot_environment(const std::filesystem::path& sysroot) {
    // Last, so a program that a dependency installs under the name of one the system
    // has never stands in for it. The sysroot's libraries are no search path at all:
    // what pelk builds finds them by its run path, and nothing else may load them.
    return {{"PATH", search_path() + ":" + (sysroot / "usr" / "bin").string()}};
}

task_runner::environment_entries task_runner::environment(const context& where) {
    environment_entries entries;
    std::error_code error;
    if (std::filesystem::is_directory(where.sysroot, error)) entries = sysroot_environment(where.sysroot);
    entries.emplace_back("PELK_PROJECT_DIR", where.project_directory.string());
    entries.emplace_back("PELK_SYSROOT", where.sysroot.string());
    entries.emplace_back("PELK_TARGET", where.target);
    entries.emplace_back("PELK_VERSION", where.version);
    entries.emplace_back("PELK_STAGE", where.stage);
    return entries;
}

void task_runner::leftovers_say(const process_result& result, const std::string& what) {
    if (result.leftovers_ended <= 0) return;
    const std::string more =
        result.leftovers_ended > 1 ? core::text::format(" and {} more", result.leftovers_ended - 1) : std::string();
    core::log::journal::emit_if(core::log::journal_level::warn, "{} left {} running, which pelk ended: {}{}", what,
                                result.leftovers_ended == 1 ? std::string("1 process")
                                                            : core::text::format("{} processes", result.leftovers_ended),
                                result.leftover_first, more);
}

int task_runner::run(const std::string& text, const context& where, const std::vector<std::string>& arguments,
                     const std::string& name) {
    std::vector<std::string> command{"/bin/sh", "-e", "-c", text, "pelk"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    process_options options;
    options.working_directory = where.project_directory;
    options.environment = environment(where);
    options.inherit_output = true;
    // What the task starts (a background job, a daemon in a session of its own) ends with
    // it, and with pelk, however pelk ends.
    options.leftovers_end = true;
    const process_result result = process_runner::run(command, options);
    leftovers_say(result, core::text::format("{} of {}", name.empty() ? std::string("A task") : name,
                                             where.project_directory));
    return result.status;
}

}  // namespace ze::pm
