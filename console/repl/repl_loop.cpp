// The interactive loop: the terminal feeds the local session, the command line's answer
// becomes a queued line, and the line's completion puts the prompt up again.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>

#include "console/ansi/style_builder.hpp"
#include "console/repl/autocomplete.hpp"
#include "console/repl/repl.hpp"
#include "console/repl/text.hpp"
#include "core/text/printable.hpp"

namespace ze::console::repl {

namespace {

// A standard descriptor left closed would be the number the terminal's wake pipe gets,
// and the session's own output would then land in it: each gets /dev/null instead.
void occupy_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

repl& repl::show() {
    {
        std::lock_guard lock(run_mutex);
        if (running) return *this;
        running = true;
        exit_code.reset();
    }
    try {
        occupy_closed_standard_descriptors();
        const bool input_terminal = ::isatty(0) == 1;
        const bool at_terminal = input_terminal && ::isatty(1) == 1;
        // A terminal that can't move the cursor gets no line editor drawn with escape
        // sequences, but its own line input, with the prompt written before each line.
        const bool line_input = at_terminal && ansi::detail::dumb_terminal();
        impl::posix::terminal::line_input(line_input);
        const auto [columns, rows] = impl::posix::terminal::size();
        local.guarded([&] {
            local.window_columns = columns;
            local.window_rows = rows;
            local.crlf = input_terminal;
            local.colour = ansi::detail::styling_enabled(ansi::standard_output);
            local.error_colour = ansi::detail::styling_enabled(ansi::standard_error);
            local.ui.screen.ansi = at_terminal && !line_input;
            local.ui.screen.echoed = line_input;
            local.input_ended = false;
        });
        std::weak_ptr<session> weak = local_session;
        terminal.start(
            [weak](std::string_view bytes) {
                if (auto s = weak.lock()) s->feed(bytes);
            },
            [weak](std::uint64_t c, std::uint64_t r) {
                if (auto s = weak.lock()) s->resize(c, r);
            },
            [weak] {
                if (auto s = weak.lock()) s->end();
            },
            [weak] {
                auto s = weak.lock();
                return s ? s->input_wait() : -1;
            });
        ui.attach(this);
        show_prompt(local);
    } catch (...) {
        // A session that can't take input would wait for keys for ever: it ends at once.
        std::string message = "unknown error";
        try {
            throw;
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        std::cerr << ansi::detail::apply_color(ansi::color::red, "error: " + message, ansi::standard_error) << "\n";
        try {
            exit(value::object_of({{"code", value(variant(1.0))}}));
        } catch (...) {
            {
                std::lock_guard lock(run_mutex);
                exit_code = 1;
                running = false;
            }
            run_changed.notify_all();
        }
    }
    return *this;
}

void repl::show_prompt(session& s) {
    auto self = s.shared_from_this();
    std::weak_ptr<session> weak = self;
    s.guarded([&] {
        if (s.closed || s.ui.attached == nullptr || (s.ui.active && !s.ui.paused)) return;
        auto answer = [this, weak](value answers) {
            auto held = weak.lock();
            if (!held) return;
            const std::string answer = detail::js::to_string(answers.find("command").data());
            // A pasted text of several lines runs them one after another, as if each had
            // been typed and entered; the prompt comes back after the last.
            std::vector<std::shared_ptr<command_wrapper>> lines;
            for (const std::string& typed : text::split(answer, '\n')) {
                const std::string trimmed = text::trim(typed);
                emit("client_prompt_submit", value(trimmed));
                if (trimmed.empty()) continue;
                auto wrapper = enqueue(trimmed, value::object_of({{"sessionId", held->id}}));
                const std::size_t end = typed.find_last_not_of(" \t\n\r");
                wrapper->history_line = end == std::string::npos ? std::string() : typed.substr(0, end + 1);
                wrapper->recorded = !answers.find("end_of_input").defined();
                lines.push_back(std::move(wrapper));
            }
            if (lines.empty()) return show_prompt(*held);
            lines.back()->on_done = [this, weak](value, value) {
                if (auto again = weak.lock()) show_prompt(*again);
            };
            held->guarded([&] {
                for (auto& wrapper : lines) held->queue.push_back(wrapper);
                if (!drain_inline) queue_handler(*held);
            });
            if (drain_inline) drain(*held);
        };
        s.ui.prompt_command_line(s.full_delimiter(), std::move(answer));
    });
}

void repl::leave_mode(session& s) {
    s.guarded([&] { s.mode.clear(); });
    {
        std::lock_guard lock(s.history.mutex);
        s.history.entries = std::move(s.history.saved_entries);
        s.history.saved_entries.clear();
        s.history.position = s.history.saved_position;
        s.history.saved_position = 0;
        s.history.edits.clear();
        s.history.in_mode = false;
    }
    s.mode_delimiter(false);
    value last;
    {
        std::lock_guard lock(s.history.mutex);
        if (!s.history.entries.empty()) last = value(s.history.entries.back());
    }
    emit("mode_exit", last);
}

void repl::on_keypress(session& s, const value& error, const value& result) {
    if (error.defined() && !std::holds_alternative<variant::null>(error.data()->base())) return;
    if (!result.defined()) return;
    if (std::holds_alternative<variant::list>(result.data()->base())) {
        // Candidates are file names too: their control bytes are shown, never sent.
        std::vector<std::string> shown = result.strings();
        for (auto& item : shown) item = core::text::printable(item);
        // Names from outside: every row of the listing set off, however a name looks.
        const std::uint64_t columns = s.columns() == 0 ? 80 : s.columns();
        std::string table = text::set_off(utilities::prettify_array(shown, columns > 2 ? columns - 2 : 1), columns);
        if (!table.empty() && table.back() == '\n') table.pop_back();
        s.guarded([&] {
            s.ui.imprint();
            s.log(table);
        });
        return;
    }
    s.ui.input(detail::js::to_string(result.data()));
}

}  // namespace ze::console::repl
