#include "console/repl/line_editor.hpp"

#include <stdexcept>

#include "console/repl/text.hpp"

namespace ze::console::repl {

namespace {

// Characters as the terminal shows them: a base and its combining marks move together.
using text::next_character;
using text::previous_character;

std::size_t word_start_before(const std::string& text, std::size_t p) {
    while (p > 0 && text[p - 1] == ' ') --p;
    while (p > 0 && text[p - 1] != ' ') p = previous_character(text, p);
    return p;
}

std::size_t word_end_after(const std::string& text, std::size_t p) {
    while (p < text.size() && text[p] == ' ') ++p;
    while (p < text.size() && text[p] != ' ') p = next_character(text, p);
    return p;
}

}  // namespace

bool line_editor::handle(const key& k) {
    const bool meta = k.meta;
    const std::string_view name = k.name;  // compared by length first
    // A paste is text, its line feeds and tabs too: it runs nothing and completes nothing.
    if (name == "paste" || (!k.ctrl && !meta && !k.sequence.empty() && static_cast<unsigned char>(k.sequence[0]) >= 0x20 &&
        k.sequence[0] != 0x7F)) {
        if (cursor > text.size()) throw std::out_of_range("line_editor: cursor past the text");
        if (cursor == text.size()) text.append(k.sequence);  // typing at the end, the common case
        else text.insert(cursor, k.sequence);
        cursor += k.sequence.size();
        return true;
    }
    if (name == "backspace" && !meta) {
        const std::size_t p = previous_character(text, cursor);
        text.erase(p, cursor - p);
        cursor = p;
    } else if ((name == "backspace" && meta) || k.is("w", true)) {
        const std::size_t p = word_start_before(text, cursor);
        text.erase(p, cursor - p);
        cursor = p;
    } else if (k.is("delete") || k.is("d", true)) {
        if (cursor < text.size()) text.erase(cursor, next_character(text, cursor) - cursor);
    } else if ((name == "d" || name == "delete") && meta) {
        if (cursor < text.size()) text.erase(cursor, word_end_after(text, cursor) - cursor);
    } else if (k.is("left") || k.is("b", true)) {
        cursor = previous_character(text, cursor);
    } else if (k.is("right") || k.is("f", true)) {
        cursor = cursor < text.size() ? next_character(text, cursor) : text.size();
    } else if ((name == "left" && (k.ctrl || meta)) || (name == "b" && meta)) {
        cursor = word_start_before(text, cursor);
    } else if ((name == "right" && (k.ctrl || meta)) || (name == "f" && meta)) {
        if (cursor < text.size()) cursor = word_end_after(text, cursor);
    } else if (k.is("home") || k.is("a", true)) {
        cursor = 0;
    } else if (k.is("end") || k.is("e", true)) {
        cursor = text.size();
    } else if (k.is("k", true)) {
        text.erase(cursor);
    } else if (k.is("u", true)) {
        text.erase(0, cursor);
        cursor = 0;
    } else {
        return false;
    }
    return true;
}

std::string screen::erase_sequence() {
    if (rows == 0) return {};
    std::string out;
    if (cursor_row != 0) out += "\x1b[" + std::to_string(cursor_row) + "A";
    // The row, then from its second column on to the end of the screen: erased from the
    // first column of the top row, the screen would go to tmux's history, and come back
    // into view as an older drawing when the window widens.
    out += "\r\x1b[K\x1b[C\x1b[J\r";
    rows = 0;
    cursor_row = 0;
    return out;
}

void screen::done() {
    if (ansi) {
        if (rows == 0) return;
        std::string out;
        if (cursor_row + 1 < rows) out += "\x1b[" + std::to_string(rows - 1 - cursor_row) + "B";
        out += "\r\n";
        rows = 0;
        cursor_row = 0;
        write(out);
    } else if (echoed) {
        prompt_written = false;  // the terminal's own line feed ended the row
    } else if (pending) {
        std::string out = *pending + "\r\n";
        pending.reset();
        write(out);
    }
}

}  // namespace ze::console::repl
