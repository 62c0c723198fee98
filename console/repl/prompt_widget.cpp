/*
 * Implements what the prompt widgets share, the widgets that read a line of text, and the choice
 * of a widget by question type. A key goes to on_key, which edits the line or, on submit, hands an
 * answer to finish. That either records an error and leaves the widget open with its text, or
 * stores the answer and sets done. Rendering reads the same state: an open question shows the
 * typed text and a cursor position, a finished one shows the answer in cyan and no cursor.
 */
#include "console/repl/prompt_widget.hpp"

#include <algorithm>
#include <stdexcept>

#include "console/repl/choice_prompts.hpp"
#include "console/repl/text.hpp"
#include "core/compiler/inlining_warnings.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::console::repl {

namespace {

constexpr const char* cyan_colour = "\x1b[36m";
// Resets the foreground colour only, leaving other text attributes as they are.
constexpr const char* default_colour = "\x1b[39m";

bool is_submit(const key& k) { return k.name == "return" || k.name == "enter"; }

}  // namespace

// The message is copied before the question is moved because the class declares message ahead of
// q, and members are initialised in declaration order. Swapping the declarations would copy from a
// moved-from question.
prompt_widget::prompt_widget(question asked) : message(asked.message), q(std::move(asked)) {}

void prompt_widget::line(std::string text) {
    editor.text = std::move(text);
    // The cursor is a byte offset into the text, here just past its end.
    editor.cursor = editor.text.size();
}

std::string prompt_widget::default_hint() const {
    const variant* fallback = q.default_value.data();
    // Once the question is answered the hint disappears, so a finished line shows the message and
    // the answer alone.
    if (fallback == nullptr || std::holds_alternative<variant::null>(fallback->base()) || done) return {};
    return style::wrap("\x1b[2m", "\x1b[22m", "(" + detail::js::to_string(fallback) + ") ");
}

std::string prompt_widget::get_question() const {
    return style::wrap("\x1b[32m", "\x1b[39m", "?") + " " + style::wrap("\x1b[1m", "\x1b[22m", message) + " " +
           default_hint();
}

void prompt_widget::finish(value given) {
    // The filter runs first, so validation judges the transformed value and that value is what
    // gets stored.
    if (q.filter) given = q.filter(given);
    if (q.validate) {
        const value verdict = q.validate(given);
        const variant* v = verdict.data();
        // Only the boolean true accepts. An undefined verdict, false or a number all reject with
        // the general message, and a string rejects with its own text.
        if (v == nullptr || !std::holds_alternative<bool>(v->base()) || !std::get<bool>(v->base())) {
            const auto* text = v != nullptr ? std::get_if<std::string>(&v->base()) : nullptr;
            error = text != nullptr ? *text : "Please enter a valid value";
            return;
        }
    }
    error.clear();
    answer = std::move(given);
    done = true;
}

std::string prompt_widget::error_suffix() const {
    if (error.empty()) return {};
    return "\n" + style::wrap("\x1b[31m", "\x1b[39m", ">> ") + error;
}

namespace prompts {

void input::on_key(const key& k) {
    if (is_submit(k)) {
        // Typed text wins, then a default that is neither undefined nor null, then the empty
        // string. The default passes through filter and validation too and keeps its own type.
        const variant* fallback = q.default_value.data();
        if (!editor.text.empty()) finish(value(editor.text));
        else if (fallback != nullptr && !std::holds_alternative<variant::null>(fallback->base())) finish(q.default_value);
        else finish(value(""));
        return;
    }
    // The error stays on screen until the editor handles a key.
    if (editor.handle(k)) error.clear();
}

std::string input::get_question() const { return message + default_hint(); }

rendering input::render() {
    const std::string question_line = get_question();
    if (done)
        return {question_line + cyan_colour + shown_lines(detail::js::to_string(answer.data())) + default_colour,
                std::nullopt};
    // A pasted text of several lines is shown as lines, each under the one before.
    const std::string before = editor.text.substr(0, editor.cursor);
    // With a question 6 columns wide and the text "ab\ncd", a cursor at byte 4 has "ab\nc" before
    // it: row 1, column 1. At byte 1 it is on the first row, where the question counts as well:
    // row 0, column 7.
    const std::size_t line_start = before.rfind('\n');
    const std::uint64_t row = static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
    const std::uint64_t column =
        line_start == std::string::npos
            ? text::width(question_line) + text::detail::columns(shown(before))
            : text::detail::columns(shown(before.substr(line_start + 1)));
    return {question_line + shown_lines(editor.text) + error_suffix(), std::make_pair(row, column)};
}

std::string input::shown_lines(const std::string& text) const {
    // Lines are split before shown() sees them, as it would replace the line feeds like other
    // control characters. Calling the virtual shown() per line also lets a password mask each
    // line.
    if (text.find('\n') == std::string::npos) return shown(text);
    std::string out;
    bool first = true;
    for (const std::string& line : text::split(text, '\n')) {
        if (!first) out += '\n';
        first = false;
        out += shown(line);
    }
    return out;
}

// A pasted tab is a blank between words, as the line is read.
std::string input::shown(const std::string& text) const {
    // Tabs become blanks before text::visible, which would otherwise mark them as control
    // characters.
    if (text.find('\t') == std::string::npos) return text::visible(text);
    std::string blanks = text;
    std::replace(blanks.begin(), blanks.end(), '\t', ' ');
    return text::visible(blanks);
}

// Counting columns instead of bytes keeps the cursor position right: a character two columns wide
// gives two stars.
std::string password::shown(const std::string& text) const { return std::string(text::detail::columns(text), '*'); }

confirm::confirm(question asked) : prompt_widget(std::move(asked)) {
    const variant* fallback = q.default_value.data();
    // Only a boolean false makes "no" the default; an undefined default, or a string such as "no",
    // leaves it at yes. This must be read before the next statement replaces the default with the
    // hint text.
    default_yes = !(fallback != nullptr && std::holds_alternative<bool>(fallback->base()) && !std::get<bool>(fallback->base()));
    q.default_value = value(default_yes ? "Y/n" : "y/N");
}

void confirm::on_key(const key& k) {
    if (is_submit(k)) {
        // Only the first letter counts, in either case: "Yep" is yes, while "sure" or a leading
        // blank is no. An empty line uses default_yes, because q.default_value now holds hint
        // text.
        const bool yes = editor.text.empty() ? default_yes : text::lower(editor.text).rfind('y', 0) == 0;
        finish(value(yes));
        return;
    }
    editor.handle(k);
}

rendering confirm::render() {
    const std::string question_line = get_question();
    if (done) {
        // A filter may have made the answer something else than a boolean: its truth decides.
        const bool yes = detail::js::truthy(answer.data());
        return {question_line + cyan_colour + (yes ? "Yes" : "No") + default_colour, std::nullopt};
    }
    // Measures the part before the cursor in its displayed form, so replaced characters count as
    // wide as they appear.
    const std::uint64_t column =
        text::width(question_line) + text::detail::columns(text::visible(editor.text.substr(0, editor.cursor)));
    return {question_line + text::visible(editor.text), std::make_pair(std::uint64_t{0}, column)};
}

}  // namespace prompts

std::unique_ptr<prompt_widget> make_prompt(question asked) {
    if (asked.type.empty()) asked.type = "input";
    const std::string type = asked.type;
    if (type == "input") return std::make_unique<prompts::input>(std::move(asked));
    if (type == "password") return std::make_unique<prompts::password>(std::move(asked));
    if (type == "confirm") return std::make_unique<prompts::confirm>(std::move(asked));
    if (type == "list") return std::make_unique<prompts::list>(std::move(asked));
    if (type == "rawlist") return std::make_unique<prompts::raw_list>(std::move(asked));
    if (type == "checkbox") return std::make_unique<prompts::checkbox>(std::move(asked));
    if (type == "expand") return std::make_unique<prompts::expand>(std::move(asked));
    // Types are compared exactly, so "Input" with a capital ends here as well.
    throw std::invalid_argument("unknown prompt type '" + type + "'");
}

}  // namespace ze::console::repl
