/*
 * Guards one session's state and carries text between the terminal, the ui and the engine. Bytes
 * enter through feed, become keys in the decoder and are applied to the ui; text leaves through
 * write, which only fills a buffer that flush later hands to the sinks. When the outermost guarded
 * section ends, leave flushes and then runs the deferred callbacks. The resize event and the exit
 * after ended input are queued there so that they run without the guard.
 */
#include "console/repl/session.hpp"

#include <algorithm>
#include <utility>

#include "console/repl/repl.hpp"
#include "console/repl/text.hpp"

namespace ze::console::repl {

namespace {

// Counted per thread, not per session: batches of different sessions nested on one thread add up.
thread_local std::size_t deferred_depth = 0;

// Blank text stays empty instead of becoming a lone space: "$" gives "$ ", but "  " gives "".
std::string with_space(std::string_view text) {
    std::string trimmed = text::trim(text);
    if (trimmed.empty()) return trimmed;
    return trimmed + " ";
}

}  // namespace

namespace detail {

std::size_t deferred_nesting() { return deferred_depth; }

void run_all(std::vector<std::function<void()>>& callbacks) {
    std::exception_ptr first;
    for (auto& callback : callbacks) {
        try {
            // An empty function is recorded as a failure like a thrown one, and the callbacks
            // after it still run.
            if (!callback) throw std::bad_function_call();
            callback();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

std::string translate_output(std::string_view text, bool colour, bool crlf) {
    // Declared outside the branch because text may view it until the loop ends.
    std::string stripped;
    if (!colour) {
        stripped = strip_sgr(text);
        text = stripped;
    }
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 1);
    const std::string_view line_end = crlf ? "\r\n" : "\n";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Within one text a CR LF pair counts as a single line end, so it doesn't grow into CR CR
        // LF, and a lone CR passes through. With crlf set, "a\nb\r\nc\rd" becomes
        // "a\r\nb\r\nc\rd".
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += line_end;
            ++i;
        } else if (c == '\n') {
            out += line_end;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace detail

// Members are built in declaration order, so ui receives this session before the guard, the
// buffers and the sinks exist.
session::session(session_options options, repl* engine)
    : id(options.id.empty() ? detail::guid() : std::move(options.id)),
      engine(engine),
      user(std::move(options.user)),
      ui(*this),
      on_output(std::move(options.on_output)),
      on_error(std::move(options.on_error)),
      on_close(std::move(options.on_close)),
      local(options.local),
      window_columns(options.window_columns),
      window_rows(options.window_rows),
      colour(options.colour),
      error_colour(options.error_colour),
      crlf(options.crlf) {
    std::string initial = options.delimiter;
    if (initial.empty() && engine != nullptr) initial = engine->delimiter;
    delimiter_text = text::trim(initial) + " ";
    ui.screen.ansi = options.interactive;
    if (!options.history_id.empty()) history.set_id(options.history_id);
}

void session::leave(std::unique_lock<std::recursive_mutex>& lock, std::exception_ptr failure) {
    // guarded has already lowered depth. In a nested section the unlock gives back one level of
    // the recursive lock, and output and callbacks wait for the outermost exit.
    if (depth != 0) {
        lock.unlock();
        if (failure) std::rethrow_exception(failure);
        return;
    }
    std::vector<std::function<void()>> batch;
    // Swapped out under the lock, so a callback that defers more work fills a fresh vector, not
    // the one being iterated. That work runs when the callback's own section ends, before the rest
    // of this batch.
    batch.swap(deferred);
    lock.unlock();
    // A destructor lowers the count, so it is restored when run_all rethrows.
    struct nesting {
        nesting() { ++deferred_depth; }
        ~nesting() { --deferred_depth; }
    };
    try {
        flush();
        const nesting level;
        detail::run_all(batch);
    } catch (...) {
        if (!failure) throw;
    }
    if (failure) std::rethrow_exception(failure);
}

void session::write(std::string_view text) {
    // Text arriving after close is dropped, but what was buffered earlier can still be flushed.
    if (closed) return;
    pending_output += detail::translate_output(text, colour, crlf);
}

void session::flush() {
    // Taken before guard and held through the sink calls, so concurrent flushes deliver text in
    // the order it was buffered. Calling this with guard held would reverse the lock order. The
    // mutex isn't recursive, so a sink must not enter a guarded section of the same session.
    std::lock_guard out(output_mutex);
    std::string output;
    std::string errors;
    std::function<void(std::string_view)> output_sink;
    std::function<void(std::string_view)> error_sink;
    {
        std::lock_guard lock(guard);
        output.swap(pending_output);
        errors.swap(pending_errors);
        // Copied under the guard, so a sink replaced meanwhile doesn't disturb the call below.
        if (!output.empty()) output_sink = on_output;
        if (!errors.empty()) error_sink = on_error;
    }
    if (!output.empty() && output_sink) output_sink(output);
    if (!errors.empty() && error_sink) error_sink(errors);
}

session& session::log(const std::string& text) { return log_values(value::array_of({value(text)})); }

session& session::log_values(value values) {
    guarded([&] { ui.log_values(std::move(values)); });
    return *this;
}

session& session::error(const std::string& text) {
    value values = value::array_of({value(text)});
    bool to_error_sink = false;
    // Without an error sink the values take the log path, even when no prompt is drawn.
    guarded([&] { to_error_sink = on_error && !ui.screen.ansi; });
    if (to_error_sink) guarded([&] { ui.error_values(values); });
    else log_values(std::move(values));
    return *this;
}

std::uint64_t session::columns() const {
    std::lock_guard lock(guard);
    return window_columns;
}

void session::delimiter(std::string_view text) {
    guarded([&] {
        delimiter_text = with_space(text);
        if (ui.active && ui.current_run.command_line) ui.delimiter(full_delimiter());
    });
}

std::string session::full_delimiter() const {
    // The recursive guard lets the delimiter setters call this inside their own section.
    std::lock_guard lock(guard);
    return delimiter_text + mode_delimiter_text.value_or("");
}

void session::mode_delimiter(std::string_view text) {
    guarded([&] {
        mode_delimiter_text = text::trim(text) + " ";
        if (ui.active && ui.current_run.command_line) ui.delimiter(full_delimiter());
    });
}

// The argument's value is ignored: true and false both clear the mode's text. A string literal
// also selects this overload, because pointer to bool beats a conversion to string_view, so pass
// text as a string or string_view.
void session::mode_delimiter(bool) {
    guarded([&] {
        mode_delimiter_text.reset();
        if (ui.active && ui.current_run.command_line) ui.delimiter(delimiter_text);
    });
}

void session::resize(std::uint64_t columns, std::uint64_t rows) {
    guarded([&] {
        // Compared before window_columns is overwritten. Going from 80x24 to 80x30 only refreshes
        // and emits no event.
        const bool wider_or_narrower = columns != window_columns;
        window_columns = columns;
        window_rows = rows;
        // The terminal has wrapped the drawn rows anew: where they lie now is its to say.
        if (wider_or_narrower) ui.ask_position();
        else ui.refresh();
        // Told once the guard is left: a listener may set a prompt that fits the new width.
        if (wider_or_narrower && engine != nullptr && engine->requested("resize")) {
            repl* const owner = engine;
            deferred.push_back([owner] { owner->emit("resize", value()); });
        }
    });
}

void session::feed(std::string_view bytes) {
    guarded([&] {
        if (closed) return;
        std::vector<key> keys;
        if (bytes.empty()) {
            // Whichever waits have run out.
            const auto now = std::chrono::steady_clock::now();
            if (ui.position_asked() && now - ui.position_asked_at() >= std::chrono::milliseconds(ui::position_wait_ms))
                ui.position_unknown();
            // Elapsed time is checked again here, so an early call with no bytes completes
            // nothing. A negative wait means the decoder holds nothing back.
            const int wait = decoder.wait_ms();
            if (wait >= 0 && now - last_input >= std::chrono::milliseconds(wait)) decoder.silence(keys);
        } else {
            last_input = std::chrono::steady_clock::now();
            // A sequence cut by the end of the read (an ESC alone, the start of a paste's
            // mark) waits for the rest, or for the silence that completes it as it is.
            decoder.read(bytes, keys);
        }
        // Every begin_batch is matched by an end_batch, also when a key throws.
        ui.begin_batch();
        try {
            for (const auto& k : keys) ui.keypress(k);
        } catch (...) {
            ui.end_batch();
            throw;
        }
        ui.end_batch();
    });
}

int session::input_wait() const {
    std::lock_guard lock(guard);
    const auto now = std::chrono::steady_clock::now();
    const auto left = [&](std::chrono::steady_clock::time_point since, int wait) {
        const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
        // Clamped at 0, since a negative result would read as no wait at all. A wait of 50 with 20
        // ms passed leaves 30; with 70 passed it leaves 0.
        return static_cast<int>(std::max<long long>(0, wait - passed));
    };
    int result = -1;
    if (const int wait = decoder.wait_ms(); wait >= 0) result = left(last_input, wait);
    if (ui.position_asked()) {
        const int position = left(ui.position_asked_at(), ui::position_wait_ms);
        result = result < 0 ? position : std::min(result, position);
    }
    return result;
}

void session::close() {
    bool first = false;
    guarded([&] {
        if (closed) return;
        closed = true;
        first = true;
        ui.typeahead.clear();
    });
    // Only the call that set closed goes on, so on_close and the close event happen once.
    if (!first) return;
    cancel_commands();
    if (engine != nullptr) {
        guarded([&] { ui.detach(engine); });
        // This may release the registry's reference, and members are still used below, so the
        // caller must keep the session alive.
        engine->server.remove(*this);
    }
    if (on_close) on_close();
    emit("close", value::object_of({{"sessionId", id}}));
}

void session::end() {
    guarded([&] {
        input_ended = true;
        check_idle();
    });
}

void session::check_idle() {
    if (!input_ended || closed || !ui.typeahead.empty() || !ui.active || ui.paused || ui.attached == nullptr) return;
    // Keeps the session alive until the callback runs; it throws if no shared_ptr owns the
    // session.
    auto self = shared_from_this();
    if (ui.current_run.command_line) {
        // Commands still queued or running postpone the exit to a later check.
        if (queue.empty() && !current) {
            repl* target = ui.attached;
            deferred.push_back([self, target] { target->exit(value::object_of({{"sessionId", self->id}})); });
        }
        return;
    }
    // A prompt other than the command line can get no more input, so it and the commands are
    // cancelled.
    deferred.push_back([self] {
        self->guarded([&] { self->ui.cancel(); });
        self->cancel_commands();
    });
}

void session::get_keypress_result(const std::string& key_name, const std::string& line,
                                  std::function<void(value error, value result)> callback) {
    if (!callback) callback = [](value, value) {};
    if (key_name == "tab") return get_autocomplete(line, std::move(callback));
    // Tab has returned above, so only other keys break a run of tab presses.
    guarded([&] { tab_presses = 0; });
    if (key_name != "up" && key_name != "down") return;
    value result;
    {
        std::lock_guard lock(history.mutex);
        // Down without browsing and Up at the oldest entry leave the line as it is.
        if (auto next = history.browse(key_name == "up", line)) result = value(std::move(*next));
    }
    // Called after history.mutex is released, so the callback may use the history. An empty result
    // means the line stays as it is.
    callback(value(), std::move(result));
}

void server::remove(const session& s) {
    std::lock_guard lock(mutex);
    // Matched by address, not id; a session that isn't registered changes nothing.
    std::erase_if(sessions, [&](const std::shared_ptr<session>& held) { return held.get() == &s; });
}

}  // namespace ze::console::repl
