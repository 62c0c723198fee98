#include "ze/pm/journal/terminal_rows.hpp"

#include "core/text/printable.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>

#include "console/repl/text.hpp"
#include "core/text/utf8.hpp"

namespace ze::pm {

namespace {

constexpr char escape = '\x1b';
constexpr std::uint64_t tab_stop = 8;

// The number a control sequence's parameter stands for; 1 when it is left out or 0.
std::uint64_t parameter(std::string_view parameters, std::size_t index) {
    std::size_t at = 0;
    for (; index > 0; --index) {
        at = parameters.find(';', at);
        if (at == std::string_view::npos) return 1;
        ++at;
    }
    std::uint64_t value = 0;
    for (; at < parameters.size() && parameters[at] >= '0' && parameters[at] <= '9'; ++at)
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(parameters[at] - '0'), 100000);
    return value == 0 ? 1 : value;
}

// Shared by every terminal_rows: the terminal's cursor column, and the lock that keeps
// it and the order of the writes together.
struct shared_state {
    std::mutex mutex;
    std::uint64_t column = 0;
    std::atomic<int> as_written{0};
};

shared_state& shared() {
    static auto* state = new shared_state;  // never destroyed: streams are flushed at exit
    return *state;
}

std::uint64_t window_columns(int descriptor) {
    winsize size{};
    if (::ioctl(descriptor, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// Puts the stream behind a terminal_rows of its own, made once, or takes it out again.
void lay_out_stream(std::ostream& stream, terminal_rows*& rows, int descriptor, bool on) {
    if (on && ::isatty(descriptor) == 1) {
        if (rows != nullptr && stream.rdbuf() == rows) return;
        stream.flush();
        if (rows == nullptr || rows->target() != stream.rdbuf()) rows = new terminal_rows(stream.rdbuf(), descriptor);
        stream.rdbuf(rows);
    } else if (rows != nullptr && stream.rdbuf() == rows) {
        stream.flush();
        stream.rdbuf(rows->target());
    }
}

}  // namespace

void row_layout::put(std::string_view text, std::uint64_t columns, bool breaks, std::uint64_t& column,
                     std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // A mark is never written, inside an escape sequence too.
        if (mode_ != mode::text && is_mark(c)) {
            mark(c);
            continue;
        }
        switch (mode_) {
            case mode::escape:
                out.push_back(c);
                if (c == '[') {
                    mode_ = mode::control;
                    parameters_.clear();
                } else {
                    mode_ = c == ']' ? mode::operating : mode::text;
                }
                continue;
            case mode::control:
                out.push_back(c);
                if (byte >= 0x40 && byte <= 0x7E) {
                    control_sequence_end(c, column);
                    mode_ = mode::text;
                } else if (parameters_.size() < 32) {
                    parameters_.push_back(c);
                }
                continue;
            case mode::operating:
                out.push_back(c);
                if (c == '\a') mode_ = mode::text;
                else if (c == escape) mode_ = mode::operating_escape;
                continue;
            case mode::operating_escape:
                out.push_back(c);
                mode_ = c == '\\' ? mode::text : mode::operating;
                continue;
            case mode::text: break;
        }
        if (byte >= 0x80) {
            // The bytes of one character, which may come in pieces.
            if (held_.empty() || (byte & 0xC0) != 0x80) {
                flush_held(columns, breaks, column, out);
                held_.assign(1, c);
            } else {
                held_.push_back(c);
            }
            const core::text::utf8_sequence sequence = core::text::utf8_at(held_);
            if (sequence.what == core::text::utf8_sequence::kind::truncated) continue;
            if (sequence.what == core::text::utf8_sequence::kind::character && sequence.length == held_.size()) {
                const auto width = static_cast<std::uint64_t>(
                    console::repl::text::widest_width(core::text::code_point_of(held_)));
                const std::string character = std::move(held_);
                held_.clear();
                word_character(character, width, columns, breaks, column, out);
            } else {
                flush_held(columns, breaks, column, out);
            }
            continue;
        }
        // Cut short by this byte: shown as one replacement character.
        flush_held(columns, breaks, column, out);
        if (byte > ' ' && byte < 0x7F) {
            word_character(text.substr(i, 1), 1, columns, breaks, column, out);
            continue;
        }
        // Anything else ends a word of pelk's own; an escape sequence (a colour) inside
        // one leaves the rest of it as the rest.
        word_end(columns, breaks, column, out);
        if (c != escape) in_word_ = false;
        if (is_mark(c)) {
            mark(c);
            continue;
        }
        switch (c) {
            case '\n':
            case '\r':
                out.push_back(c);
                column = 0;
                in_word_ = false;
                break;
            case '\t':
                out.push_back(c);
                // A tab stops at the last column at the latest; it never wraps.
                column = (column / tab_stop + 1) * tab_stop;
                if (columns != 0) column = std::min(column, columns - 1);
                in_word_ = false;
                break;
            case '\b':
                out.push_back(c);
                if (column > 0) --column;
                break;
            case escape:
                out.push_back(c);
                mode_ = mode::escape;
                break;
            case ' ':
                // A blank of pelk's own past the margin ends the row and no more: the next
                // row doesn't start with it. One from outside is kept, set off.
                if (!outside_ && breaks && columns != 0 && column != 0 && column + 1 > columns) {
                    new_row(column, out);
                    break;
                }
                place(text.substr(i, 1), 1, outside_, columns, breaks, column, out);
                break;
            default: out.push_back(c);
        }
    }
}

void row_layout::flush_held(std::uint64_t columns, bool breaks, std::uint64_t& column, std::string& out) {
    if (held_.empty()) return;
    // Drawn as one replacement character.
    const std::string held = std::move(held_);
    held_.clear();
    word_character(held, 1, columns, breaks, column, out);
}

void row_layout::flush(std::uint64_t columns, bool breaks, std::uint64_t& column, std::string& out) {
    flush_held(columns, breaks, column, out);
    word_end(columns, breaks, column, out);
}

void row_layout::end_piece(std::uint64_t columns, bool breaks, std::uint64_t& column, std::string& out) {
    word_end(columns, breaks, column, out);
}

void row_layout::mark(char c) {
    outside_ = c != outside_ends;
    lines_ = c == outside_lines_begins;
}

void row_layout::word_character(std::string_view bytes, std::uint64_t width, std::uint64_t columns, bool breaks,
                                std::uint64_t& column, std::string& out) {
    const bool goes_on = in_word_;
    in_word_ = true;
    if (!breaks || columns == 0 || (outside_ && lines_)) {
        place(bytes, width, outside_, columns, breaks, column, out);
        return;
    }
    if (word_.empty()) word_whole_ = !goes_on;
    word_.push_back({std::string(bytes), width, outside_});
    word_width_ += width;
}

void row_layout::word_end(std::uint64_t columns, bool breaks, std::uint64_t& column, std::string& out) {
    if (word_.empty()) return;
    // A word that doesn't fit what is left of the row but fits a row of its own starts
    // one (a path copied from it then holds no line feed); a longer one is cut at the
    // margin.
    if (word_whole_ && breaks && columns != 0 && column > continuation.size() && column + word_width_ > columns &&
        continuation.size() + word_width_ <= columns)
        new_row(column, out);
    for (const held_character& character : word_)
        place(character.bytes, character.width, character.outside, columns, breaks, column, out);
    word_.clear();
    word_width_ = 0;
}

void row_layout::new_row(std::uint64_t& column, std::string& out) const {
    out.push_back('\n');
    out += continuation;
    column = continuation.size();
}

void row_layout::place(std::string_view bytes, std::uint64_t width, bool outside, std::uint64_t columns, bool breaks,
                       std::uint64_t& column, std::string& out) {
    if (breaks && outside && column == 0) {
        // Never at the start of a row: set off as every other row of it.
        out += continuation;
        column = continuation.size();
    } else if (breaks && width != 0 && columns != 0 && column + width > columns &&
               column > (outside ? continuation.size() : 0)) {
        new_row(column, out);
    }
    out += bytes;
    column += width;
}

void row_layout::control_sequence_end(char final, std::uint64_t& column) const {
    switch (final) {
        case 'G':  // to a column
        case '`': column = parameter(parameters_, 0) - 1; break;
        case 'H':  // to a row and a column
        case 'f': column = parameter(parameters_, 1) - 1; break;
        case 'C':
        case 'a': column += parameter(parameters_, 0); break;
        case 'D': column -= std::min(column, parameter(parameters_, 0)); break;
        case 'E':
        case 'F': column = 0; break;
        default: break;
    }
}

bool lays_out_rows(const std::ostream& stream) { return dynamic_cast<const terminal_rows*>(stream.rdbuf()) != nullptr; }

std::string marked_outside(std::string_view text, outside_breaks breaks) {
    std::string marked;
    marked.reserve(text.size() + 2);
    marked.push_back(breaks == outside_breaks::at_the_width ? row_layout::outside_lines_begins
                                                            : row_layout::outside_begins);
    for (const char c : text) {
        if (row_layout::is_mark(c)) {
            marked += core::text::printable(std::string_view(&c, 1));
        } else {
            marked.push_back(c);
        }
    }
    marked.push_back(row_layout::outside_ends);
    return marked;
}

std::string outside_for(const std::ostream& stream, std::string_view text, outside_breaks breaks) {
    if (!lays_out_rows(stream)) return std::string(text);
    return marked_outside(text, breaks);
}

std::string rows_laid_out(std::string_view text, std::uint64_t columns) {
    row_layout layout;
    std::uint64_t column = 0;
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    layout.put(text, columns, true, column, out);
    layout.flush(columns, true, column, out);
    return out;
}

terminal_rows::terminal_rows(std::streambuf* target, int descriptor) : target_(target), descriptor_(descriptor) {}

void terminal_rows::standard_streams(bool output, bool error) {
    static terminal_rows* output_rows = nullptr;
    static terminal_rows* error_rows = nullptr;
    static std::mutex installing;
    std::lock_guard lock(installing);
    lay_out_stream(std::cout, output_rows, STDOUT_FILENO, output);
    lay_out_stream(std::cerr, error_rows, STDERR_FILENO, error);
}

void terminal_rows::line_read() {
    if (::isatty(STDIN_FILENO) != 1) return;
    auto& state = shared();
    std::lock_guard lock(state.mutex);
    state.column = 0;
}

terminal_rows::as_written::as_written() { ++shared().as_written; }

terminal_rows::as_written::~as_written() { --shared().as_written; }

void terminal_rows::write(std::string_view text) {
    auto& state = shared();
    // Asked each time: the window may have changed since.
    const std::uint64_t columns = window_columns(descriptor_);
    std::string out;
    out.reserve(text.size() + 8);
    std::lock_guard lock(state.mutex);
    const bool breaks = state.as_written.load() == 0;
    layout_.put(text, columns, breaks, state.column, out);
    // Nothing waits for a later write: the other stream may write first.
    layout_.end_piece(columns, breaks, state.column, out);
    target_->sputn(out.data(), static_cast<std::streamsize>(out.size()));
}

terminal_rows::int_type terminal_rows::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    write(std::string_view(&byte, 1));
    return c;
}

std::streamsize terminal_rows::xsputn(const char* text, std::streamsize size) {
    if (size > 0) write(std::string_view(text, static_cast<std::size_t>(size)));
    return size;
}

int terminal_rows::sync() {
    auto& state = shared();
    const std::uint64_t columns = window_columns(descriptor_);
    std::string out;
    std::lock_guard lock(state.mutex);
    layout_.flush(columns, state.as_written.load() == 0, state.column, out);
    if (!out.empty()) target_->sputn(out.data(), static_cast<std::streamsize>(out.size()));
    return target_->pubsync();
}

}  // namespace ze::pm
