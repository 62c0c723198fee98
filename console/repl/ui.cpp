#include "console/repl/ui.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "console/repl/repl.hpp"
#include "console/repl/session.hpp"
#include "console/repl/text.hpp"

namespace ze::console::repl {

namespace {

thread_local bool replaying = false;

bool is_array(const value& v) { return v.defined() && std::holds_alternative<variant::list>(v.data()->base()); }

}  // namespace

namespace detail {

std::string join_logged(const value& values) {
    const variant* v = values.data();
    if (v == nullptr) return js::inspect(v);
    if (const auto* s = std::get_if<std::string>(&v->base())) return *s;
    if (const auto* list = std::get_if<variant::list>(&v->base())) {
        std::string out;
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (i != 0) out += ' ';
            const variant& element = (*list)[i];
            if (const auto* s = std::get_if<std::string>(&element.base())) out += *s;
            else out += js::inspect(&element);
        }
        return out;
    }
    return js::inspect(v);
}

}  // namespace detail

ui::ui(ze::console::repl::session& owner) : session(owner) {
    screen.write = [this](std::string_view bytes) { session.write(bytes); };
    screen.width = [this] { return session.columns(); };
    screen.ansi = true;
}

ui::~ui() = default;

void ui::attach(repl* engine) {
    session.guarded([&] {
        attached = engine;
        refresh();
    });
}

void ui::detach(repl* engine) {
    session.guarded([&] {
        if (attached != engine) return;
        if (active) erase();
        active = false;
        paused = false;
        current_run = run{};
        attached = nullptr;
    });
}

std::string ui::input() const {
    std::lock_guard lock(session.guard);
    return widget && active ? widget->line() : std::string();
}

void ui::input(const std::string& text) {
    session.guarded([&] {
        if (!widget) return;
        widget->line(text);
        render();
    });
}

void ui::refresh() {
    session.guarded([&] { render(); });
}

void ui::delimiter(const std::string& text) {
    session.guarded([&] {
        if (!widget) return;
        widget->message = text;
        prompt_text = text::trim(text) + " ";
        refresh();
    });
}

void ui::prompt_command_line(const std::string& message, std::function<void(value)> callback) {
    run r;
    question q;
    q.type = "input";
    q.name = "command";
    q.message = message;
    r.questions.push_back(std::move(q));
    r.callback = std::move(callback);
    r.command_line = true;
    session.guarded([&] {
        if (attached == nullptr) return;
        if (active) throw std::logic_error("UI Prompt called when already mid prompt.");
        for (const auto& asked : r.questions) (void)make_prompt(asked);
        current_run = std::move(r);
        current_run.answers = value(variant(variant::map{}));
        active = true;
        paused = false;
        new_line_ = true;
        next_question();
    });
}

void ui::erase() {
    if (screen.ansi) {
        // Output may come before the redraw of a resize: the block lies at the new width.
        if (const std::uint64_t w = screen.width ? screen.width() : 0; w != 0 && w != laid_.width) rewrapped(w);
        const std::string sequence = screen.erase_sequence();
        if (!sequence.empty()) screen.write(sequence);
    } else if (screen.echoed) {
        // What comes now goes below the prompt, which is written again after it.
        if (screen.prompt_written) screen.write("\n");
        screen.prompt_written = false;
    } else {
        screen.pending.reset();
    }
    drawn_.valid = false;
    moved_away();  // what is written now comes between the block and what lies above it
}

void ui::log_values(value values) {
    session.guarded([&] {
        if (log_transform) {
            value transformed = log_transform(values);
            const variant* t = transformed.data();
            if (t != nullptr && std::holds_alternative<std::string>(t->base()) && std::get<std::string>(t->base()).empty())
                return;
            if (is_array(transformed)) values = std::move(transformed);
            else values = value::array_of({transformed});
        }
        const std::string out = detail::join_logged(values) + "\n";
        if (active && !paused && attached != nullptr) {
            erase();
            session.write(out);
            render();
        } else {
            session.write(out);
        }
    });
}

void ui::error_values(const value& values) {
    session.guarded([&] {
        if (session.closed) return;
        session.pending_errors +=
            detail::translate_output(detail::join_logged(values) + "\n", session.error_colour, session.crlf);
    });
}

void ui::imprint() {
    session.guarded([&] {
        if (attached == nullptr || !widget || !active) return;
        // A pasted line of several lines stays lines, its tabs blanks, as it was drawn.
        std::string shown = prompt_text;
        bool first = true;
        for (std::string line : text::split(widget->line(), '\n')) {
            std::replace(line.begin(), line.end(), '\t', ' ');
            if (!first) shown += '\n';
            first = false;
            shown += text::visible(line);
        }
        log_values(value::array_of({value(shown)}));
    });
}

void ui::cancel() {
    session.guarded([&] {
        if (!active) return;
        if (widget) {
            moved_away();
            screen.done();
            drawn_.valid = false;
        }
        active = false;
        paused = false;
        current_run = run{};
    });
}

void ui::begin_batch() { batching_ = true; }

void ui::end_batch() {
    batching_ = false;
    if (dirty_) render();
}

void ui::render() {
    if (batching_) {
        dirty_ = true;
        return;
    }
    draw();
}

void ui::draw() {
    dirty_ = false;
    if (!widget || !active || paused) return;
    // Drawn once the terminal has said where the rows it wrapped anew lie: a frame drawn
    // before would make its answer stale.
    if (position_asked_ && screen.ansi) return;
    if (!screen.ansi && screen.echoed) {
        if (!screen.prompt_written) screen.write(widget->get_question());
        screen.prompt_written = true;
        return;
    }
    const rendering r = widget->render();
    if (!screen.ansi) {
        screen.pending = r.text;
        return;
    }
    std::uint64_t w = screen.width ? screen.width() : 0;
    if (w == 0) w = 1;
    if (draw_appended(r, w)) return;

    if (laid_.width != w) rewrapped(w);
    const frame f = lay_frame(r, w);
    if (draw_changed(f, w)) return drew(f, r, w);
    on_screen_.reset();
    std::string out = screen.erase_sequence();
    if (new_line_) {
        // A command may have left the cursor after text of its own that has no line feed.
        // As many blanks as the terminal is wide end on the next row then (the text stays
        // above), and exactly fill the row when the cursor was at its start, where the
        // carriage return goes back: the prompt gets a row of its own without a question
        // to the terminal, and nothing a command printed is erased.
        new_line_ = false;
        out.append(w, ' ');
        out += '\r';
    }
    out.reserve(out.size() + r.text.size() + 16);
    append_lines(out, f, 0);
    screen.write(out);
    drew(f, r, w);
}

ui::frame ui::lay_frame(const rendering& r, std::uint64_t w) const {
    frame f;
    f.lines = text::split(r.text, '\n');
    f.end_width = text::width(f.lines.back());
    f.line = f.lines.size() - 1;
    f.column = f.end_width;
    if (r.cursor) {
        f.line = std::min<std::uint64_t>(r.cursor->first, f.lines.size() - 1);
        f.column = r.cursor->second;
    }
    f.starts.reserve(f.lines.size() + 1);
    for (std::size_t i = 0; i < f.lines.size(); ++i) {
        f.last = text::lay_out(f.lines[i], w, i == f.line ? f.column : 0);
        f.starts.push_back(f.rows);
        if (i == f.line) {
            f.target_row = f.rows + f.last.cursor_row;
            f.target_column = f.last.cursor_column;
        }
        f.rows += f.last.end_row + 1;
    }
    f.last_row = f.rows - 1;
    if (f.last.end_column >= w) {
        // The last row is full: the terminal waits to wrap; a line feed puts the cursor
        // where the next character would go.
        f.full = true;
        f.last_row = f.rows;
        ++f.rows;
    }
    return f;
}

void ui::append_lines(std::string& out, const frame& f, std::size_t from) const {
    for (std::size_t i = from; i < f.lines.size(); ++i) {
        out += f.lines[i];
        if (i + 1 < f.lines.size()) out += "\r\n";
    }
    if (f.full) out += "\r\n";
    const std::uint64_t up = std::min(f.target_row, f.last_row);
    if (up < f.last_row) out += "\x1b[" + std::to_string(f.last_row - up) + "A";
    out += "\r";
    if (f.target_column != 0) out += "\x1b[" + std::to_string(f.target_column) + "C";
}

void ui::drew(const frame& f, const rendering& r, std::uint64_t w) {
    screen.rows = f.rows;
    screen.cursor_row = std::min(f.target_row, f.last_row);
    laid_.lines.assign(f.lines.begin(), f.lines.end());
    laid_.cursor_line = f.line;
    laid_.cursor_column = f.column;
    if (f.full) {
        laid_.lines.emplace_back();
        if (f.line + 1 == f.lines.size() && f.column == f.end_width) {
            laid_.cursor_line = f.lines.size();
            laid_.cursor_column = 0;
        }
    }
    laid_.width = w;
    // A block taller than the window ends on the screen's last row, where writing it
    // scrolled to (a partial redraw has placed it already).
    const std::uint64_t height = session.window_rows;
    if (!on_screen_) {
        drawn_height_ = height;
        if (height != 0 && f.rows > height)
            on_screen_ = placement{static_cast<std::int64_t>(height) - static_cast<std::int64_t>(f.rows), height};
    }

    const bool cursor_at_end = f.line == f.lines.size() - 1 && f.column == f.end_width;
    drawn_ = {cursor_at_end ? r.text : std::string(), w, f.starts.back(), f.full ? 0 : f.last.end_column,
              f.rows, screen.cursor_row, cursor_at_end};
}

// A block taller than the window: a whole frame drawn again would scroll its top rows into
// the terminal's history once more on every key, leaving a copy there each time. Where
// the rows that change and the cursor are on the screen, only the rows from the first
// line that changed are drawn again (none when only the cursor moved).
bool ui::draw_changed(const frame& f, std::uint64_t w) {
    const std::uint64_t height = session.window_rows;
    if (!on_screen_ || on_screen_->height != height || new_line_ || height == 0 || screen.rows <= height ||
        laid_.width != w || laid_.lines.empty())
        return false;
    // The first line that differs from the block as it lies (the frame's lines, and an
    // empty one after a full last row), and no further than the last line of either: from
    // its start the rows are drawn again.
    const std::size_t count = f.lines.size() + (f.full ? 1 : 0);
    std::size_t same = 0;
    while (same < count && same < laid_.lines.size() &&
           (same < f.lines.size() ? std::string_view(f.lines[same]) : std::string_view()) == laid_.lines[same])
        ++same;
    const bool unchanged = same == count && same == laid_.lines.size();
    same = std::min({same, laid_.lines.size() - 1, f.lines.size() - 1});
    // Where that line starts, counted as the whole block's rows are.
    std::uint64_t from = 0;
    std::uint64_t rows = 0;
    for (std::size_t i = 0; i < laid_.lines.size(); ++i) {
        if (i == same) from = rows;
        rows += text::lay_out(laid_.lines[i], w, 0).end_row + 1;
    }
    if (rows != screen.rows) return false;
    if (unchanged) from = std::min(f.target_row, f.last_row);
    // Each row it moves through on the screen; and the new block's top where it will stand.
    const std::int64_t top = on_screen_->top;
    const auto shown = [&](std::uint64_t row, std::int64_t block_top) {
        return block_top + static_cast<std::int64_t>(row) >= 0;
    };
    const std::int64_t new_top = top + static_cast<std::int64_t>(f.rows) > static_cast<std::int64_t>(height)
                                     ? static_cast<std::int64_t>(height) - static_cast<std::int64_t>(f.rows)
                                     : top;
    if (!shown(screen.cursor_row, top) || !shown(from, top) || !shown(std::min(f.target_row, f.last_row), new_top))
        return false;
    std::string out;
    if (screen.cursor_row > from) out += "\x1b[" + std::to_string(screen.cursor_row - from) + "A";
    else if (screen.cursor_row < from) out += "\x1b[" + std::to_string(from - screen.cursor_row) + "B";
    if (unchanged) {
        out += "\r";
        if (f.target_column != 0) out += "\x1b[" + std::to_string(f.target_column) + "C";
    } else {
        // Erased as the whole block is: never from the first column of the screen's top row.
        out += "\r\x1b[K\x1b[C\x1b[J\r";
        append_lines(out, f, same);
    }
    screen.write(out);
    on_screen_->top = new_top;
    return true;
}

void ui::moved_away() {
    on_screen_.reset();
    pushed_.clear();
    position_asked_ = false;
    top_.reset();
}

void ui::ask_position() {
    if (!screen.ansi || screen.rows == 0 || !widget || !active || paused) return render();
    session.write("\x1b[6n");
    position_asked_ = true;
    position_asked_at_ = std::chrono::steady_clock::now();
}

void ui::position_unknown() {
    if (!position_asked_) return;
    position_asked_ = false;
    render();
}

void ui::position(std::uint64_t row, std::uint64_t column) {
    if (!position_asked_) return;
    position_asked_ = false;
    on_screen_.reset();
    if (!widget || !active || paused || screen.rows == 0) return;
    std::uint64_t w = screen.width ? screen.width() : 0;
    if (w == 0) w = 1;
    const std::uint64_t rows_before = screen.rows;
    if (laid_.width != w) rewrapped(w);
    const std::uint64_t cursor = row == 0 ? 0 : row - 1;
    const std::uint64_t cursor_column =
        laid_.cursor_line < laid_.lines.size()
            ? text::lay_out(laid_.lines[laid_.cursor_line], w, laid_.cursor_column).cursor_column
            : 0;
    if (cursor == 0 && column <= 1 && cursor_column != 0) {
        // The row the cursor stood on went above the top itself: the terminal (tmux) puts the
        // cursor in the top left corner then, and its answer can't say how many rows went.
        // It keeps the block's last row where it was (the rows below it are blank), so with
        // the top known the count follows; else at least the rows down to the cursor's went.
        std::uint64_t went = screen.cursor_row + 1;
        if (top_) {
            const std::uint64_t last = *top_ + rows_before - 1;
            if (screen.rows > last + 1) went = std::max(went, screen.rows - 1 - last);
        }
        pushed_.push_back(went * w);
        top_ = 0;
    } else if (screen.cursor_row > cursor) {
        // The block's first rows went above the top: the redraw starts at the top, and
        // they stay above it.
        pushed_.push_back((screen.cursor_row - cursor) * w);
        top_ = 0;
    } else {
        // Rows right above the block that older drawings have come back into: erased with it.
        std::uint64_t room = cursor - screen.cursor_row;
        std::uint64_t above = 0;
        while (!pushed_.empty() && room > 0) {
            const std::uint64_t rows = std::max<std::uint64_t>(1, (pushed_.back() + w - 1) / w);
            const std::uint64_t shown = std::min(rows, room);
            above += shown;
            room -= shown;
            if (shown < rows) {
                pushed_.back() = (rows - shown) * w;
                break;
            }
            pushed_.pop_back();
        }
        screen.rows += above;
        screen.cursor_row += above;
        top_ = cursor - screen.cursor_row;
    }
    drawn_.valid = false;
    render();
}

void ui::rewrapped(std::uint64_t width) {
    on_screen_.reset();
    if (screen.rows == 0 || laid_.width == 0 || laid_.lines.empty()) return;
    std::uint64_t rows = 0;
    std::uint64_t cursor_row = 0;
    for (std::size_t i = 0; i < laid_.lines.size(); ++i) {
        const bool here = i == laid_.cursor_line;
        const text::line_layout layout = text::lay_out(laid_.lines[i], width, here ? laid_.cursor_column : 0);
        if (here) cursor_row = rows + std::min(layout.cursor_row, layout.end_row);
        rows += layout.end_row + 1;
    }
    screen.rows = rows;
    screen.cursor_row = std::min(cursor_row, rows - 1);
    laid_.width = width;
}

// Text typed at the end of the line: the frame differs from the drawn one only by text
// appended after the cursor, so writing that text moves the terminal exactly as a full
// redraw would, without sending the whole line again (a paste stays linear).
bool ui::draw_appended(const rendering& r, std::uint64_t w) {
    // Only a frame that the cursor ended: its last row and column are known.
    if (!drawn_.valid || drawn_.width != w || screen.rows != drawn_.rows || screen.cursor_row != drawn_.cursor_row ||
        screen.rows == 0)
        return false;
    if (r.text.size() <= drawn_.text.size() || r.text.compare(0, drawn_.text.size(), drawn_.text) != 0) return false;
    const std::string_view appended = std::string_view(r.text).substr(drawn_.text.size());
    // Plain ASCII only: each byte one column, so the rows follow from the count alone.
    for (const char c : appended) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    }
    if (appended.empty()) return false;
    // The cursor at the end of the last line (of several, after a paste).
    if (r.cursor) {
        const std::size_t last_line = r.text.rfind('\n');
        const auto lines = static_cast<std::uint64_t>(std::count(r.text.begin(), r.text.end(), '\n'));
        const std::string_view last = last_line == std::string::npos ? std::string_view(r.text)
                                                                      : std::string_view(r.text).substr(last_line + 1);
        if (r.cursor->first != lines || r.cursor->second != text::width(last)) return false;
    }
    // The cursor stands on the last row drawn, last_line_width columns in (never at the
    // margin: a full row got its line feed). The bytes fill that row and wrap.
    const std::uint64_t total = drawn_.last_line_width + appended.size();
    const std::uint64_t rows_more = (total - 1) / w;
    std::uint64_t column = total - rows_more * w;
    std::string out(appended);
    std::uint64_t last_row = drawn_.rows - 1 + rows_more;
    if (column >= w) {
        out += "\r\n";
        ++last_row;
        column = 0;
    }
    screen.rows = last_row + 1;
    screen.cursor_row = last_row;
    screen.write(out);
    if (!laid_.lines.empty()) {
        // The cursor stood at the end of the last line; the bytes are one column each.
        laid_.lines.back().append(appended);
        laid_.cursor_line = laid_.lines.size() - 1;
        laid_.cursor_column += appended.size();
        if (column == 0) {
            laid_.lines.emplace_back();
            ++laid_.cursor_line;
            laid_.cursor_column = 0;
        }
    }
    drawn_.text = r.text;
    drawn_.last_line_width = column;
    drawn_.rows = last_row + 1;
    drawn_.cursor_row = last_row;
    // Written downward from the block's last row: past the screen's last, the screen
    // scrolled. A block drawn whole in a window of this height and taller than it now has
    // gone past it.
    const std::uint64_t height = session.window_rows;
    if (on_screen_ && on_screen_->height == height) {
        if (on_screen_->top + static_cast<std::int64_t>(screen.rows) > static_cast<std::int64_t>(height))
            on_screen_->top = static_cast<std::int64_t>(height) - static_cast<std::int64_t>(screen.rows);
    } else if (!on_screen_ && height != 0 && height == drawn_height_ && screen.rows > height) {
        on_screen_ = placement{static_cast<std::int64_t>(height) - static_cast<std::int64_t>(screen.rows), height};
    } else {
        on_screen_.reset();
    }
    return true;
}

void ui::keypress(const key& k) {
    if (k.name == "position") {
        // ESC [ row ; column R: no key of the user's.
        std::uint64_t numbers[2] = {0, 0};
        std::size_t n = 0;
        for (std::size_t i = 2; i < k.sequence.size() && n < 2; ++i) {
            const char c = k.sequence[i];
            if (c >= '0' && c <= '9') numbers[n] = std::min<std::uint64_t>(numbers[n] * 10 + static_cast<std::uint64_t>(c - '0'), 1000000);
            else ++n;
        }
        return position(numbers[0], numbers[1]);
    }
    // The payload holds the whole line: built only when someone listens, or a paste would
    // copy the line once per key.
    if (attached != nullptr && (attached->requested("keypress") || attached->requested("client_keypress"))) {
        value payload = value::object_of({{"key", k.name}, {"value", input()}, {"sessionId", session.id}});
        repl* engine = attached;
        session.deferred.push_back([engine, payload = std::move(payload)] {
            engine->emit("keypress", payload);
            engine->emit("client_keypress", payload);
        });
    }
    if (k.is("c", true)) {
        ++sigint_count;
        if (sigint_handler && session.local) session.deferred.push_back(sigint_handler);
        else default_sigint();
        return;
    }
    sigint_count = 0;
    if (active && widget && !paused) handle_key(k);
    else typeahead.push_back(k);
}

void ui::handle_key(const key& k) {
    if (k.is("l", true)) {
        if (screen.ansi) session.write("\x1b[H\x1b[2J");
        screen.rows = 0;
        screen.cursor_row = 0;
        screen.pending.reset();
        drawn_.valid = false;
        moved_away();
        top_ = 0;
        render();
        return;
    }
    auto after_key = [&] {
        if (widget->done) {
            moved_away();
            draw();
            screen.done();
            drawn_.valid = false;
            const question& q = current_run.questions[current_run.index];
            current_run.answers[q.name] = widget->answer;
            ++current_run.index;
            next_question();
        } else {
            render();
        }
    };
    if (!current_run.command_line) {
        widget->on_key(k);
        return after_key();
    }
    if (k.is("d", true) && widget->line().empty()) {
        // Shown as the line that ends the session, but never typed: kept out of the history.
        current_run.answers["end_of_input"] = value(true);
        widget->line("exit");
        widget->on_key(key{"return", "\r"});
        return after_key();
    }
    auto result_callback = [this](value error, value result) {
        if (attached != nullptr) attached->on_keypress(session, error, result);
    };
    const bool plain = !k.ctrl && !k.meta && !k.shift;
    // Only Tab, Up and Down read the line (browsing keeps it to give back); other keys don't copy it.
    const auto line = [&] {
        return plain && (k.name == "tab" || k.name == "up" || k.name == "down") ? widget->line() : std::string();
    };
    if (plain && (k.name == "up" || k.name == "down" || k.name == "tab")) {
        // A terminal's own line input hands them over inside a line that was shown as typed:
        // a recalled or completed line would run unseen.
        if (screen.echoed) return;
        if (attached != nullptr && !session.current) session.get_keypress_result(k.name, line(), result_callback);
        return;
    }
    if (attached != nullptr && !session.current) session.get_keypress_result(k.name, line(), result_callback);
    widget->on_key(k);
    after_key();
}

void ui::next_question() {
    while (current_run.index < current_run.questions.size()) {
        const question& q = current_run.questions[current_run.index];
        if (!q.when || q.when(current_run.answers)) break;
        ++current_run.index;
    }
    if (current_run.index >= current_run.questions.size()) {
        active = false;
        run finished = std::move(current_run);
        current_run = run{};
        if (finished.callback) {
            session.deferred.push_back([callback = std::move(finished.callback), answers = std::move(finished.answers)] {
                callback(answers);
            });
        }
        return;
    }
    widget = make_prompt(current_run.questions[current_run.index]);
    drawn_.valid = false;
    const std::string& type = current_run.questions[current_run.index].type;
    if (type == "input" || type == "password" || type.empty()) prompt_text = text::trim(widget->message) + " ";
    render();
    if (replaying) return;
    replaying = true;
    try {
        while (!typeahead.empty() && active && widget && !paused) {
            const key k = typeahead.front();
            typeahead.pop_front();
            handle_key(k);
        }
    } catch (...) {
        replaying = false;
        throw;
    }
    replaying = false;
    session.check_idle();
}

void ui::default_sigint() {
    if (sigint_count > 1 || attached == nullptr) {
        repl* engine = attached;
        auto self = session.shared_from_this();
        session.deferred.push_back([engine, self] {
            if (engine != nullptr) engine->exit(value::object_of({{"sessionId", self->id}}));
        });
        return;
    }
    const bool busy = session.current_set || session.current;
    if (busy) {
        if (active && !paused && attached != nullptr) cancel();
        sigint_count = 0;
        auto self = session.shared_from_this();
        session.deferred.push_back([self] { self->cancel_commands(); });
        return;
    }
    if (!text::trim(input()).empty()) {
        imprint();
        input("");
        sigint_count = 0;
        return;
    }
    log_values(value::array_of({value("(^C again to quit)")}));
}

}  // namespace ze::console::repl
