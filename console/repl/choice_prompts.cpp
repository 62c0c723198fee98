/*
 * Lets the user pick among the choices of a question in four ways: moving a highlight, typing a
 * number, checking several entries, or typing a one-letter key. Constructors turn the default into
 * a starting position, on_key changes that state or passes the picked value to finish, and render
 * draws from the state, shrinking to question and answer once done is set. Positions count
 * selectable entries only, while indices into q.choices and drawn rows include separators;
 * selectable maps the first to the second, and mixing them picks the wrong entry.
 */
#include "console/repl/choice_prompts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "console/repl/text.hpp"
#include "core/compiler/inlining_warnings.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::console::repl::prompts {

namespace {

std::string cyan(std::string_view text) { return style::wrap("\x1b[36m", "\x1b[39m", text); }
std::string dim(std::string_view text) { return style::wrap("\x1b[2m", "\x1b[22m", text); }

// A numeric default as a position below count, or none.
std::optional<std::size_t> position_of(const value& v, std::size_t count) {
    const variant* d = v.data();
    if (d == nullptr) return std::nullopt;
    double x;
    // The case numbers are places in the variant's list of alternatives and have to agree with the
    // types fetched beside them; if that order changed, std::get would throw.
    switch (d->index()) {
    case 1: x = static_cast<double>(std::get<long>(d->base())); break;
    case 2: x = static_cast<double>(std::get<unsigned long>(d->base())); break;
    case 3: x = std::get<double>(d->base()); break;
    case 7: x = std::get<int>(d->base()); break;
    default: return std::nullopt;
    }
    // Written as a negation so that NaN is refused too. With three choices 2.7 gives position 2,
    // while 3 and -0.5 give none. The check comes before the cast because converting an
    // out-of-range double to an integer is undefined.
    if (!(x >= 0) || std::trunc(x) >= static_cast<double>(count)) return std::nullopt;
    return static_cast<std::size_t>(x);
}

// The number at the start of the text as strtol reads it, 0 when there is none.
long long leading_number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

choices::choices(question asked) : prompt_widget(std::move(asked)) {
    for (std::size_t i = 0; i < q.choices.size(); ++i) {
        // For an entry, a separator and another entry this holds 0 and 2, so position 1 is the
        // entry at index 2.
        if (!q.choices[i].separator) selectable.push_back(i);
    }
    // Moving and wrapping compute count() - 1 and remainders by count(), which need at least one
    // selectable entry.
    if (selectable.empty()) throw std::invalid_argument("prompt '" + q.name + "' has no choices");
}

const ze::console::repl::choice& choices::choice(std::size_t position) const {
    return q.choices.at(selectable.at(position));
}

std::optional<std::size_t> choices::digit(const key& k) const {
    // Requiring a single byte keeps out escape sequences. Key 1 means position 0, and entries
    // after the ninth have no digit.
    if (k.sequence.size() != 1 || k.sequence[0] < '1' || k.sequence[0] > '9') return std::nullopt;
    const auto position = static_cast<std::size_t>(k.sequence[0] - '1');
    if (position >= count()) return std::nullopt;
    return position;
}

// h is the index of the highlighted row, not a position. The window start is kept in first between
// renders, so the rows scroll only as far as needed to keep h in view: with pages of 7 and first
// at 0, h = 9 moves the start to 3 and shows rows 3 to 9.
std::string choices::paginate(const std::vector<std::string>& rows, std::size_t h) {
    const std::size_t n = q.page_size == 0 ? 1 : q.page_size;
    // Up to two rows more than a page are shown whole. Past this line rows.size() - n cannot wrap
    // below zero.
    if (rows.size() <= n + 2) return text::join(rows, "\n");
    std::size_t s = first;
    if (h < s) s = h;
    if (h >= s + n) s = h - n + 1;
    s = std::min(s, rows.size() - n);
    first = s;
    std::vector<std::string> window(rows.begin() + static_cast<std::ptrdiff_t>(s),
                                    rows.begin() + static_cast<std::ptrdiff_t>(s + n));
    return text::join(window, "\n") + "\n" + dim("(Move up and down to reveal more choices)");
}

// ---- list ----

list::list(question asked) : choices(std::move(asked)) {
    const value& fallback = q.default_value;
    if (fallback.defined()) {
        // A number that fits is taken as a position before the values are compared. Default 10
        // with the two values 5 and 10 is no position, so it selects the second by value. Among
        // equal values the last wins.
        if (const auto position = position_of(fallback, count())) {
            active = *position;
        } else {
            for (std::size_t p = 0; p < count(); ++p) {
                const variant* v = choice(p).value.data();
                if (v != nullptr && detail::js::equal(*v, *fallback.data())) active = p;
            }
        }
        q.default_value = value();
    }
}

void list::on_key(const key& k) {
    // The ends are tested before stepping because the position is unsigned; the highlight wraps
    // around. A digit only moves it, and submitting stays a separate key.
    if (is_previous(k)) active = active == 0 ? count() - 1 : active - 1;
    else if (is_next(k)) active = active + 1 == count() ? 0 : active + 1;
    else if (const auto position = digit(k)) active = *position;
    else if (is_submit(k)) finish(choice(active).value);
}

rendering list::render() {
    std::string question_line = get_question();
    if (first_render) question_line += dim("(Use arrow keys)");
    first_render = false;
    if (done) return {get_question() + cyan(choice(active).short_name), std::nullopt};
    std::vector<std::string> rows;
    // Each choice gives one row, separators included, so this index serves both the comparison
    // below and paginate.
    const std::size_t highlighted = selectable[active];
    for (std::size_t i = 0; i < q.choices.size(); ++i) {
        const auto& entry = q.choices[i];
        if (entry.separator) rows.push_back("  " + entry.name);
        else if (i == highlighted) rows.push_back(cyan("\u276f " + entry.name));
        else rows.push_back("  " + entry.name);
    }
    return {question_line + "\n" + paginate(rows, highlighted), std::nullopt};
}

// ---- raw list ----

raw_list::raw_list(question asked) : choices(std::move(asked)) {
    if (const auto position = position_of(q.default_value, count())) default_index = selected = *position;
    // The default is replaced by the number the user would type, counted from 1: position 2
    // becomes 3.
    q.default_value = value(variant(static_cast<double>(default_index + 1)));
}

void raw_list::on_key(const key& k) {
    if (is_submit(k)) {
        const std::string typed = editor.text.empty() ? std::to_string(default_index + 1) : editor.text;
        // Text without a leading number reads as 0 and gives -1, which is refused below; "3x"
        // gives position 2.
        const long long n = leading_number(typed) - 1;
        if (n < 0 || static_cast<unsigned long long>(n) >= count()) {
            error = "Please enter a valid index";
            return;
        }
        selected = static_cast<std::uint64_t>(n);
        finish(choice(selected).value);
        return;
    }
    if (!editor.handle(k)) return;
    error.clear();
    if (editor.text.empty()) {
        selected = 0;
    } else {
        const long long n = leading_number(editor.text) - 1;
        // count() stands for no highlighted row: typing 7 with three choices stores 3, which
        // matches none of the numbers drawn. Submitting checks the range again before the value is
        // used to fetch a choice.
        selected = n < 0 ? count() : std::min<std::uint64_t>(static_cast<std::uint64_t>(n), count());
    }
}

rendering raw_list::render() {
    if (done) return {get_question() + cyan(choice(selected).name), std::nullopt};
    std::string out = get_question();
    std::size_t k = 0;
    for (const auto& entry : q.choices) {
        out += "\n  ";
        if (entry.separator) {
            out += " " + entry.name;
            continue;
        }
        ++k;
        const std::string row = std::to_string(k) + ") " + entry.name;
        out += k - 1 == selected ? cyan(row) : row;
    }
    out += "\n  Answer: " + text::visible(editor.text) + error_suffix();
    // Two blanks and "Answer: " take 10 columns. The width is measured on the visible form of the
    // text before the cursor, the form that is drawn. The row is the question line plus one for
    // each entry, so three entries put the cursor on row 4.
    const std::uint64_t column = 10 + text::detail::columns(text::visible(editor.text.substr(0, editor.cursor)));
    return {out, std::make_pair(std::uint64_t{1 + q.choices.size()}, column)};
}

// ---- checkbox ----

namespace {
bool disabled(const ze::console::repl::choice& entry) { return detail::js::truthy(entry.disabled.data()); }
}  // namespace

checkbox::checkbox(question asked) : choices(std::move(asked)) {
    // Only a list is accepted as default. Entries equal to one of its items are checked, and those
    // already checked stay so.
    if (const variant* d = q.default_value.data(); d != nullptr && std::holds_alternative<variant::list>(d->base())) {
        for (const auto index : selectable) {
            auto& entry = q.choices[index];
            const variant* v = entry.value.data();
            if (v == nullptr) continue;
            for (const auto& wanted : std::get<variant::list>(d->base())) {
                if (detail::js::equal(*v, wanted)) entry.checked = true;
            }
        }
    }
    q.default_value = value();
    while (active < count() && disabled(choice(active))) ++active;
}

void checkbox::toggle(std::size_t position) {
    // active equals count() when every entry is disabled, so a press of space then ends here.
    if (position >= count()) return;
    auto& entry = q.choices[selectable[position]];
    if (!disabled(entry)) entry.checked = !entry.checked;
}

void checkbox::on_key(const key& k) {
    const std::size_t n = count();
    // Every entry disabled leaves active past the end; moving then has nowhere to go.
    auto step = [&](std::size_t delta) {
        if (active >= n) return;
        std::size_t steps = 0;
        // Going back is a step of n - 1 modulo n, which avoids negative numbers: from 0 of 4 it
        // lands on 3. Disabled entries are passed over, and the bound on steps ends the loop after
        // one full round.
        do {
            active = (active + delta) % n;
            ++steps;
        } while (disabled(choice(active)) && steps < n);
    };
    if (is_previous(k)) {
        step(n - 1);
    } else if (is_next(k)) {
        step(1);
    } else if (k.name == "space") {
        toggle(active);
    } else if (k.is("a")) {
        // One unchecked enabled entry is enough to check all enabled ones; only when none is left
        // does the key uncheck them.
        bool some_unchecked = false;
        for (std::size_t p = 0; p < n; ++p) some_unchecked |= !disabled(choice(p)) && !choice(p).checked;
        for (const auto index : selectable) {
            if (!disabled(q.choices[index])) q.choices[index].checked = some_unchecked;
        }
    } else if (k.is("i")) {
        for (std::size_t p = 0; p < n; ++p) toggle(p);
    } else if (const auto position = digit(k)) {
        active = *position;
        toggle(active);
    } else if (is_submit(k)) {
        // The values follow the order of the list, not of the checking, and with nothing checked
        // the answer is an empty array.
        value picked = value::array_of({});
        for (std::size_t p = 0; p < n; ++p) {
            if (choice(p).checked) picked.push(choice(p).value);
        }
        finish(std::move(picked));
    }
}

rendering checkbox::render() {
    std::string question_line = get_question();
    if (first_render) question_line += "(Press <space> to select)";
    first_render = false;
    if (done) {
        std::vector<std::string> names;
        for (std::size_t p = 0; p < count(); ++p) {
            if (choice(p).checked) names.push_back(choice(p).name);
        }
        return {get_question() + cyan(text::join(names, ", ")), std::nullopt};
    }
    std::vector<std::string> rows;
    // With no active entry this is one past the last row, so no pointer is drawn; the minimum
    // taken below gives paginate an existing row again.
    const std::size_t highlighted = active < count() ? selectable[active] : q.choices.size();
    for (std::size_t i = 0; i < q.choices.size(); ++i) {
        const auto& entry = q.choices[i];
        if (entry.separator) {
            rows.push_back(" " + entry.name);
        } else if (disabled(entry)) {
            const auto* reason = std::get_if<std::string>(&entry.disabled.data()->base());
            rows.push_back(" - " + entry.name + " (" + (reason != nullptr ? *reason : "Disabled") + ")");
        } else {
            const std::string pointer = i == highlighted ? cyan("\u276f") : " ";
            const std::string mark = entry.checked ? style::wrap("\x1b[32m", "\x1b[39m", "\u25c9") : "\u25ef";
            rows.push_back(pointer + mark + " " + entry.name);
        }
    }
    return {question_line + "\n" + paginate(rows, std::min(highlighted, q.choices.size() - 1)) + error_suffix(),
            std::nullopt};
}

// ---- expand ----

expand::expand(question asked) : choices(std::move(asked)) {
    // The type is written in full because the member function choice hides its name inside the
    // class.
    ze::console::repl::choice help;
    help.name = "Help, list all options";
    help.value = value("help");
    help.short_name = help.name;
    help.key = "h";
    q.choices.push_back(help);
    // The help entry must be entered here as well, or count() and choice() would not reach it. It
    // is the last position and so the default when no usable number is given.
    selectable.push_back(q.choices.size() - 1);
    for (const auto index : selectable) {
        auto& entry = q.choices[index];
        entry.key = text::lower(entry.key);
        if (entry.key.size() != 1)
            throw std::invalid_argument("expand prompt '" + q.name +
                                        "': every ze::console::repl::choice needs a one-letter key");
    }
    default_index = count() - 1;
    if (const auto position = position_of(q.default_value, count())) default_index = *position;
    std::string hint;
    for (std::size_t p = 0; p < count(); ++p) {
        char c = choice(p).key[0];
        // The default's letter is shown as a capital: keys y and n with default 0 give the hint
        // "Ynh".
        if (p == default_index && c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
        hint += c;
    }
    q.default_value = value(hint);
}

void expand::on_key(const key& k) {
    if (!(k.name == "return" || k.name == "enter")) {
        if (editor.handle(k)) error.clear();
        return;
    }
    const std::string typed = text::lower(text::trim(editor.text));
    std::optional<std::size_t> position;
    if (typed.empty()) {
        position = default_index;
    } else {
        for (std::size_t p = 0; p < count() && !position; ++p) {
            if (choice(p).key == typed) position = p;
        }
    }
    if (!position) {
        error = "Please enter a valid command";
        return;
    }
    // Help does not finish the prompt: it opens the full list, empties the editor and waits for
    // another key. Enter on an empty line does the same when help is the default.
    if (choice(*position).key == "h") {
        expanded = true;
        editor = {};
        return;
    }
    // Set before finishing, since the final render reads the chosen name from it.
    selected = *position;
    finish(choice(selected).value);
}

rendering expand::render() {
    if (done) return {get_question() + cyan(choice(selected).name), std::nullopt};
    std::string out = get_question();
    std::uint64_t row = 0;
    // While collapsed the answer is typed right behind the question, on row 0; the expanded list
    // moves it to its own line below the entries.
    std::uint64_t column = text::width(out);
    if (expanded) {
        for (const auto& entry : q.choices) {
            out += "\n  ";
            out += entry.separator ? " " + entry.name : entry.key + ") " + entry.name;
        }
        out += "\n  Answer: ";
        row = 1 + q.choices.size();
        column = 10;
    }
    out += text::visible(editor.text);
    column += text::detail::columns(text::visible(editor.text.substr(0, editor.cursor)));
    if (!error.empty()) {
        out += error_suffix();
    } else if (!editor.text.empty()) {
        const std::string typed = text::lower(editor.text);
        for (std::size_t p = 0; p < count(); ++p) {
            if (choice(p).key == typed) {
                out += "\n" + cyan(">> ") + choice(p).name;
                break;
            }
        }
    }
    return {out, std::make_pair(row, column)};
}

}  // namespace ze::console::repl::prompts
