#pragma once
// The interface controller of a session: asks a run of questions one after another, draws
// the current prompt through a screen with the cursor where the widget wants it, routes
// every key (Ctrl-C, Ctrl-L, Ctrl-D, history keys, the rest to the widget), prints logged
// output above the prompt, and keeps keys that arrive while no prompt is shown.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/repl/key.hpp"
#include "console/repl/line_editor.hpp"
#include "console/repl/prompt_widget.hpp"
#include "console/repl/text.hpp"
#include "console/repl/value.hpp"

namespace ze::console::repl {

class repl;
class session;

class ui {
public:
    struct run {
        std::vector<question> questions;
        std::uint64_t index = 0;
        value answers;
        std::function<void(value)> callback;
        bool command_line = false;
    };

    explicit ui(ze::console::repl::session& owner);
    ~ui();
    ui(const ui&) = delete;
    ui& operator=(const ui&) = delete;

    // Guarded operations.
    void attach(repl* engine);
    void detach(repl* engine);
    std::string input() const;
    void input(const std::string& text);
    void refresh();
    void delimiter(const std::string& text);
    void prompt_command_line(const std::string& message, std::function<void(value)> callback);
    void log_values(value values);
    void error_values(const value& values);
    void imprint();
    void cancel();

    // Steps run inside a caller's guarded section.
    void render();
    void keypress(const key& k);
    void handle_key(const key& k);
    void next_question();
    void default_sigint();
    // Keys decoded from one read are applied as one batch, drawn once at its end.
    void begin_batch();
    void end_batch();
    // After the window's width changed: asks the terminal where its cursor is, and draws
    // the prompt again once it says (a "position" key) or hasn't in position_wait_ms (a
    // terminal answers at once; one that never does is redrawn as before, a second late).
    void ask_position();
    void position_unknown();
    bool position_asked() const { return position_asked_; }
    std::chrono::steady_clock::time_point position_asked_at() const { return position_asked_at_; }
    static constexpr int position_wait_ms = 1000;

    repl* attached = nullptr;
    ze::console::repl::session& session;
    ze::console::repl::screen screen;
    std::unique_ptr<prompt_widget> widget;
    bool active = false;
    bool paused = false;
    std::string prompt_text;
    run current_run;
    std::function<void()> sigint_handler;
    std::int32_t sigint_count = 0;
    std::deque<key> typeahead;
    std::function<value(value)> log_transform;

private:
    // A frame laid out at a width: its lines, the row each starts on, its rows, and where
    // the cursor goes.
    struct frame {
        std::vector<std::string> lines;
        std::vector<std::uint64_t> starts;
        std::uint64_t rows = 0;
        std::uint64_t last_row = 0;  // the row the cursor stands on after the last line
        bool full = false;           // the last line fills its last row exactly
        text::line_layout last{};    // of the last line
        std::uint64_t end_width = 0;  // columns of the last line
        std::uint64_t line = 0, column = 0;  // the cursor in lines and columns
        std::uint64_t target_row = 0, target_column = 0;
    };
    frame lay_frame(const rendering& r, std::uint64_t width) const;
    // The frame's lines from `from` on, then the cursor moved to its place.
    void append_lines(std::string& out, const frame& f, std::size_t from) const;
    // Records the frame as the block on the terminal.
    void drew(const frame& f, const rendering& r, std::uint64_t width);
    void draw();
    bool draw_appended(const rendering& r, std::uint64_t width);
    bool draw_changed(const frame& f, std::uint64_t width);
    void erase();
    // The terminal's answer: the cursor is on the given screen row and column (from 1).
    void position(std::uint64_t row, std::uint64_t column);
    // The block no longer stands where the terminal's rows were counted (text went above
    // it, the screen was cleared, the prompt ended): older drawings are out of its reach,
    // and an answer asked for before would be stale.
    void moved_away();

    bool position_asked_ = false;
    std::chrono::steady_clock::time_point position_asked_at_{};
    // Rows of older drawings of the block that a narrower window pushed above the top of
    // the screen (into the history of tmux and other terminals that rewrap), where no
    // redraw reaches them: the lines they make, in columns, the nearest to the block last.
    // A wider window brings them back into view right above the block, where they are
    // erased. Anything written above the block puts them out of its reach.
    std::vector<std::uint64_t> pushed_;
    // The screen row of the block's top where the terminal has said it (its answer, a
    // cleared screen); none once anything is written above the block.
    std::optional<std::uint64_t> top_;

    // Where a block taller than the window stands: the screen row of its first row (above
    // the screen, so less than 0) in a window of the given height; none where not known.
    struct placement {
        std::int64_t top = 0;
        std::uint64_t height = 0;
    };
    std::optional<placement> on_screen_;
    std::uint64_t drawn_height_ = 0;  // the window's height at the last whole frame

    bool batching_ = false;
    // The next frame is the first of a command line's prompt: it starts on a row of its own.
    bool new_line_ = false;
    bool dirty_ = false;
    // What the last full or appended frame drew, so that text typed at the end of the
    // line is written alone instead of redrawing the whole frame.
    struct drawn_frame {
        std::string text;
        std::uint64_t width = 0;             // terminal columns it was drawn for
        std::uint64_t last_line_start = 0;   // row where its last line starts
        std::uint64_t last_line_width = 0;   // the cursor's column on the last row (below the margin)
        std::uint64_t rows = 0;
        std::uint64_t cursor_row = 0;
        bool valid = false;
    } drawn_;
    // The lines of the block on the terminal and where its cursor stands, as drawn: after
    // a resize the terminal has wrapped them again to its new width (tmux, VTE and most
    // others do), and the erase must start from where the block's top is now.
    struct laid_block {
        std::vector<std::string> lines;  // hard lines; a last full row adds an empty one
        std::uint64_t cursor_line = 0;
        std::uint64_t cursor_column = 0;
        std::uint64_t width = 0;  // 0: nothing drawn
    } laid_;
    // Sets the screen's rows and cursor row as the block lies at a new width.
    void rewrapped(std::uint64_t width);
};

namespace detail {
// The text of logged values: strings as they are, arrays joined with blanks.
std::string join_logged(const value& values);
}  // namespace detail

}  // namespace ze::console::repl
