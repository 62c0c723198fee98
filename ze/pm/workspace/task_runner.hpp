#pragma once
// Runs a project's shell task through /bin/sh -e in the project's directory, with the
// caller's standard streams and variables that tell the script where it runs.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ze::pm {

struct process_result;

class task_runner {
public:
    struct context {
        std::filesystem::path project_directory;  // the task's working directory
        std::filesystem::path sysroot;            // the workspace's sysroot
        std::string target;                       // the project's first target, if any
        std::string version;                      // that target's version
        std::string stage;                        // the stage the task belongs to
    };

    using environment_entries = std::vector<std::pair<std::string, std::string>>;

    // Runs `/bin/sh -e -c TEXT pelk ARGS...` unconfined with inherited output and
    // returns its exit status (128 + n for signal n, or the runner's 126 or 127). What
    // the task leaves running ends with it, and a warning names the task (`name`, of the
    // project directory) as leftovers_say does.
    static int run(const std::string& text, const context& where, const std::vector<std::string>& arguments,
                   const std::string& name = {});

    // When the command (`what`) left processes running that ended with it, says so in
    // one warning: how many, and the first one's program name.
    static void leftovers_say(const process_result& result, const std::string& what);

    // The sysroot's search path (when the sysroot is a directory), then
    // PELK_PROJECT_DIR, PELK_SYSROOT, PELK_TARGET, PELK_VERSION and PELK_STAGE.
    static environment_entries environment(const context& where);

    // PATH with the sysroot's usr/bin after the current search path (the system's default
    // one when PATH is unset or empty): a dependency's program is found by its name only
    // where no other program has that name, and always as $PELK_SYSROOT/usr/bin/NAME.
    // LD_LIBRARY_PATH stays as it is: the sysroot's libraries reach only the programs
    // built against them, through their run paths.
    static environment_entries sysroot_environment(const std::filesystem::path& sysroot);
};

}  // namespace ze::pm
