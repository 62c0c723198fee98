#pragma once
// The session engine: the registry of commands, the local session bound to this process's
// terminal, the terminal reader, the worker threads that run command lines, and the run
// state on which the main thread waits.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/repl/command_builder.hpp"
#include "console/repl/command_wrapper.hpp"
#include "console/repl/event_emitter.hpp"
#include "console/repl/session.hpp"
#include "console/repl/terminal.hpp"
#include "console/repl/value.hpp"
#include "console/repl/workers.hpp"

namespace ze::console::repl {

// How a command is registered; copied onto the builder's flags of the same names.
struct command_options {
    bool unlisted = false;
    bool mode = false;
    bool catch_all = false;
};

class repl : public event_emitter {
public:
    repl();
    ~repl() override;
    repl(const repl&) = delete;
    repl& operator=(const repl&) = delete;

    // Registers the command spec ("name <arg> [rest...]"): the name is the text before the
    // first bracket, the bracketed tokens its expected arguments. A registration of a name
    // already taken replaces that command in place, with a warning on standard error.
    command_builder& command(std::string_view spec, std::string_view description = {},
                             command_options options = {});
    // Takes the command of that name out of the registry (it stays alive in retired).
    void remove(std::string_view name);

    // Ends the local session's run ("code" becomes the exit code), or closes the session
    // named by "sessionId".
    void exit(const value& payload);
    session& get_session_by_id(std::string_view id);

    // The arguments object of the command for the words (the strict reader when strict is
    // set), extended with extra when that is a defined object; or a rejection text.
    value read_words(const std::vector<std::string>& words, const command_builder& builder,
                     const value* extra) const;

    // Command execution.
    std::future<value> exec(std::string command, value options = {});
    std::shared_ptr<command_wrapper> enqueue(std::string command, value options = {});
    void queue_handler(session& s);
    void exec_queue_item(const std::shared_ptr<command_wrapper>& wrapper);
    value exec_item(const std::shared_ptr<command_wrapper>& wrapper);
    void drain(session& s);
    // Completes the line once: clears the session's current line, serves the caller and
    // starts the next line.
    value complete(const std::shared_ptr<command_wrapper>& wrapper, value error, value data);

    // The interactive loop.
    repl& show();
    void show_prompt(session& s);
    void leave_mode(session& s);
    // Applies a history or completion result to the session's command line.
    void on_keypress(session& s, const value& error, const value& result);

    // The listing of the registered commands that fit what was typed.
    std::string render_command_help(const std::string& command, const session& s) const;

    std::vector<std::shared_ptr<command_builder>> commands;
    std::string delimiter;
    std::function<std::string(const std::string&)> help_renderer;
    bool normalize_pairs = true;
    std::shared_ptr<session> local_session;
    session& local;
    ze::console::repl::ui& ui;
    ze::console::repl::history& history;
    ze::console::repl::server server;
    mutable std::mutex commands_mutex;
    // Builders replaced or removed; kept alive as long as the engine.
    std::vector<std::shared_ptr<command_builder>> retired;
    // Command lines are read by the strict parser.
    bool strict = false;
    bool drain_inline = false;
    detail::workers workers;
    impl::posix::terminal terminal;
    std::mutex run_mutex;
    std::condition_variable run_changed;
    bool running = false;
    std::optional<std::int32_t> exit_code;

private:
    // Whether the queued line may run on the calling thread: a quick command alone, no
    // mode, and not queued from deferred work nested in other deferred work (a pasted run
    // of lines goes on through workers instead of nesting ever deeper).
    bool runs_inline(const command_wrapper& wrapper, const session& s) const;
    // Runs the line; whatever escapes completes it as an error.
    void exec_guarded(const std::shared_ptr<command_wrapper>& wrapper);
    void rejected(command_wrapper& wrapper, const value& rejection);
    void show_help(command_wrapper& wrapper, const std::string& message, const command_builder* definition);
};

namespace detail {
// Registers the library's help and exit commands.
void commons(repl& engine);
// A fresh 36-character session id.
std::string guid();
// Writes all of data to the descriptor: after partial writes and EINTR, and after EAGAIN
// once the descriptor is writable again; gives up silently on other errors.
void write_all(int fd, std::string_view data);
}  // namespace detail

}  // namespace ze::console::repl
