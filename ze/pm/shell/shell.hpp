#pragma once
// pelk's interactive shell: every pelk command mounted in a session, each command line
// run in a forked child as if typed after `pelk`, the shell's own cd, pwd, status,
// clear and help, a prompt with the directory and the last failure, and a private
// history file. Without a terminal it runs the lines of standard input one by one.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "console/cli/router.hpp"
#include "console/repl/action_callback.hpp"
#include "console/repl/command_wrapper.hpp"
#include "console/repl/repl.hpp"

namespace ze::pm {

class shell {
public:
    // Runs one command line as a whole pelk invocation (words without the program name).
    using runner_function = std::function<std::int32_t(const std::vector<std::string>& words)>;

    shell(ze::console::cli::router& router, runner_function runner, bool interactive);
    shell(const shell&) = delete;
    shell& operator=(const shell&) = delete;

    // Runs the shell to its end: the exit code given to `exit`, else the last line's status.
    std::int32_t run();
    std::int32_t run_script();
    // Runs the words in a child process; its status.
    std::int32_t run_command(ze::console::repl::command_instance& instance, std::vector<std::string> words);
    // Records the status, renews the prompt and completes the command.
    void finish(std::int32_t status, const ze::console::repl::action_callback& callback);
    std::string prompt() const;
    // The directory, the project and the index lines; the command's status.
    std::int32_t status(ze::console::repl::command_instance& instance);
    void builtins_configure();

    static std::filesystem::path history_file();
    // Whether a line may go to the history, in memory and in the file: not one that begins
    // with a blank, holds a token or password option, or names an address with user
    // information (which may hold a password, however the address is typed). Its words are
    // read as the shell reads them: quoted, escaped, or an option's value after "=".
    static bool kept_in_history(std::string_view line);
    static bool excluded(std::string_view name);
    static bool takes_path(std::string_view name);

    ze::console::cli::router& router;
    runner_function runner;
    bool interactive;
    std::atomic<std::int32_t> last_status{0};
    std::atomic<bool> exit_requested{false};
    // One child at a time: held from the check that the line was not cancelled until the
    // child is reaped, so a cancelled line forks nothing and no two children share the terminal.
    std::mutex child_mutex;
    ze::console::repl::repl engine;

private:
    // Sets the status and the prompt that shows it.
    void record_status(std::int32_t code);
    // A line of the shell's own followed by a name from outside (a directory, an address):
    // at a terminal laid out at the window's width as pelk's lines are, the name set off
    // so that none of it starts a row; elsewhere as it is. Printable either way.
    std::string naming(const ze::console::repl::command_instance& instance, std::string_view own,
                       std::string_view name) const;
    // A line of several pipe stages: refused, since a child writes to the terminal, not to
    // the next stage. True when refused (and completed).
    bool refused_pipe(ze::console::repl::command_instance& instance, const ze::console::repl::action_callback& done);
    ze::console::repl::action_function builtin(
        std::function<void(ze::console::repl::command_instance&, ze::console::repl::value& arguments,
                           const ze::console::repl::action_callback&)>
            body);
    void help(ze::console::repl::command_instance& instance, const std::vector<std::string>& words,
              const ze::console::repl::action_callback& done);
    void change_directory(ze::console::repl::command_instance& instance, const std::vector<std::string>& words,
                          const ze::console::repl::action_callback& done);
    void sigint();
    std::string read_buffer_;
};

}  // namespace ze::pm
