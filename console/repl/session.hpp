#pragma once
// One conversation with the engine: its guard (a recursive lock with a nesting depth and
// work deferred until the outermost section ends), the buffers through which all its
// output leaves, its history, its interface controller, its key decoder, and the queue of
// command lines it runs one at a time.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/repl/command_wrapper.hpp"
#include "console/repl/event_emitter.hpp"
#include "console/repl/history.hpp"
#include "console/repl/key.hpp"
#include "console/repl/ui.hpp"
#include "console/repl/value.hpp"

namespace ze::console::repl {

class repl;

struct session_options {
    std::string id;
    bool local = false;
    std::string user = "guest";
    std::string delimiter;
    std::uint64_t window_columns = 80;
    std::uint64_t window_rows = 24;
    bool colour = true;
    bool error_colour = true;  // for the error sink, which may go elsewhere than the output
    bool interactive = true;
    bool crlf = true;
    std::string history_id;
    std::function<void(std::string_view)> on_output;
    std::function<void(std::string_view)> on_error;
    std::function<void()> on_close;
};

class session : public event_emitter, public std::enable_shared_from_this<session> {
public:
    session(session_options options, repl* engine);
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Runs f inside the guard. At the outermost exit the lock is released, the output
    // flushed and the deferred callbacks run, also when f threw (its exception then wins).
    template <class F>
    void guarded(F&& f) {
        std::unique_lock lock(guard);
        ++depth;
        try {
            f();
        } catch (...) {
            --depth;
            leave(lock, std::current_exception());
            throw;  // not reached: leave rethrows
        }
        --depth;
        leave(lock, nullptr);
    }

    // Buffers output; the caller holds the guard.
    void write(std::string_view text);
    void flush();
    // Logs the values above the prompt.
    session& log(const std::string& text);
    session& log_values(value values);
    // Errors: to the error sink when not drawing a prompt, else above the prompt.
    session& error(const std::string& text);
    std::uint64_t columns() const;
    void delimiter(std::string_view text);
    std::string full_delimiter() const;
    void mode_delimiter(std::string_view text);
    void mode_delimiter(bool);
    void resize(std::uint64_t columns, std::uint64_t rows);
    // Decodes the bytes into keys and applies them. No bytes: the input has been silent for
    // input_wait() milliseconds, and what waited for more is taken as it is.
    void feed(std::string_view bytes);
    // How long the input may stay silent before feed hears of it: what is left of the key
    // decoder's wait, or of the wait for the terminal's answer after a resize; -1 for none.
    int input_wait() const;
    void close();
    void end();
    // With the guard held: whether ended input leaves the session idle.
    void check_idle();

    // History browsing and completion of the command line (Up, Down, Tab).
    void get_keypress_result(const std::string& key_name, const std::string& line,
                             std::function<void(value error, value result)> callback);
    // Tab: the completed line (a text), the candidates to list (an array) or nothing.
    void get_autocomplete(const std::string& text, std::function<void(value error, value result)> callback);

    // Command sets.
    void exec_command_set(const std::shared_ptr<command_wrapper>& wrapper,
                          std::function<void(command_wrapper&, value error, value data)> callback);
    void complete_set(const std::shared_ptr<detail::command_set>& set);
    void cancel_commands();

    std::string id;
    repl* engine = nullptr;
    std::string user;
    ze::console::repl::history history;
    ze::console::repl::ui ui;
    std::int32_t tab_presses = 0;
    mutable std::recursive_mutex guard;
    std::int32_t depth = 0;
    std::vector<std::function<void()>> deferred;
    std::string pending_output;
    std::string pending_errors;
    std::mutex output_mutex;
    std::function<void(std::string_view)> on_output;
    std::function<void(std::string_view)> on_error;
    std::function<void()> on_close;
    bool local = false;
    std::string delimiter_text;
    std::optional<std::string> mode_delimiter_text;
    std::string mode;
    std::uint64_t window_columns = 80;
    std::uint64_t window_rows = 24;
    bool colour = true;
    bool error_colour = true;
    bool crlf = true;
    bool closed = false;
    bool input_ended = false;
    key_decoder decoder;
    std::chrono::steady_clock::time_point last_input{};  // when feed last had bytes
    std::vector<std::shared_ptr<command_wrapper>> queue;
    std::shared_ptr<command_wrapper> current;
    std::shared_ptr<detail::command_set> current_set;

private:
    void leave(std::unique_lock<std::recursive_mutex>& lock, std::exception_ptr failure);
};

// The engine's registry of further sessions.
class server {
public:
    explicit server(repl* owner) : owner(owner) {}
    void remove(const session& s);

    repl* owner;
    std::mutex mutex;
    std::vector<std::shared_ptr<session>> sessions;
};

namespace detail {
// Runs every callback in order; the first exception is rethrown after the last one ran.
void run_all(std::vector<std::function<void()>>& callbacks);
// How many batches of deferred callbacks this thread is running, one inside another.
std::size_t deferred_nesting();
// The text translated as a session writes it: SGR removed unless colour, line ends made
// CR LF when crlf, else LF.
std::string translate_output(std::string_view text, bool colour, bool crlf);
}  // namespace detail

}  // namespace ze::console::repl
